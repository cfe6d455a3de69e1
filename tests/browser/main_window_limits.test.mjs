// The main window at the program's minimum size (900×560) against the web host and a real
// Dovecot: menus that open whole, a reader whose tools stay reachable, accounts that fail,
// answers that come late (a slow search, a stale folder list), and where the keyboard is.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { mail_account, screenshot_themes, set_theme, start_session, track_answers, until } from './harness.mjs';
import { start_mail_server } from './mail_server.mjs';

const LIMIT_MS = 30000;
const MIN_SIZE = { width: 900, height: 560 };

/** A box wholly inside a window of `size` (the main window's minimum by default). */
function inside(box, what, size = MIN_SIZE) {
  assert.ok(box, `${what}: not drawn`);
  assert.ok(
    box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width + 0.5 && box.y + box.height <= size.height + 0.5,
    `${what} outside the window: ${JSON.stringify(box)}`,
  );
}

function apart(a, b, what) {
  const overlap = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  assert.ok(!overlap, `${what} overlap: ${JSON.stringify([a, b])}`);
}

/** A promise with its resolver; waiting on it fails after the limit. */
function gate(what) {
  let open;
  const done = new Promise((resolve) => (open = resolve));
  const opened = Promise.race([
    done,
    new Promise((_resolve, reject) => setTimeout(() => reject(new Error(`${what}: not reached`)), LIMIT_MS).unref()),
  ]);
  opened.catch(() => {});
  return { opened, open };
}

// Commands by their path: their addresses carry the calling window in the query.
const SEARCH = (url) => url.pathname === '/ipc/search';
const FOLDERS = (url) => url.pathname === '/ipc/folders';

const LONG_SENDER =
  'From: Maximilienne de La Tour-Vieille <maximilienne.de.la.tour-vieille@departement-des-affaires-generales.example.com>';

describe('main window at its minimum size', () => {
  let server;
  let session;
  let page;
  const ids = {};
  const row = (text) => page.locator('.list .row', { hasText: text });
  const head = (name) => page.locator('.account-head', { hasText: name });
  const folder_row = (name, path) => page.locator('.account', { hasText: name }).locator(`.folder[title="${path}"]`);
  const expand = async (name) => {
    if (!(await head(name).getAttribute('class')).includes('open')) await head(name).click();
  };
  const both_themes = (t, name) => screenshot_themes(session, page, t, name);

  before(async () => {
    server = await start_mail_server({ alice: ['Trash', 'Archives', 'Projets', 'Factures', 'Voyages'], panne: [] });
    await server.add_messages('alice', 'INBOX', '--count', '6', '--subject', 'Alice', '--from', 'Alice Martin <alice.m@example.com>');
    const long = `${LONG_SENDER}\r\nTo: alice@example.com\r\nDate: Mon, 14 Dec 2026 09:30:00 +0100\r\nSubject: Compte rendu de la réunion du comité de direction élargi\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBonjour,\r\n`;
    const { writeFile } = await import('node:fs/promises');
    const { join } = await import('node:path');
    const file = join(server.dir, 'long.eml');
    await writeFile(file, long);
    await server.add_messages('alice', 'INBOX', '--eml', file);
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    page = await session.open();
    await page.setViewportSize(MIN_SIZE);
    for (const [key, cfg] of [
      ['alice', mail_account('Alice', 'alice', server.port)],
      // A wrong password, and a server that is not there.
      ['panne', mail_account('Panne', 'panne', server.port, { password: 'mauvais' })],
      ['absent', mail_account('Absent', 'absent', 1)],
    ]) {
      ids[key] = await page.evaluate((value) => window.__ovmail.invoke_command('account_save', { account: value }), cfg);
    }
    await page.reload();
  });
  after(async () => {
    await session?.close();
    await server?.stop();
  });

  it('marks a failing account on its head and in the unified inbox, with the way to its settings', async (t) => {
    await page.locator('.list-title', { hasText: 'Boîtes de réception' }).waitFor();
    await row('Alice 1').waitFor({ timeout: LIMIT_MS });
    for (const name of ['Panne', 'Absent']) {
      await page.locator('.account-failed', { hasText: name }).waitFor({ timeout: LIMIT_MS });
      await head(name).locator('.failing').waitFor();
      await page.locator('.account', { hasText: name }).locator('.account-error button', { hasText: 'Réglages du compte' }).waitFor();
    }
    assert.equal(await head('Alice').locator('.failing').count(), 0);
    assert.equal(await page.locator('.account-failed', { hasText: 'Alice' }).count(), 0);
    // A refused login is said as such, with the IMAP client's text; a server out of reach is
    // "injoignable". The account is named once.
    assert.equal(await page.locator('.account-failed', { hasText: 'Panne' }).locator('.failed-text').innerText(), 'Panne : identification refusée (no response: Authentication failed.)');
    assert.match(await page.locator('.account-failed', { hasText: 'Absent' }).innerText(), /^Absent injoignable : connexion à localhost impossible/);
    // The head stays collapsed and still says it.
    assert.doesNotMatch(await head('Panne').getAttribute('class'), /open/);
    for (const failed of await page.locator('.account-failed').all()) inside(await failed.boundingBox(), 'the failure line');
    await both_themes(t, 'main-failing-account');

    await page.locator('.account-failed', { hasText: 'Panne' }).locator('button', { hasText: 'Réglages du compte' }).click();
    const settings = await until('the settings window', () => session.context.pages().find((other) => other.url().includes('settings=1')));
    await settings.locator('.settings-nav button.on', { hasText: 'Comptes' }).waitFor({ timeout: LIMIT_MS });
    await settings.close();
  });

  it('shows what a search everywhere found beside accounts that refuse or do not answer', async (t) => {
    await page.locator('.folder.unified').click();
    await page.locator('.list-title', { hasText: 'Boîtes de réception' }).waitFor();
    const field = page.locator('.search input');
    await field.fill('Compte rendu');
    await field.press('Enter');
    try {
      await page.locator('.list-title', { hasText: 'Résultats partout' }).waitFor({ timeout: LIMIT_MS });
      assert.equal(await page.locator('.list-titles .muted').innerText(), '1 trouvé dans tous les comptes');
      await row('Compte rendu').waitFor();
      assert.equal(await page.locator('.list .row').count(), 1);
      inside(await row('Compte rendu').boundingBox(), 'the hit');
      await both_themes(t, 'main-search-everywhere');
    } finally {
      await page.locator('.search .clear').click();
    }
  });

  it('moves the selected messages from the submenu, which opens whole inside the window', async (t) => {
    await expand('Alice');
    await folder_row('Alice', 'INBOX').click();
    await row('Alice 2').click();
    await row('Alice 3').click({ modifiers: ['Control'] });
    // A right click low and to the right, where the menu and its submenu must move to fit.
    const box = await row('Alice 3').boundingBox();
    await row('Alice 3').click({ button: 'right', position: { x: box.width - 10, y: 10 } });
    const menu = page.locator('.menu:not(.submenu)');
    inside(await menu.boundingBox(), 'the message menu');
    await page.locator('.menu .menu-sub').hover();
    const submenu = page.locator('.menu.submenu');
    await submenu.waitFor();
    const sub_box = await submenu.boundingBox();
    inside(sub_box, 'the submenu');
    assert.ok(sub_box.width >= 200 && sub_box.height >= 5 * 30, JSON.stringify(sub_box));
    for (const entry of await submenu.locator('button').all()) inside(await entry.boundingBox(), 'a submenu entry');
    await both_themes(t, 'main-move-submenu');
    // The theme's change closed nothing that a click needs: open it again if it went.
    if ((await submenu.count()) === 0) {
      await row('Alice 3').click({ button: 'right', position: { x: box.width - 10, y: 10 } });
      await page.locator('.menu .menu-sub').hover();
    }
    await page.locator('.menu.submenu button', { hasText: 'Projets' }).click();
    await page.locator('.toast', { hasText: '2 messages déplacés vers « Projets »' }).waitFor({ timeout: LIMIT_MS });
    for (const subject of ['Subject: Alice 2', 'Subject: Alice 3']) {
      await until(`${subject} in Projets on the server`, async () => (await server.message_flags('alice', subject))[0]?.folder === 'Projets');
    }
  });

  it('keeps every tool of the reader reachable and no text over another', async (t) => {
    await expand('Alice');
    await folder_row('Alice', 'INBOX').click();
    await row('Compte rendu').click();
    await page.locator('.reader-head h1', { hasText: 'Compte rendu' }).waitFor();
    const reader = await page.locator('.reader').boundingBox();
    assert.ok(reader.width >= 400, `the reader is ${reader.width} px wide`);
    const tools = await page.locator('.toolbar .tool:visible').all();
    assert.ok(tools.length >= 8, `${tools.length} tools`);
    for (const tool of tools) inside(await tool.boundingBox(), `the tool ${await tool.getAttribute('title')}`);
    const title = await page.locator('.reader-head h1').boundingBox();
    const from = await page.locator('.from-line').boundingBox();
    const date = await page.locator('.from-row time').boundingBox();
    for (const [box, what] of [
      [title, 'the subject'],
      [from, 'the sender'],
      [date, 'the date'],
    ]) {
      inside(box, what);
      assert.ok(box.x + box.width <= reader.x + reader.width + 0.5, `${what} past the reader`);
    }
    apart(from, date, 'the sender and the date');
    apart(title, from, 'the subject and the sender');
    // The body frame never scrolls sideways.
    const wide = await page
      .frameLocator('.body-frame')
      .locator('html')
      .evaluate((element) => element.scrollWidth > element.clientWidth);
    assert.equal(wide, false);
    await both_themes(t, 'main-minimum-reader');
  });

  it('lets a slow first search answer after a second one without touching its results', async () => {
    await expand('Alice');
    await folder_row('Alice', 'INBOX').click();
    await row('Alice 1').waitFor();
    const first_held = gate('the first search held');
    const second_shown = gate('the second search shown');
    let searches = 0;
    await page.route(SEARCH, async (route) => {
      const n = ++searches;
      const response = await route.fetch();
      if (n === 1) {
        first_held.open();
        await second_shown.opened;
      }
      await route.fulfill({ response });
    });
    const answers = await track_answers(page);
    try {
      const field = page.locator('.search input');
      await field.fill('Alice 4');
      await field.press('Enter');
      await first_held.opened;
      await field.fill('Compte');
      await field.press('Enter');
      await page.locator('.list-head .muted', { hasText: '1 trouvé' }).waitFor({ timeout: LIMIT_MS });
      await row('Compte rendu').waitFor();
      // The first answer comes now, after the second: once the page has read it, nothing of it shows.
      second_shown.open();
      await until('the first search read by the page', async () => (await answers('search', 'Alice 4')) === 1);
      assert.equal(await answers('search', 'Compte'), 1);
      assert.equal(await row('Alice 4').count(), 0);
      assert.equal(await row('Compte rendu').count(), 1);
      assert.equal(await page.locator('.progress').count(), 0);
      assert.equal(await page.locator('.list-head .ico.spin').count(), 0);
    } finally {
      second_shown.open();
      // Handlers still running finish before the route goes: none answers after the test.
      await page.unrouteAll({ behavior: 'wait' });
      await page.locator('.search .clear').click();
    }
  });

  it('keeps a read mark when a folder list computed before it answers after it', async () => {
    await expand('Alice');
    await folder_row('Alice', 'INBOX').click();
    const count = () => folder_row('Alice', 'INBOX').locator('.count').innerText().catch(() => '0');
    await row('Alice 6').waitFor();
    assert.match(await row('Alice 6').getAttribute('class'), /unread/);
    const before_mark = Number(await count());
    assert.ok(before_mark >= 2, `unread ${before_mark}`);
    const answers = await track_answers(page);
    const read_at_start = await answers('folders');
    const held = gate('the folder list held');
    const marked = gate('the read mark');
    let lists = 0;
    let fulfilled = 0;
    let held_answered = false;
    await page.route(FOLDERS, async (route) => {
      const mine = (route.request().postData() ?? '').includes(ids.alice) && ++lists === 1;
      const response = await route.fetch();
      if (mine) {
        held.open();
        await marked.opened;
      }
      await route.fulfill({ response });
      fulfilled++;
      if (mine) held_answered = true;
    });
    try {
      // Another window changed a folder: the folder list is asked again, and held here.
      await page.evaluate((id) => window.__ovmail.emit_event('mail-changed', { account: id, folder: 'Projets', newMessages: 0 }), ids.alice);
      await held.opened;
      await row('Alice 6').click();
      await until('the read mark on the server', async () => (await server.message_flags('alice', 'Subject: Alice 6'))[0]?.flags.includes('S'));
      await until('the lower count', async () => Number(await count()) === before_mark - 1);
      marked.open();
      // Once the page has read every list answered, the held one the last, the count is still
      // the marked one's.
      await until('every folder list read by the page', async () => {
        const read = (await answers('folders')) - read_at_start;
        return held_answered && read === fulfilled;
      });
      assert.equal(Number(await count()), before_mark - 1);
    } finally {
      marked.open();
      await page.unrouteAll({ behavior: 'wait' });
    }
  });

  // The composer's and the message window's own minimum sizes.
  for (const [name, size, query, tools] of [
    ['composer', { width: 620, height: 480 }, () => `&compose=1&window=compose-1&mode=new&account=${ids.alice}`, '.compose-bar button:visible, .fmt-bar button:visible'],
    ['message window', { width: 560, height: 420 }, () => `&message=1&window=message-1&account=${ids.alice}&folder=INBOX&uid=7&seen=1&flagged=0`, '.toolbar .tool:visible'],
  ]) {
    it(`keeps every tool of the ${name} inside its minimum size`, async (t) => {
      const other = await session.open(query());
      try {
        await other.setViewportSize(size);
        await other.locator(tools).first().waitFor({ timeout: LIMIT_MS });
        if (name === 'message window') await other.locator('.reader-head h1').waitFor({ timeout: LIMIT_MS });
        const buttons = await other.locator(tools).all();
        assert.ok(buttons.length >= 5, `${buttons.length} tools`);
        for (const button of buttons) inside(await button.boundingBox(), `${name}: ${await button.getAttribute('title')}`, size);
        for (const theme of ['light', 'dark']) {
          await set_theme(page, theme);
          await other.locator(`html[data-theme="${theme}"]`).waitFor({ timeout: LIMIT_MS });
          t.diagnostic(`screenshot: ${await session.screenshot(other, `${name.replace(' ', '-')}-minimum-${theme}`, { keep: true })}`);
        }
        await set_theme(page, 'light');
      } finally {
        await other.close();
      }
    });
  }

  it('shows where the keyboard is in the list', async (t) => {
    await expand('Alice');
    await folder_row('Alice', 'INBOX').click();
    await row('Alice 4').click();
    await page.keyboard.press('ArrowDown');
    const current = page.locator('.list .row.current');
    await current.waitFor();
    const ring = await current.evaluate((element) => getComputedStyle(element).boxShadow);
    assert.match(ring, /rgb\(36, 86, 214\) 0px 0px 0px 2px inset/);
    await page.locator('.list').evaluate((element) => element.blur());
    assert.doesNotMatch(await current.evaluate((element) => getComputedStyle(element).boxShadow), /0px 0px 0px 2px/);
    await page.locator('.list').focus();
    await both_themes(t, 'main-list-focus');
    assert.deepEqual(session.page_errors, []);
  });
});
