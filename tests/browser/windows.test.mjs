// Twenty windows of the page in one browser through the web host, which a browser reaches over
// six connections at most: each window loads and the host knows it, a command of the first
// answers at once, an event raised once reaches every window that listens and one meant for a
// window that one only, the events go on when the window reading them closes, the settings
// window opens once, beside the page that asked for it (two main windows, and another browser
// profile beside), a page going away opens no window that an event asks for and leaves the host
// no window of its own, and closing the composer that asked for a streamed answer ends its
// connection to the model server. Each case opens the windows it needs and closes them.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, afterEach, before, describe, it } from 'node:test';
import { call, hear_event, launch_browser, mail_account, start_session, until } from './harness.mjs';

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

/** Keeps the addresses that `page` hands to window.open in window.__opened. */
const record_opened = (page) =>
  page.evaluate(() => {
    window.__opened = [];
    const open = window.open.bind(window);
    window.open = (...args) => {
      window.__opened.push(String(args[0]));
      return open(...args);
    };
  });
const opened = (page) => page.evaluate(() => window.__opened);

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
  // A second page of a window, once its events go through the stream that the first reads.
  const open_second_page = async ([query, loaded]) => {
    const registered = session.context.waitForEvent('response', {
      predicate: (response) => response.url().includes('/window/open?'),
      ...WAIT,
    });
    const page = await session.open(query);
    await page.locator(loaded).first().waitFor(WAIT);
    assert.equal((await registered).status(), 200);
    return page;
  };
  const compose_window = (n) => [`&compose=1&window=compose-${n}&mode=new&account=${account}`, '.compose .fmt-bar'];
  const message_window = (n) => [`&message=1&window=message-${n}`, '.message-window'];
  // A page that asks the host for the settings window and opens no window itself. The host
  // answers with a sign either way: "settings-tab" to the settings window it takes for open,
  // else "open-window" to this page.
  const settings_probe = async (n) => {
    const probe = await open_second_page(message_window(n));
    await probe.evaluate(() => {
      window.__opened = [];
      window.open = (address) => {
        window.__opened.push(String(address));
        return { closed: false, focus() {} };
      };
    });
    return probe;
  };
  const asked_to_open_settings = async (probe) =>
    (await opened(probe)).some((address) => new URL(address, probe.url()).searchParams.get('window') === 'settings');
  // Whether the host takes the settings window for open, told by its sign: `settings` (that
  // window's page) turns to the tab asked for, or the probe is asked to open the window.
  const host_shows_settings = async (probe, settings) => {
    const nav = settings.locator('.settings .settings-nav');
    await nav.locator('button', { hasText: 'Comptes' }).click();
    await nav.locator('button.on', { hasText: 'Comptes' }).waitFor(WAIT);
    await probe.evaluate(() => window.__opened.splice(0));
    await call(probe, 'open_settings', { tab: 'rules' });
    const sign = await until('a sign of the settings window from the host', async () => {
      if (await asked_to_open_settings(probe)) return 'gone';
      return (await nav.locator('button.on').textContent()).includes('Règles de tri') && 'open';
    });
    return sign === 'open';
  };
  // Until the host, asked for the settings window, has the probe open it: at once after the
  // page's notice that it went, so that a host that keeps the window fails in seconds.
  const until_host_forgets_settings = async (probe) => {
    await probe.evaluate(() => window.__opened.splice(0));
    await until(
      'the host forgets the settings window',
      async () => {
        await call(probe, 'open_settings', { tab: 'accounts' });
        return asked_to_open_settings(probe);
      },
      10000,
    );
  };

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

  it('opens the settings window once, beside the page that asked, in none of the others', async (t) => {
    // Two main windows of one browser, and a main window in another browser profile whose
    // stream the host took on last.
    const [first] = await open_windows([MAIN]);
    const second = await open_second_page(MAIN);
    const probe = await settings_probe(1);
    const other = await launch_browser();
    try {
      const elsewhere = await other.context.newPage();
      await elsewhere.goto(`${session.host.url}&ovmail-test=1`);
      await elsewhere.locator('.app .brand').first().waitFor(WAIT);
      await hear_event(elsewhere, 'stream-ready');
      const mains = [first, second, elsewhere];
      for (const page of mains) {
        await record_opened(page);
        await listen(page, 'windows-mark');
      }
      for (const [asking, name] of [
        [first, 'the first'],
        [second, 'the second'],
      ]) {
        const settings_opened = (context) =>
          context.waitForEvent('page', { predicate: (page) => page.url().includes('window=settings'), ...WAIT });
        const settings = Promise.race([
          settings_opened(session.context),
          settings_opened(other.context).then(() => {
            throw new Error(`${name} main window asked; the settings opened in the other profile`);
          }),
        ]);
        await asking.locator('.sidebar .gear').click();
        const shown = await settings;
        assert.equal(await shown.opener(), asking, `opened by ${name} main window`);
        await shown.locator('.settings .settings-nav').waitFor(WAIT);
        t.diagnostic(`screenshot: ${await session.screenshot(shown, `settings-beside-${name.slice(4)}`, { keep: true })}`);
        // An event raised after the click reaches every main window after the window's event:
        // once all have it, every page that was to open a window has opened it.
        const mark = `after ${name}`;
        await asking.evaluate((text) => window.__ovmail.emit_event('windows-mark', text), mark);
        for (const page of mains) {
          await until(`the mark in ${page.url()}`, async () => (await heard(page, 'windows-mark')).includes(mark));
        }
        for (const page of mains) {
          const windows = (await opened(page)).map((address) => new URL(address, page.url()).searchParams.get('window'));
          const where = page === elsewhere ? 'the other profile' : page === first ? 'the first' : 'the second';
          assert.deepEqual(windows, page === asking ? ['settings'] : [], `${name} asked; opened by ${where}`);
          await page.evaluate(() => window.__opened.splice(0));
        }
        const settings_pages = (context) => context.pages().filter((page) => page.url().includes('window=settings'));
        assert.deepEqual(settings_pages(session.context), [shown]);
        assert.deepEqual(settings_pages(other.context), []);
        assert.equal(await host_shows_settings(probe, shown), true, 'the host knows the settings window');
        // Closed, the window is opened anew by the next click.
        await shown.close();
        await until_host_forgets_settings(probe);
      }
      t.diagnostic(`screenshot: ${await session.screenshot(elsewhere, 'settings-other-profile', { keep: true })}`);
      assert.deepEqual(session.page_errors, []);
    } finally {
      await other.stop();
    }
  });

  it('opens no window that an event asks for in a page going away', async () => {
    // Two pages of the main window, as while one reloads: the one going away asks for the
    // settings, and the host has not yet read its notice that it went.
    const [staying] = await open_windows([MAIN]);
    const leaving = await open_second_page(MAIN);
    await record_opened(leaving);
    await record_opened(staying);
    await leaving.evaluate(() => {
      const fetch = window.fetch.bind(window);
      window.fetch = (input, init) => (String(input).startsWith('/window/closed') ? new Promise(() => {}) : fetch(input, init));
      window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }));
    });
    await listen(leaving, 'open-window');
    await call(leaving, 'open_settings', { tab: 'rules' });
    await until('the leaving page hears the event', async () => (await heard(leaving, 'open-window')).length === 1);
    assert.deepEqual(await opened(leaving), []);
    assert.deepEqual(await opened(staying), []);
  });

  it('keeps no window open that a page going away names to the host', async () => {
    // The settings window goes while the main window reads the stream, then the main window
    // goes too: the stream falls to the settings page in its last moments.
    const [main] = await open_windows([MAIN]);
    const going = await open_second_page(['&settings=1&window=settings&tab=accounts', '.settings .settings-nav']);
    const probe = await settings_probe(1);
    assert.equal(await host_shows_settings(probe, going), true, 'the host knows the settings window');
    await going.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
    await until_host_forgets_settings(probe);
    await main.close();
    const [next] = await open_windows([MAIN]);
    await hear_event(next, 'stream-ready');
    assert.equal(await host_shows_settings(probe, going), false, 'the settings window went');
    const opening = session.context.waitForEvent('page', {
      predicate: (page) => page.url().includes('window=settings'),
      ...WAIT,
    });
    await next.locator('.sidebar .gear').click();
    const shown = await opening;
    assert.equal(await shown.opener(), next);
    await shown.locator('.settings .settings-nav').waitFor(WAIT);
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
