// Three main windows of one browser share the event stream that the first one reads. That page is
// killed (no pagehide, no word to the host): the others take the stream over, and new mail that
// the server announced while no window read the stream still shows in each of them, as does the
// mail that comes after.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { hear_event, mail_account, start_session, until } from './harness.mjs';
import { append_message, start_mail_server } from './mail_server.mjs';

const LIMIT_MS = 30000;

const message = (subject) =>
  `From: Paul <paul@example.org>\nTo: alice@example.com\nSubject: ${subject}\nDate: ${new Date().toUTCString()}\n\nTexte\n`;

/** Reads the host's event stream as a client with no window does: `events` fills as they come. */
async function read_host_events(host) {
  const stop = new AbortController();
  const response = await fetch(`${host.origin}/events?token=${host.token}`, { signal: stop.signal });
  assert.equal(response.status, 200);
  const events = [];
  (async () => {
    const decoder = new TextDecoder();
    let text = '';
    for await (const chunk of response.body) {
      text += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = text.indexOf('\n\n')) >= 0) {
        const fields = Object.fromEntries(
          text
            .slice(0, end)
            .split('\n')
            .map((line) => [line.slice(0, line.indexOf(':')), line.slice(line.indexOf(':') + 2)]),
        );
        text = text.slice(end + 2);
        if (fields.event) events.push({ name: fields.event, data: JSON.parse(fields.data) });
      }
    }
  })().catch(() => undefined);
  return { events, stop: () => stop.abort() };
}

describe('the windows of a browser when the page reading their events is killed', () => {
  let server;
  let session;
  let watcher;

  before(async () => {
    server = await start_mail_server({ alice: [] });
    await server.add_messages('alice', 'INBOX', '--count', '2', '--subject', 'Ancien');
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    const answer = await fetch(`${session.host.origin}/ipc/account_save`, {
      method: 'POST',
      headers: { 'X-Ovmail-Token': session.host.token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ account: mail_account('Alice', 'alice', server.port) }),
    });
    assert.equal(answer.status, 200);
    watcher = await read_host_events(session.host);
  });
  after(async () => {
    watcher?.stop();
    await session?.close();
    await server?.stop();
  });

  it('shows in every other window the mail that came while none read the stream, and what comes next', async (t) => {
    // The first page opened takes the stream; the others' events go through it.
    const [holder, ...others] = [await session.open(), await session.open(), await session.open()];
    const row = (page, text) => page.locator('.list .row', { hasText: text });
    for (const page of [holder, ...others]) await row(page, 'Ancien 2').waitFor({ timeout: LIMIT_MS });
    const unread = (page) => page.locator('.account-head .count').innerText({ timeout: 1000 }).catch(() => '0');
    for (const page of others) await until("the account's unread count", async () => (await unread(page)) === '2');
    for (const page of others) await hear_event(page, 'stream-ready');

    // The stream the next window opens waits until the host announced the new mail to nobody.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const waiting = [];
    await session.context.route(/\/events\?/, async (route) => {
      waiting.push(route.request().url());
      await held;
      await route.continue();
    });
    const notices = [];
    await session.context.route(/\/window\/closed\?/, (route) => {
      notices.push(route.request().url());
      return route.continue();
    });

    const crashed = holder.waitForEvent('crash', { timeout: LIMIT_MS });
    const cdp = await session.context.newCDPSession(holder);
    // The crash takes the call's answer with it.
    cdp.send('Page.crash').catch(() => undefined);
    await crashed;
    await until('another window opens a stream', () => waiting.length === 1);
    const known = watcher.events.length;
    await append_message(server, 'alice', 'INBOX', message('Arrivé sans lecteur'));
    await until('the host announces the new mail', () =>
      watcher.events.slice(known).some((event) => event.name === 'mail-changed' && event.data.newMessages > 0),
    );
    release();
    await session.context.unroute(/\/events\?/);
    for (const page of others) {
      await row(page, 'Arrivé sans lecteur').waitFor({ timeout: LIMIT_MS });
      await until("the account's unread count", async () => (await unread(page)) === '3');
    }

    await append_message(server, 'alice', 'INBOX', message('Arrivé ensuite'));
    for (const page of others) await row(page, 'Arrivé ensuite').waitFor({ timeout: LIMIT_MS });
    t.diagnostic(`screenshot: ${await session.screenshot(others[1], 'stream-takeover')}`);
    assert.deepEqual(notices, [], 'the killed page said nothing');
    assert.equal(waiting.length, 1);
  });
});
