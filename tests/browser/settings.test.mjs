// The settings window in Chromium against the web host, a private Dovecot and the test SMTP
// server: a first account tested, stored and shown by the main window; accounts ordered and
// removed; a hostile signature; quick preference changes; the window in both themes.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { call, hear_event, start_session, until } from './harness.mjs';
import { start_mail_server, start_smtp } from './mail_server.mjs';

const WAIT = { timeout: 30000 };

// The control beside a label of the editor's grid.
const field = (page, label) =>
  page
    .locator('.grid > label')
    .filter({ hasText: new RegExp(`^${label}$`) })
    .locator('xpath=following-sibling::*[1]');


describe('settings window over the web host', () => {
  let server;
  let smtp;
  let session;
  let main;
  let settings;

  before(async () => {
    server = await start_mail_server({ me: ['Clients'], other: [] });
    smtp = await start_smtp({ cert: server.cert, key: server.key, user: 'me', password: 'secret' });
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    main = await session.open();
    await main.evaluate(() => {
      window.sidebar_accounts = () =>
        [...document.querySelectorAll('.sidebar .account-name')].map((name) => name.textContent).join();
    });
    // The window opened by the back-end comes as an event: wait until the page hears events.
    await hear_event(main, 'mail-sent', 'ready');
  });
  after(async () => {
    await session?.close();
    await smtp?.stop();
    await server?.stop();
  });

  async function fill_account(page, { email, name, user, password }) {
    await field(page, 'Adresse email').fill(email);
    await field(page, 'Mot de passe').fill(password);
    await field(page, 'Nom du compte').fill(name);
    await field(page, 'Identifiant').fill(user);
    const imap = page.locator('.inline').nth(0);
    await imap.locator('.host').fill('127.0.0.1');
    await imap.locator('.port').fill(String(server.port));
    const sending = page.locator('.inline').nth(1);
    await sending.locator('.host').fill('127.0.0.1');
    await sending.locator('.port').fill(String(smtp.port));
  }

  it('opens on a new account when there is none, tests it and stores it', async (t) => {
    // What the main window asks for when it finds no account; asked again, the one window stays.
    await call(main, 'open_settings', { tab: 'accounts' });
    const settings_page = () => session.context.pages().find((page) => page.url().includes('settings=1'));
    await until('the settings window', () => settings_page());
    settings = settings_page();
    await settings.locator('.settings .form').waitFor(WAIT);
    assert.equal(await settings.locator('.form .sec-head h2').innerText(), 'Nouveau compte');
    assert.equal(await settings.locator('.settings-nav button.on').innerText(), 'Comptes');
    assert.equal(await settings.locator('.form .actions .danger').count(), 0);

    // A wrong password: the test says which server refused.
    await fill_account(settings, { email: 'me@example.org', name: 'Perso', user: 'me', password: 'wrong' });
    await settings.getByRole('button', { name: 'Tester la connexion' }).click();
    const refused = await settings.locator('.form > .error').innerText(WAIT);
    assert.match(refused, /^Réception \(IMAP\) : .*identification refusée/);
    await field(settings, 'Mot de passe').fill('secret');
    await settings.getByRole('button', { name: 'Tester la connexion' }).click();
    assert.equal(await settings.locator('.form > .ok').innerText(WAIT), 'Réception et envoi : connexion réussie.');
    // Nothing was saved by the tests.
    assert.deepEqual(await call(main, 'accounts'), []);
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'settings-account-light', { keep: true })}`);
    await settings.getByRole('button', { name: 'Enregistrer' }).click();
    await settings.locator('.acc-row').first().waitFor(WAIT);
    assert.deepEqual(await settings.locator('.acc-text b').allInnerTexts(), ['Perso']);

    // The main window hears the change: its sidebar shows the account, and its folders.
    await main.waitForFunction(() => sidebar_accounts() === 'Perso', null, WAIT);
    await main.locator('.sidebar .account-head').click();
    await main.waitForFunction(
      () =>
        [...document.querySelectorAll('.sidebar .account .folder-name')].map((name) => name.textContent).join() ===
        'Boîte de réception,Clients',
      null,
      WAIT,
    );
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'settings-list-light', { keep: true })}`);
  });

  it('changes the order of two accounts', async () => {
    await settings.getByRole('button', { name: '+ Ajouter un compte' }).click();
    await fill_account(settings, { email: 'other@example.org', name: 'Pro', user: 'other', password: 'secret' });
    await settings.getByRole('button', { name: 'Enregistrer' }).click();
    await settings.locator('.acc-row').nth(1).waitFor(WAIT);
    assert.deepEqual(await settings.locator('.acc-text b').allInnerTexts(), ['Perso', 'Pro']);

    await settings.locator('.acc-row').nth(1).getByTitle('Monter').click();
    await settings.waitForFunction(
      () => [...document.querySelectorAll('.acc-text b')].map((b) => b.textContent).join() === 'Pro,Perso',
      null,
      WAIT,
    );
    // The main window's sidebar follows.
    await main.waitForFunction(() => sidebar_accounts() === 'Pro,Perso', null, WAIT);
  });

  it('runs no script of a signature', async (t) => {
    await settings.evaluate(() => {
      window.__messages = [];
      addEventListener('message', (event) => window.__messages.push(String(event.data)));
    });
    const blocked = settings.waitForEvent('console', {
      predicate: (message) =>
        /Blocked script execution in 'about:srcdoc'|Refused to execute inline event handler/.test(message.text()),
      ...WAIT,
    });
    await settings.locator('.acc-row').first().getByRole('button', { name: 'Modifier' }).click();
    // An event handler, and the page itself in a frame: with the page's origin it would run
    // the whole page, bridge included.
    await field(settings, 'Signature').fill(
      `<p>Pro</p><img src=x onerror="top.postMessage('ran', '*'); ` +
        `top.__ovmail.invoke_command('open_settings', {tab: 'general'})">` +
        `<iframe src="/?token=${session.host.token}&ovmail-test=1&window=signature"></iframe>`,
    );
    await settings.locator('.sig-preview').waitFor(WAIT);
    // The image failed and its handler was refused by the browser, not merely slow.
    await blocked;
    const frame = settings.frames().find((candidate) => candidate.url() === 'about:srcdoc');
    assert.ok(frame, 'the preview frame');
    assert.equal(await frame.locator('p').innerText(), 'Pro');
    let nested;
    await until('the nested page', () => (nested = frame.childFrames()[0]) && nested.url().includes('window=signature'));
    await nested.waitForLoadState('load', WAIT);
    // Module scripts have run by the load event: the page's own sets its command layer there.
    assert.equal(await nested.evaluate(() => typeof window.__ovmail), 'undefined');
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'settings-signature-light', { keep: true })}`);
    assert.deepEqual(await settings.evaluate(() => window.__messages), []);
    assert.equal(await settings.locator('.settings-nav button.on').innerText(), 'Comptes');
    await settings.getByRole('button', { name: 'Retour' }).click();
  });

  it('asks before removing an account', async () => {
    const answers = [];
    const answer = (accept) => (dialog) => {
      answers.push(dialog.message());
      return accept ? dialog.accept() : dialog.dismiss();
    };
    await settings.locator('.acc-row').nth(1).getByRole('button', { name: 'Modifier' }).click();
    settings.once('dialog', answer(false));
    await settings.getByRole('button', { name: 'Retirer le compte' }).click();
    await until('the confirmation', () => answers.length > 0);
    assert.equal(answers.length, 1);
    assert.equal(answers[0], 'Retirer le compte « Perso » de ORVELO Mail ?\n\nLes messages restent sur le serveur.');
    assert.equal(await settings.locator('.form').count(), 1);
    assert.equal((await call(main, 'accounts')).length, 2);

    settings.once('dialog', answer(true));
    await settings.getByRole('button', { name: 'Retirer le compte' }).click();
    await settings.locator('.form').waitFor({ state: 'detached', ...WAIT });
    // The list is read again after the editor closed.
    await settings.waitForFunction(
      () => [...document.querySelectorAll('.acc-text b')].map((b) => b.textContent).join() === 'Pro',
      null,
      WAIT,
    );
    assert.deepEqual(
      (await call(main, 'accounts')).map((account) => account.name),
      ['Pro'],
    );
  });

  it('keeps both of two quick changes of the general tab', async (t) => {
    await settings.getByRole('button', { name: 'Général et apparence' }).click();
    const box = (label) => settings.locator('.check.big', { hasText: label }).locator('input');
    await box('Prévenir').waitFor(WAIT);
    assert.equal(await box('Prévenir').isChecked(), true);
    assert.equal(await box('Garder ORVELO Mail').isChecked(), true);
    // Both clicks before the first save could answer.
    await settings.evaluate(() => {
      const input = (text) =>
        [...document.querySelectorAll('.check.big')].find((label) => label.textContent.includes(text)).querySelector('input');
      input('Prévenir').click();
      input('Garder ORVELO Mail').click();
    });
    await until('both changes stored', async () => {
      const view = await call(main, 'settings_get');
      return view.notifications === false && view.closeToTray === false;
    });
    const stored = JSON.parse(await readFile(join(session.home, '.ovmail', 'ovmail2', 'settings.json'), 'utf8'));
    assert.deepEqual([stored.notifications, stored.closeToTray], [false, false]);
    assert.equal(await box('Avec le son').isDisabled(), true);

    await settings.locator('.theme-card.dark').click();
    await settings.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, WAIT);
    await main.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, WAIT);
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'settings-general-dark', { keep: true })}`);
    await settings.getByRole('button', { name: 'Comptes' }).click();
    await settings.locator('.acc-row').first().getByRole('button', { name: 'Modifier' }).click();
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'settings-account-dark', { keep: true })}`);
    assert.deepEqual(session.page_errors, []);
  });
});
