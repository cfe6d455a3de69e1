// The page from the web host in Chromium: it renders, and its own command
// layer reaches the back-end and hears events back.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { start_session } from './harness.mjs';

describe('page shell over the web host', () => {
  let session;
  let page;
  before(async () => {
    session = await start_session();
    page = await session.open();
  });
  after(async () => {
    await session?.close();
  });

  it('renders the main view under the product name', async (t) => {
    await page.locator('#root .app .brand').waitFor();
    assert.equal(await page.title(), 'ORVELO Mail');
    assert.match(await page.locator('.brand').innerText(), /ORVELO Mail/);
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'main')}`);
    assert.deepEqual(session.page_errors, []);
    assert.deepEqual(
      session.console_errors.filter((line) => /Content Security Policy/i.test(line)),
      [],
    );
  });

  it('round-trips commands through the page\'s command layer', async () => {
    const answers = await page.evaluate(async () => {
      const settle = (call) => call.then((value) => ({ value }), (error) => ({ error }));
      return {
        accounts: await settle(window.__ovmail.invoke_command('accounts')),
        unknown: await settle(window.__ovmail.invoke_command('nosuch', {})),
      };
    });
    assert.deepEqual(answers, {
      accounts: { value: [] },
      unknown: { error: 'Command nosuch not found' },
    });
  });

  it('hears an event that a page emits', async () => {
    const payload = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          // The event stream may still be connecting: emit until the event comes back.
          const sender = setInterval(() => {
            window.__ovmail.emit_event('mail-changed', { account: 'a', folder: 'INBOX', newMessages: 0 });
          }, 100);
          const timer = setTimeout(() => {
            clearInterval(sender);
            reject(new Error('no event'));
          }, 10000);
          const stop = window.__ovmail.listen_event('mail-changed', (value) => {
            clearInterval(sender);
            clearTimeout(timer);
            stop();
            resolve(value);
          });
        }),
    );
    assert.deepEqual(payload, { account: 'a', folder: 'INBOX', newMessages: 0 });
  });
});
