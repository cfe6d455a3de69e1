// Cold start of the main window in Chromium through the web host: two accounts with 1,000
// messages in INBOX and 300 in "Projets" each, their lists already cached by an earlier run of
// the web host. The accounts reach the server through a proxy that then stops answering (the
// connections are held open, as a very slow server would), so the live answers never come and
// the rows can only come from the cache, while the folders stay listed as on a slow network.
// Each run starts a new web host on that data folder, on the same address, and a new browser on
// the same profile, as the desktop program starts again with its web data kept; the page was
// shown once while the cache was filled. Prints:
//   - the time from navigation to the first message rows painted (page clock, ms; see WATCH_ROWS),
//     and to their presentation as headless Chromium reports it;
//   - the same from a click on another folder (the event's time) to its first rows;
//   - the page's script size (bytes on the wire and decoded).
// Usage: node bench/cold_start.mjs [BUILD_DIR] [RUNS]   (Debian's Chromium, a private Dovecot)
import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { chmodSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { join, resolve } from 'node:path';
import { tmpdir } from 'node:os';

process.env.OVMAIL_BUILD_DIR = resolve(process.argv[2] ?? 'build');
const runs = Number(process.argv[3] ?? 5);
const { build_dir, start_webhost, launch_browser } = await import('../tests/browser/harness.mjs');

const NO_ROWS_MS = 10000;

// Runs in the page before its own scripts. `rows_after` answers when the first message row was
// painted: the end of the rendering update that drew its text, as the browser reports it for an
// element marked for Element Timing (`paintTime`), and when that frame was presented
// (`renderTime`). The mark is set as the row enters the document, before that update. A timer set
// in that frame would fire only after the work the page leaves for after its first frame, and
// count it. Headless Chromium draws without a GPU: it presents a whole new window ~100 ms after its
// paint, a changed list ~20 ms after. `rows_change_after_click` answers the same from the next
// click to another first row (a row: the list is empty for a moment before the folder's rows come).
const WATCH_ROWS = () => {
  const ROW = '.list-pane .list .row';
  const first_row = () => document.querySelector(ROW);
  const waiting = new Map();
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) waiting.get(entry.identifier)?.({ paint: entry.paintTime, shown: entry.renderTime });
  }).observe({ type: 'element', buffered: true });
  let marks = 0;
  const when = (test, limit) =>
    new Promise((resolve) => {
      const done = (time) => {
        observer.disconnect();
        clearTimeout(timer);
        waiting.delete(mark);
        resolve(time);
      };
      const mark = `rows-${++marks}`;
      const check = () => {
        const row = test();
        if (!row) return false;
        observer.disconnect();
        waiting.set(mark, done);
        for (const text of row.querySelectorAll('span, time')) text.setAttribute('elementtiming', mark);
        return true;
      };
      const observer = new MutationObserver(check);
      const timer = setTimeout(() => done(null), limit);
      if (!check()) observer.observe(document, { childList: true, subtree: true, attributes: true });
    });
  window.__bench = {
    rows_after: (limit) => when(first_row, limit),
    rows_change_after_click: (limit) =>
      new Promise((resolve) => {
        const before = first_row()?.getAttribute('data-key');
        addEventListener(
          'click',
          (event) => {
            const other = () => {
              const row = first_row();
              return row && row.getAttribute('data-key') !== before ? row : null;
            };
            when(other, limit).then((times) =>
              resolve(times && { paint: times.paint - event.timeStamp, shown: times.shown - event.timeStamp }),
            );
          },
          { capture: true, once: true },
        );
      }),
  };
};
const testmail = join(build_dir(), 'tests', 'support', 'ovm-testmail');
// Dovecot keeps the standard error it was started with: not a pipe that would hold us.
const tm = (...args) => execFileSync(testmail, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });

async function call(host, command, args) {
  const response = await fetch(`http://127.0.0.1:${host.port}/ipc/${command}`, {
    method: 'POST',
    headers: { 'X-Ovmail-Token': host.token, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const body = await response.json();
  if (response.status !== 200) throw new Error(`${command}: ${response.status} ${JSON.stringify(body)}`);
  return body;
}

// Passes connections to the server while `hold` is false; then accepts them and never answers.
async function start_proxy(target_port) {
  const sockets = new Set();
  const keep = (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => socket.destroy());
  };
  const proxy = { hold: false, port: 0 };
  const server = createServer((client) => {
    keep(client);
    if (proxy.hold) return;
    const upstream = connect(target_port, '127.0.0.1');
    keep(upstream);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  proxy.port = server.address().port;
  proxy.drop = () => {
    for (const socket of sockets) socket.destroy();
  };
  proxy.stop = () => {
    proxy.drop();
    return new Promise((done) => server.close(done));
  };
  return proxy;
}

const work = await mkdtemp(join(tmpdir(), 'ovmail-coldstart-'));
chmodSync(work, 0o755);
const server = join(work, 'dovecot');
const home = join(work, 'home');
let host = null;
let browser = null;
let proxy = null;
try {
  const started = JSON.parse(tm('start', server));
  proxy = await start_proxy(started.port);
  execFileSync('mkdir', ['-p', home]);
  process.env.SSL_CERT_FILE = join(server, 'ca.pem');
  const users = ['anne', 'bruno'];
  for (const user of users) {
    tm('user', server, user, 'pw');
    tm('folder', server, user, 'Projets');
    tm('messages', server, user, 'INBOX', '--count', '1000', '--subject', `Réunion ${user}`);
    tm('messages', server, user, 'Projets', '--count', '300', '--subject', 'Projet');
  }

  // First run: the accounts, their lists fetched once into the cache, and the page shown once.
  host = await start_webhost(home);
  const address = { port: host.port, token: host.token };
  const profile = join(work, 'chromium');
  for (const user of users) {
    const account = await call(host, 'account_save', {
      account: {
        id: '', name: user, email: `${user}@example.com`, displayName: user, username: user,
        password: 'pw', imapHost: 'localhost', imapPort: proxy.port, imapSsl: true,
        smtpHost: 'localhost', smtpPort: 465, smtpSecurity: 'SSL', signature: '', colorIndex: 0,
      },
    });
    await call(host, 'folders', { account });
    await call(host, 'messages', { account, folder: 'INBOX' });
    await call(host, 'messages', { account, folder: 'Projets' });
  }
  browser = await launch_browser({ profile });
  const first_page = await browser.context.newPage();
  await first_page.goto(host.url);
  await first_page.locator('.list-pane .list .row').first().waitFor();
  await browser.stop();
  browser = null;
  await host.stop();
  proxy.drop();
  proxy.hold = true;

  const results = [];
  let script = null;
  for (let run = 0; run < runs; run++) {
    host = await start_webhost(home, address);
    browser = await launch_browser({ profile });
    const page = await browser.context.newPage();
    // The page notes the times itself: Playwright's own polling and click checks run on the
    // page's main thread and would be counted.
    await page.addInitScript(WATCH_ROWS);
    await page.goto(host.url, { waitUntil: 'commit' });
    const first = await page.evaluate((limit) => window.__bench.rows_after(limit), NO_ROWS_MS);
    let folder = null;
    if (first !== null) {
      // The first account's cached folders show once it is open.
      const head = page.locator('.account-head').first();
      if ((await head.getAttribute('aria-expanded')) !== 'true') await head.click();
      const target = page.locator('.folder', { hasText: 'Projets' }).first();
      const listed = await target
        .waitFor({ timeout: NO_ROWS_MS })
        .then(() => true)
        .catch(() => false);
      if (listed) {
        const changed = page.evaluate((limit) => window.__bench.rows_change_after_click(limit), NO_ROWS_MS);
        await target.click();
        folder = await changed;
      }
    }
    script ??= await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((entry) => entry.name.endsWith('.js'))
        .concat(performance.getEntriesByType('navigation'))
        .reduce(
          (sum, entry) => ({
            wire: sum.wire + entry.encodedBodySize,
            decoded: sum.decoded + entry.decodedBodySize,
            files: sum.files + 1,
          }),
          { wire: 0, decoded: 0, files: 0 },
        ),
    );
    results.push({ first, folder });
    await browser.stop();
    browser = null;
    proxy.drop();
    await host.stop();
    host = null;
  }
  const median = (values) => {
    const known = values.filter((v) => v !== null).sort((a, b) => a - b);
    return known.length ? known[Math.floor(known.length / 2)].toFixed(1) : 'no rows appeared';
  };
  console.log(`runs: ${runs}`);
  const figures = (key) =>
    `painted ${median(results.map((r) => r[key]?.paint ?? null))}, presented ${median(results.map((r) => r[key]?.shown ?? null))}`;
  console.log(`navigation to first cached rows (ms, median): ${figures('first')}`);
  console.log(`click on another folder to its rows (ms, median): ${figures('folder')}`);
  console.log(`each run: ${JSON.stringify(results)}`);
  console.log(
    `page script (the document and its .js files): ${script.wire} bytes on the wire, ` +
      `${script.decoded} decoded, ${script.files} files`,
  );
} finally {
  if (browser) await browser.stop();
  if (host) await host.stop();
  if (proxy) await proxy.stop();
  try {
    tm('stop', server);
  } catch {
    // not started
  }
  await rm(work, { recursive: true, force: true });
}
