// The main window in Chromium against the web host and a real Dovecot with two accounts:
// the unified inbox, folders from the cache then the server, reading, flags, moves, deletions,
// search, a slow account answering after the user moved on, and the two themes.
import assert from 'node:assert/strict';
import { utimes, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { click_to_close, mail_account, start_session, until } from './harness.mjs';
import { start_mail_server, start_relay } from './mail_server.mjs';

const LIMIT_MS = 30000;

const REPORT = `From: Claire Dubois <claire@example.com>
To: alice@example.com
Subject: Rapport trimestriel
MIME-Version: 1.0
Content-Type: text/html; charset=utf-8

<h1 id="report">Chiffres du trimestre</h1><p>Les ventes ont progressé de <b>12 %</b>.</p>
`;

describe('main window with two accounts', () => {
  let server;
  let relay;
  let session;
  let page;
  let ids;
  const row = (text) => page.locator('.list .row', { hasText: text });
  const folder_row = (name, path) => page.locator('.account', { hasText: name }).locator(`.folder[title="${path}"]`);
  const toast = (text) => page.locator('.toast', { hasText: text }).waitFor({ timeout: LIMIT_MS });
  const flags_of = (user, needle) => server.message_flags(user, needle);
  const expand = async (name) => {
    const head = page.locator('.account-head', { hasText: name });
    if (!(await head.getAttribute('class')).includes('open')) await head.click();
  };

  before(async () => {
    server = await start_mail_server({ alice: ['Trash', 'Archives', 'Longue'], bob: ['Trash'] });
    await server.add_messages('alice', 'INBOX', '--count', '3', '--subject', 'Alice', '--from', 'Alice Martin <alice.m@example.com>');
    const report = join(server.dir, 'report.eml');
    await writeFile(report, REPORT.replace(/\n/g, '\r\n'));
    await utimes(report, 1800000000, 1800000000);
    await server.add_messages('alice', 'INBOX', '--eml', report);
    await server.add_messages('alice', 'Trash', '--count', '2', '--subject', 'Vieux');
    await server.add_messages('alice', 'Longue', '--count', '200', '--subject', 'Longue');
    await server.add_messages('bob', 'INBOX', '--count', '2', '--subject', 'Bob', '--date', '1750000000');
    relay = await start_relay(server.port);
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    page = await session.open();
    ids = [];
    for (const cfg of [
      mail_account('Alice', 'alice', server.port, { colorIndex: 1 }),
      mail_account('Bob', 'bob', relay.port, { colorIndex: 2 }),
    ]) {
      ids.push(await page.evaluate((value) => window.__ovmail.invoke_command('account_save', { account: value }), cfg));
    }
    await page.reload();
  });
  after(async () => {
    await session?.close();
    await relay?.stop();
    await server?.stop();
  });

  it('starts on the unified inbox with the rows of both accounts', async (t) => {
    await page.locator('.list-title', { hasText: 'Boîtes de réception' }).waitFor();
    await row('Bob 2').waitFor();
    await row('Rapport trimestriel').waitFor();
    assert.equal(await page.locator('.folder.unified.active').count(), 1);
    assert.equal(await page.locator('.list .row').count(), 6);
    // Newest first, across the accounts.
    assert.match(await page.locator('.list .row').first().innerText(), /Rapport trimestriel/);
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'main-light-unified', { keep: true })}`);
  });

  it('opens a message: its HTML in the frame, and read on the server', async () => {
    assert.equal(await flags_of('alice', 'Chiffres du trimestre').then((found) => found[0]?.flags), '');
    await row('Rapport trimestriel').click();
    await page.frameLocator('.body-frame').locator('#report', { hasText: 'Chiffres du trimestre' }).waitFor();
    assert.equal(await page.locator('.reader-head h1').innerText(), 'Rapport trimestriel');
    await until('the seen flag on the server', async () =>
      (await flags_of('alice', 'Chiffres du trimestre'))[0]?.flags.includes('S'),
    );
    assert.doesNotMatch(await row('Rapport trimestriel').getAttribute('class'), /unread/);
  });

  it('flags a message with its star', async () => {
    await row('Alice 2').locator('.star').click();
    await row('Alice 2').locator('.star.on').waitFor();
    await until('the flag on the server', async () => (await flags_of('alice', 'Subject: Alice 2'))[0]?.flags.includes('F'));
  });

  it('names a new folder in its dialog: Escape and a press beside it leave, Enter creates it', async () => {
    await expand('Alice');
    const ask = async () => {
      await folder_row('Alice', 'Archives').click({ button: 'right' });
      await page.locator('.menu button', { hasText: 'Nouveau dossier…' }).click();
      // The field has the focus: typing goes into it.
      await page.locator('.modal-back .modal[role=dialog] input[type=text]:focus').waitFor();
    };
    await ask();
    await page.keyboard.type('Annulé');
    await page.keyboard.press('Escape');
    await page.locator('.modal').waitFor({ state: 'detached' });
    await ask();
    await page.keyboard.type('Oublié');
    await page.mouse.click(5, 5);
    await page.locator('.modal').waitFor({ state: 'detached' });
    await ask();
    assert.equal(await page.locator('.modal h2').innerText(), 'Nouveau dossier');
    await page.keyboard.type('  Factures ');
    await page.keyboard.press('Enter');
    await toast('Dossier « Factures » créé');
    await folder_row('Alice', 'Factures').waitFor({ timeout: LIMIT_MS });
    assert.equal(await page.locator('.account', { hasText: 'Alice' }).locator('.folder[title="Annulé"], .folder[title="Oublié"]').count(), 0);
  });

  it('searches in one folder, then everywhere', async () => {
    await expand('Alice');
    await folder_row('Alice', 'INBOX').click();
    await row('Alice 1').waitFor();
    const field = page.locator('.search input');
    await field.fill('Bob');
    await field.press('Enter');
    await page.locator('.list-title', { hasText: /^Résultats$/ }).waitFor();
    assert.match(await page.locator('.list-head .muted').innerText(), /^0 trouvé dans « .+ »$/);
    await page.locator('.search .everywhere', { hasText: 'Partout' }).click();
    await page.locator('.list-title', { hasText: 'Résultats partout' }).waitFor();
    await row('Bob 1').locator('.where').waitFor();
    assert.equal(await page.locator('.list .row').count(), 2);
    assert.equal(await page.locator('.list-head .muted').innerText(), '2 trouvés dans tous les comptes');
    await page.locator('.search .clear').click();
    await row('Alice 1').waitFor();
    assert.equal(await row('Bob 1').count(), 0);
  });

  it('moves a message by the menu and another by dragging it onto a folder', async () => {
    await row('Alice 1').click({ button: 'right' });
    await page.locator('.menu .menu-sub').hover();
    await page.locator('.submenu button', { hasText: 'Archives' }).click();
    await toast('Message déplacé vers « Archives »');
    assert.equal(await row('Alice 1').count(), 0);
    await until('the move on the server', async () => (await flags_of('alice', 'Subject: Alice 1'))[0]?.folder === 'Archives');

    await row('Alice 3').dragTo(folder_row('Alice', 'Archives'));
    await toast('Message déplacé vers « Archives »');
    await until('the dragged move on the server', async () => (await flags_of('alice', 'Subject: Alice 3'))[0]?.folder === 'Archives');
  });

  it('deletes to the trash at once, and for good in the trash only once confirmed', async () => {
    await row('Alice 2').click();
    await page.locator('.list').press('Delete');
    await toast('Message mis à la corbeille');
    await until('the message in the trash', async () => (await flags_of('alice', 'Subject: Alice 2'))[0]?.folder === 'Trash');

    await folder_row('Alice', 'Trash').click();
    await row('Vieux 1').click();
    const refused = page.waitForEvent('dialog').then((dialog) => {
      assert.match(dialog.message(), /^Supprimer définitivement ce message \?/);
      return dialog.dismiss();
    });
    await page.locator('.list').press('Delete');
    await refused;
    assert.equal(await row('Vieux 1').count(), 1);
    assert.equal((await flags_of('alice', 'Subject: Vieux 1')).length, 1);

    const accepted = page.waitForEvent('dialog').then((dialog) => dialog.accept());
    await page.locator('.list').press('Delete');
    await accepted;
    await toast('Supprimé définitivement');
    await until('the message gone from the server', async () => (await flags_of('alice', 'Subject: Vieux 1')).length === 0);
  });

  it('keeps the shown list when a slow folder answers after the user moved on', async () => {
    await expand('Bob');
    relay.hold();
    const bob_answer = page.waitForResponse(
      (response) =>
        new URL(response.url()).pathname === '/ipc/messages' && response.request().postData().includes(ids[1]),
      { timeout: LIMIT_MS },
    );
    await folder_row('Bob', 'INBOX').click();
    await page.locator('.progress').waitFor();
    await folder_row('Alice', 'INBOX').click();
    await row('Rapport trimestriel').waitFor();
    relay.release();
    await bob_answer;
    // A command sent after the slow answer returns after the page has handled that answer.
    await page.evaluate(() => window.__ovmail.invoke_command('accounts'));
    assert.equal(await row('Bob 1').count(), 0);
    assert.equal(await page.locator('.folder.active').getAttribute('title'), 'INBOX');
    assert.match(await page.locator('.list-pane').innerText(), /Alice/);
    // The late answer was kept for its own folder: going back shows it at once.
    await folder_row('Bob', 'INBOX').click();
    await row('Bob 2').waitFor();
  });

  it('shows the cached folders of a slow account, then its live folders', async () => {
    await expand('Bob');
    await folder_row('Bob', 'Trash').waitFor();
    // A folder made on the server behind the page's back: the list cached on disk lacks it.
    await page.evaluate((id) => window.__ovmail.invoke_command('folder_create', { account: id, name: 'Projets', parent: null }), ids[1]);
    relay.hold();
    const second = await session.open();
    try {
      const bob = second.locator('.account', { hasText: 'Bob' });
      await bob.locator('.folder[title="Trash"]').waitFor();
      assert.equal(await bob.locator('.muted', { hasText: 'Connexion…' }).count(), 0);
      assert.equal(await bob.locator('.folder[title="Projets"]').count(), 0);
      relay.release();
      await bob.locator('.folder[title="Projets"]').waitFor({ timeout: LIMIT_MS });
    } finally {
      relay.release();
      await second.close();
    }
  });

  it('reaches every row of a long folder: by scrolling, by the arrow keys and by Ctrl+A', async () => {
    // The folder's list holds its newest 150 messages: "Longue 200" down to "Longue 51".
    await expand('Alice');
    await folder_row('Alice', 'Longue').click();
    await row('Longue 200').waitFor();
    const list = page.locator('.list');
    await list.evaluate((element) => {
      element.scrollTop = element.scrollHeight;
    });
    await row('Longue 51').click();
    assert.equal(await page.locator('.reader-head h1').innerText(), 'Longue 51');
    // Forty rows up, past what was drawn at the bottom: the current row stays in view.
    for (let i = 0; i < 40; i++) await page.keyboard.press('ArrowUp');
    await page.locator('.reader-head h1', { hasText: 'Longue 91' }).waitFor();
    const shown = await list.boundingBox();
    const current = await page.locator('.list .row.current').boundingBox();
    assert.ok(current.y >= shown.y && current.y + current.height <= shown.y + shown.height + 1, JSON.stringify({ shown, current }));
    await page.keyboard.press('Control+a');
    await page.locator('.bulk', { hasText: '150 sélectionnés' }).waitFor();
    assert.ok((await page.locator('.list .row').count()) < 150);
    await folder_row('Bob', 'INBOX').click();
    await row('Bob 2').waitFor();
  });

  it('draws the light and the dark theme', async (t) => {
    await row('Bob 2').click();
    await page.locator('.reader-head h1').waitFor();
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'main-light', { keep: true })}`);
    await page.evaluate(() =>
      window.__ovmail.invoke_command('prefs_save', {
        prefs: { theme: 'dark', notifications: true, sound: false, closeToTray: false },
      }),
    );
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, { timeout: LIMIT_MS });
    const canvas = await page.locator('.sidebar').evaluate((element) => getComputedStyle(element).backgroundColor);
    assert.equal(canvas, 'rgb(21, 24, 29)');
    // The message stays black on white in the dark theme.
    const body = await page.frameLocator('.body-frame').locator('body').evaluate((element) => getComputedStyle(element).color);
    assert.equal(body, 'rgb(27, 29, 34)');
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'main-dark', { keep: true })}`);
    assert.deepEqual(session.page_errors, []);
  });
  it('opens a message window on a double click; deleting there closes it and updates the list', async () => {
    const opened = session.context.waitForEvent('page', { timeout: LIMIT_MS });
    await row('Bob 1').dblclick();
    const window = await opened;
    try {
      await window.locator('.message-window .reader-head h1', { hasText: 'Bob 1' }).waitFor();
      assert.equal(await window.locator('.tool', { hasText: 'Continuer le brouillon' }).count(), 0);
      await click_to_close(window, window.locator('.tool.danger'));
    } finally {
      if (!window.isClosed()) await window.close();
    }
    await until('the message in the trash', async () => (await flags_of('bob', 'Subject: Bob 1'))[0]?.folder === 'Trash');
    // The window told the others: the main window reloads and drops the row.
    await row('Bob 1').waitFor({ state: 'detached', timeout: LIMIT_MS });
  });
});
