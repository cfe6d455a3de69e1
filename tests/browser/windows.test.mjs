// Twenty windows of the page in one browser through the web host, which a browser reaches over
// six connections at most: each window loads and the host knows it, a command of the first
// answers at once, an event raised once reaches every window that listens and one meant for a
// window that one only, the events go on when the window reading them closes, a page going away
// opens no window that an event asks for, and closing the composer that asked for a streamed
// answer ends its connection to the model server. Each case opens the windows it needs and
// closes them.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, afterEach, before, describe, it } from 'node:test';
import { call, hear_event, mail_account, start_session, until } from './harness.mjs';

const WAIT = { timeout: 30000 };

/** A model server that streams its answer until the client goes; `closed` counts those gone. */
async function start_endless_model() {
  const model = { requests: 0, closed: 0, closed_at: [] };
  const line = `${JSON.stringify({ message: { role: 'assistant', content: 'mot ' } })}\n`;
  const server = createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      model.requests++;
      response.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
      const timer = setInterval(() => response.write(line), 50);
      response.write(line);
      response.on('close', () => {
        clearInterval(timer);
        model.closed++;
        model.closed_at.push(Date.now());
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  model.port = server.address().port;
  model.stop = () => {
    server.closeAllConnections();
    return new Promise((resolve) => server.close(resolve));
  };
  return model;
}

/** Listens in `page` to `name`, keeping every payload heard in window.__heard[name]. */
const listen = (page, name) =>
  page.evaluate((event) => {
    window.__heard ??= {};
    window.__heard[event] = [];
    window.__ovmail.listen_event(event, (payload) => window.__heard[event].push(payload));
  }, name);
const heard = (page, name) => page.evaluate((event) => window.__heard[event], name);

describe('twenty windows of one browser over the web host', () => {
  let session;
  let model;
  let account;

  /** Opens a window of the page for each [query, what shows it loaded], one after the other. */
  const open_windows = async (kinds) => {
    const pages = [];
    for (const [query, loaded] of kinds) {
      const page = await session.open(query);
      await page.locator(loaded).first().waitFor(WAIT);
      pages.push(page);
    }
    return pages;
  };
  const MAIN = ['', '.app .brand'];
  const CALENDAR = ['&calendar=1&window=calendar', '.calendar .month .cell'];
  const compose_window = (n) => [`&compose=1&window=compose-${n}&mode=new&account=${account}`, '.compose .fmt-bar'];
  const message_window = (n) => [`&message=1&window=message-${n}`, '.message-window'];

  before(async () => {
    model = await start_endless_model();
    session = await start_session();
    // Before any main window, which opens the settings when there is no account.
    const ipc = async (command, args) => {
      const answer = await fetch(`${session.host.origin}/ipc/${command}`, {
        method: 'POST',
        headers: { 'X-Ovmail-Token': session.host.token, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      assert.equal(answer.status, 200, command);
      return answer.json();
    };
    account = await ipc('account_save', { account: mail_account('Perso', 'me', 9, { displayName: 'Moi' }) });
    await ipc('ai_settings_save', {
      ai: { provider: 'ollama', claudeKey: '', claudeModel: '', openaiKey: '', openaiModel: '', ollamaUrl: `http://127.0.0.1:${model.port}`, ollamaModel: '', style: '' },
    });
  });
  // The next case's first window reads the stream, as a browser's first window does.
  afterEach(async () => {
    for (const page of session.context.pages()) await page.close();
  });
  after(async () => {
    await session?.close();
    await model?.stop();
  });

  it('loads every window; the first answers at once; events reach the windows they are for', async (t) => {
    const windows = await open_windows([
      MAIN,
      CALENDAR,
      ['&settings=1&window=settings&tab=accounts', '.settings .settings-nav'],
      ...Array.from({ length: 7 }, (_, i) => compose_window(i + 1)),
      ...Array.from({ length: 10 }, (_, i) => message_window(i + 1)),
    ]);
    assert.equal(windows.length, 20);
    // The host knows every window: printing is refused there as the browser's, not as unknown.
    for (const page of windows) {
      await until(`the host knows ${page.url()}`, () =>
        call(page, 'print_window').then(
          () => false,
          (error) => String(error.message).includes('Impression impossible depuis le navigateur'),
        ),
      );
    }

    const timings = await windows[0].evaluate(async () => {
      const spent = [];
      for (let i = 0; i < 5; i++) {
        const started = performance.now();
        await window.__ovmail.invoke_command('accounts');
        spent.push(Math.round(performance.now() - started));
      }
      return spent;
    });
    t.diagnostic(`a command of the first of 20 windows answered in ${timings.join(', ')} ms`);

    for (const page of windows) {
      await listen(page, 'mail-sent');
      await listen(page, 'settings-tab');
    }
    // Raised once; a second event marks the end of what each window was told.
    await windows[0].evaluate(() => window.__ovmail.emit_event('mail-sent', 'once'));
    await call(windows[0], 'open_settings', { tab: 'rules' });
    await windows[0].evaluate(() => window.__ovmail.emit_event('mail-sent', 'end'));
    for (const page of windows) {
      await until(`the end event in ${page.url()}`, async () => (await heard(page, 'mail-sent')).includes('end'));
      assert.deepEqual(await heard(page, 'mail-sent'), ['once', 'end'], page.url());
      assert.deepEqual(await heard(page, 'settings-tab'), page === windows[2] ? ['rules'] : [], page.url());
    }
    const shown = session.context.pages().filter((page) => page.url() !== 'about:blank');
    assert.deepEqual(shown, windows, 'no window opened twice');
    assert.deepEqual(session.page_errors, []);
  });

  it('goes on when the window reading the events closes', async () => {
    const windows = await open_windows([MAIN, CALENDAR, message_window(1)]);
    for (const page of windows) await listen(page, 'mail-sent');
    await windows.shift().close();
    // Events sent until another window opened the stream are lost (the views then read again).
    await hear_event(windows[0], 'stream-back');
    await windows[0].evaluate(() => window.__ovmail.emit_event('mail-sent', 'after'));
    for (const page of windows) {
      await until(`the event in ${page.url()}`, async () => (await heard(page, 'mail-sent')).includes('after'));
    }
    await until('a command of the calendar', async () => (await call(windows[0], 'accounts')).length === 1);
  });

  it('opens no window that an event asks for in a page going away', async () => {
    // Two pages of the main window, as while one reloads: both get the events meant for "main".
    const [staying, leaving] = await open_windows([MAIN, MAIN]);
    await hear_event(leaving, 'stream-ready');
    await leaving.evaluate(() => {
      window.__opened = [];
      const open = window.open.bind(window);
      window.open = (...args) => {
        window.__opened.push(args[0]);
        return open(...args);
      };
      window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }));
    });
    await listen(leaving, 'open-window');
    const settings = session.context.waitForEvent('page', { predicate: (page) => page.url().includes('window=settings'), ...WAIT });
    await call(staying, 'open_settings', { tab: 'rules' });
    await settings;
    await until('the leaving page hears the event', async () => (await heard(leaving, 'open-window')).length === 1);
    assert.deepEqual(await leaving.evaluate(() => window.__opened), []);
  });

  it('ends the streamed answer of a composer that closes', async (t) => {
    const [, composer] = await open_windows([MAIN, compose_window(3)]);
    await listen(composer, 'ai-partial');
    await composer.evaluate((id) => {
      window.__ai = window.__ovmail.invoke_command('ai_write', {
        req: { requestId: 'w-closing', account: id, instruction: 'réponds', to: '', subject: '', draft: '', hasSignature: false, origin: null },
      });
      window.__ai.catch(() => undefined);
    }, account);
    await until('the streamed text', async () => (await heard(composer, 'ai-partial')).some((partial) => partial.id === 'w-closing'));
    assert.deepEqual([model.requests, model.closed], [1, 0]);
    const closing = Date.now();
    await composer.close();
    await until("the model server's connection closed", () => model.closed === 1);
    t.diagnostic(`the model server's connection closed ${model.closed_at[0] - closing} ms after the composer`);
  });
});
