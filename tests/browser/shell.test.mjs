// The page from the web host in Chromium: it renders, and its own command
// layer reaches the back-end and hears events back.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { hear_event, start_session } from './harness.mjs';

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
    const payload = await hear_event(page, 'mail-changed', { account: 'a', folder: 'INBOX', newMessages: 0 });
    assert.deepEqual(payload, { account: 'a', folder: 'INBOX', newMessages: 0 });
  });

  it('loads the main window with the first script, and another window\'s view with its own style sheet', async () => {
    const loaded = (target) =>
      target.evaluate(() => performance.getEntriesByType('resource').map((entry) => new URL(entry.name).pathname));
    assert.equal(await page.locator('.app').evaluate((element) => getComputedStyle(element).display), 'grid');
    const main = await loaded(page);
    assert.deepEqual(main.filter((path) => path.endsWith('.js')).length, 1, main.join(' '));
    assert.ok(!main.some((path) => /part-/.test(path)), main.join(' '));

    const reader = await session.open('&message=1');
    await reader.locator('#root .message-window').waitFor();
    const message = await loaded(reader);
    assert.ok(message.some((path) => /\/assets\/part-MessageWindow-.*\.js$/.test(path)), message.join(' '));
    assert.ok(message.some((path) => /\/assets\/MessageWindow-.*\.css$/.test(path)), message.join(' '));
    assert.ok(!message.some((path) => /ComposeWindow/.test(path)), message.join(' '));
    await reader.close();
  });

  it('hears events again once the web host is back, and tells the page so', async () => {
    await page.evaluate(() => {
      window.__restored = 0;
      window.__heard = [];
      window.__ovmail.on_stream_restored(() => window.__restored++);
      window.__ovmail.listen_event('mail-sent', (account) => window.__heard.push(account));
    });
    await session.restart_host();
    await page.waitForFunction(() => window.__restored === 1, null, { timeout: 30000 });
    await hear_event(page, 'mail-sent', 'a');
    // The listener from before the restart hears it too.
    assert.equal(await page.evaluate(() => window.__heard[0]), 'a');
  });
});

