// Browser tests run the real page in Debian's Chromium against the loopback web
// host, on a private HOME. Everything started here is stopped by session.close(),
// also when a test fails, and by the process's exit as a last resort.
import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(fileURLToPath(new URL('../..', import.meta.url)));
// playwright-core is installed with the page's packages.
const { chromium } = createRequire(join(ROOT, 'ui', 'package.json'))('playwright-core');

const CHROMIUM = process.env.OVMAIL_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
export const START_TIMEOUT_MS = 60000;
const STOP_TIMEOUT_MS = 5000;

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

/** Waits until `check` answers a truthy value; fails with `what` after `limit` ms. */
export async function until(what, check, limit = 30000) {
  const end = Date.now() + limit;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`${what}: still ${JSON.stringify(last)}`);
}

/** Runs the back-end command `command` with `args` from `page`, as the page's own code does. */
export function call(page, command, args = {}) {
  return page.evaluate(([name, values]) => window.__ovmail.invoke_command(name, values), [command, args]);
}

/** An account of the tests' mail server, as `account_save` takes it (SMTP unused unless given). */
export function mail_account(
  name,
  user,
  port,
  { password = 'secret', colorIndex = 1, displayName = name, smtpPort = 587, smtpSecurity = 'STARTTLS' } = {},
) {
  return {
    id: '',
    name,
    email: `${user}@example.com`,
    displayName,
    username: user,
    password,
    imapHost: 'localhost',
    imapPort: port,
    imapSsl: true,
    smtpHost: 'localhost',
    smtpPort,
    smtpSecurity,
    signature: '',
    colorIndex,
  };
}

export function build_dir() {
  return resolve(ROOT, process.env.OVMAIL_BUILD_DIR ?? 'build');
}

export function temp_dir(name) {
  return mkdtemp(join(tmpdir(), `ovmail-${name}-`));
}

/** Waits for the child to end; kills it hard when it does not within the time-out. */
function stop_child(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), STOP_TIMEOUT_MS);
    child.once('exit', () => {
      clearTimeout(timer);
      done();
    });
    child.kill('SIGTERM');
  });
}

/**
 * Starts orvelo-mail-webhost with HOME at `home`, on a free port or on `port` with `token`
 * (a restart where the pages left it); answers its address.
 */
export async function start_webhost(home, { port = 0, token = null, env = {} } = {}) {
  const program = join(build_dir(), 'orvelo-mail-webhost');
  const args = ['--port', String(port), ...(token ? ['--token', token] : [])];
  const child = spawn(program, args, {
    env: { ...process.env, ...env, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  child.once('exit', () => running.delete(child));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  try {
    const first_line = await new Promise((resolve_line, reject) => {
      let stdout = '';
      const timer = setTimeout(() => reject(new Error(`${program} printed no address: ${stderr}`)), START_TIMEOUT_MS);
      child.once('error', (error) => {
        clearTimeout(timer);
        reject(new Error(`${program}: ${error.message}`));
      });
      child.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`${program} ended with ${code}: ${stderr}`));
      });
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (text) => {
        stdout += text;
        const end = stdout.indexOf('\n');
        if (end >= 0) {
          clearTimeout(timer);
          resolve_line(stdout.slice(0, end).trim());
        }
      });
    });
    const url = new URL(first_line);
    return {
      url: first_line,
      port: Number(url.port),
      origin: url.origin,
      token: url.searchParams.get('token'),
      stderr: () => stderr,
      stop: () => stop_child(child),
    };
  } catch (error) {
    await stop_child(child);
    throw error;
  }
}

/**
 * Chromium with a fresh profile of its own, or on `profile`, a folder the caller keeps; its
 * clock in `timezoneId` when given, else in the zone of TZ.
 */
export async function launch_browser({ profile: kept = null, timezoneId = undefined } = {}) {
  const profile = kept ?? (await temp_dir('chromium'));
  const remove = () => (kept ? Promise.resolve() : rm(profile, { recursive: true, force: true }));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 1400, height: 860 },
      // The page is French: date and time fields drawn as on a French user's system.
      locale: 'fr-FR',
      timezoneId,
      env: { ...process.env, LANGUAGE: 'fr' },
    });
    return {
      context,
      stop: async () => {
        await context.close().catch(() => {});
        await remove();
      },
    };
  } catch (error) {
    await remove();
    throw error;
  }
}

/**
 * A web host on a fresh HOME and a browser. `open(query)` loads the page with
 * the host's token and the extra query words; the page's command layer is then
 * window.__ovmail. Uncaught errors of the page are kept in `page_errors`, the
 * console's error lines (failed requests among them) in `console_errors`.
 * `screenshot(page, name)` writes a PNG into $OVMAIL_SCREENSHOTS when that is set
 * (to look at), else into the session's scratch folder; it answers the path.
 * `restart_host()` stops the web host and starts it again on the same port and token.
 * `env` adds to the web host's environment (SSL_CERT_FILE of a test mail server);
 * `timezoneId` gives the browser a zone of its own.
 */
export async function start_session({ env = {}, timezoneId = undefined } = {}) {
  const cleanups = [];
  const close = async () => {
    for (const cleanup of cleanups.reverse()) await cleanup().catch(() => {});
    cleanups.length = 0;
  };
  try {
    const home = await temp_dir('home');
    cleanups.push(() => rm(home, { recursive: true, force: true }));
    let host = await start_webhost(home, { env });
    cleanups.push(() => host.stop());
    const restart_host = async () => {
      await host.stop();
      host = await start_webhost(home, { port: host.port, token: host.token, env });
    };
    const browser = await launch_browser({ timezoneId });
    cleanups.push(browser.stop);
    const page_errors = [];
    const console_errors = [];
    const open = async (query = '') => {
      const page = await browser.context.newPage();
      page.on('pageerror', (error) => page_errors.push(error.message));
      page.on('console', (message) => {
        if (message.type() === 'error') console_errors.push(message.text());
      });
      await page.goto(`${host.url}&ovmail-test=1${query}`);
      return page;
    };
    const scratch = await temp_dir('scratch');
    cleanups.push(() => rm(scratch, { recursive: true, force: true }));
    // Kept screenshots (`keep`) go to the build folder when no folder is named.
    const screenshot = async (page, name, { keep = false } = {}) => {
      const folder = process.env.OVMAIL_SCREENSHOTS ?? (keep ? join(build_dir(), 'screenshots') : scratch);
      await mkdir(folder, { recursive: true });
      const path = join(folder, `${name}.png`);
      await page.screenshot({ path });
      return path;
    };
    return {
      home,
      get host() {
        return host;
      },
      context: browser.context,
      page_errors,
      console_errors,
      open,
      screenshot,
      restart_host,
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}

/** The overall limit of the tests' waits: long, as a wait for what comes ends at once. */
export const WAIT_MS = 60000;

/**
 * Emits the page event `name` with `payload` from the page until the page hears it back (its
 * event stream may still be connecting), so that events sent next reach it; answers the payload
 * heard, or fails after WAIT_MS.
 */
export function hear_event(page, name = 'mail-changed', payload = { account: '', folder: '', newMessages: 0 }) {
  return page.evaluate(
    ([name, payload, limit]) =>
      new Promise((resolve, reject) => {
        const sender = setInterval(() => window.__ovmail.emit_event(name, payload), 100);
        const timer = setTimeout(() => {
          clearInterval(sender);
          stop();
          reject(new Error(`no "${name}" event heard`));
        }, limit);
        const stop = window.__ovmail.listen_event(name, (value) => {
          clearInterval(sender);
          clearTimeout(timer);
          stop();
          resolve(value);
        });
      }),
    [name, payload, WAIT_MS],
  );
}

/** Stores `theme` in the preferences and waits until `page` shows it. */
export async function set_theme(page, theme) {
  await page.evaluate(
    (theme) => window.__ovmail.invoke_command('prefs_save', { prefs: { theme, notifications: true, sound: false, closeToTray: false } }),
    theme,
  );
  await page.locator(`html[data-theme="${theme}"]`).waitFor({ timeout: WAIT_MS });
}

/** Keeps a screenshot of `page` in the light theme and one in the dark theme, then goes back to light. */
export async function screenshot_themes(session, page, t, name) {
  for (const theme of ['light', 'dark']) {
    await set_theme(page, theme);
    t.diagnostic(`screenshot: ${await session.screenshot(page, `${name}-${theme}`, { keep: true })}`);
  }
  await set_theme(page, 'light');
}

/**
 * Clicks what closes its own window, and waits until the window is gone. The click's own
 * checks after the press may find the page closed already: once it is, that is no failure.
 */
export async function click_to_close(page, locator) {
  const closed = page.waitForEvent('close', { timeout: WAIT_MS });
  const clicked = locator.click({ timeout: WAIT_MS }).catch(() => undefined);
  await closed;
  await clicked;
}

/**
 * Answers the next dialog of `page` (accepts it, or dismisses it with `accept: false`); answers
 * its text. Call it before the click that asks.
 */
export function answer_dialog(page, { accept = true } = {}) {
  return page.waitForEvent('dialog', { timeout: WAIT_MS }).then(async (dialog) => {
    const text = dialog.message();
    await (accept ? dialog.accept() : dialog.dismiss());
    return text;
  });
}

/**
 * Counts the command answers that `page` has read: `answers(command, containing)` is how many
 * answers of `command` (to a request whose arguments hold `containing`) the page's own code has
 * had a turn at, the count going up in a task after the page read the answer. A check that an
 * answer changed nothing waits for this count, not for time. Holds until the page reloads.
 */
export async function track_answers(page) {
  await page.evaluate(() => {
    if (window.__answers) return;
    const answers = (window.__answers = []);
    const original = window.fetch;
    window.fetch = async (input, init) => {
      const response = await original(input, init);
      const path = new URL(typeof input === 'string' ? input : input.url, window.location.href).pathname;
      if (!path.startsWith('/ipc/')) return response;
      const read = response.text.bind(response);
      response.text = () =>
        read().then((text) => {
          const body = typeof init?.body === 'string' ? init.body : '';
          setTimeout(() => answers.push({ command: path.slice('/ipc/'.length), body }), 0);
          return text;
        });
      return response;
    };
  });
  return (command, containing = '') =>
    page.evaluate(
      ([command, containing]) => window.__answers.filter((a) => a.command === command && a.body.includes(containing)).length,
      [command, containing],
    );
}
