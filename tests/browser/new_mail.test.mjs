// New mail as a user of the main window meets it, with another client delivering to a real
// Dovecot: the counts and the badge follow the server while the inbox is open, and a message
// a rule moves into the folder on screen appears in its list without a click.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { call, mail_account, start_session, until } from './harness.mjs';
import { append_message, start_mail_server, unseen_count } from './mail_server.mjs';

const LIMIT_MS = 30000;

const message = (from, subject) => `From: ${from}\nTo: alice@example.com\nSubject: ${subject}\nDate: ${new Date().toUTCString()}\n\nTexte\n`;

describe('new mail in the main window', () => {
  let server;
  let session;
  let page;
  const badges = [];
  const row = (text) => page.locator('.list .row', { hasText: text });
  const count_of = (path) =>
    page
      .locator(`.folder[title="${path}"]`)
      .locator('.count')
      .innerText({ timeout: 1000 })
      .catch(() => '0');

  before(async () => {
    server = await start_mail_server({ alice: ['Trash', 'Promos'] });
    await server.add_messages('alice', 'INBOX', '--count', '3', '--subject', 'Ancien');
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    page = await session.open();
    // The badge: what the page hands the back-end for the tray and the taskbar.
    page.on('request', (request) => {
      if (request.url().includes('/ipc/set_unread')) badges.push(JSON.parse(request.postData() ?? '{}').count);
    });
    await call(page, 'account_save', { account: mail_account('Alice', 'alice', server.port) });
    await page.reload();
    await row('Ancien 3').waitFor({ timeout: LIMIT_MS });
    await page.locator('.account-head').click();
    await page.locator('.folder[title="INBOX"].active').waitFor({ timeout: LIMIT_MS });
  });
  after(async () => {
    await session?.close();
    await server?.stop();
  });

  it('counts a message delivered while the inbox is open as the server does, in the list and the badge', async () => {
    await until('the INBOX counts its 3 messages', async () => (await count_of('INBOX')) === '3', LIMIT_MS);
    await append_message(server, 'alice', 'INBOX', message('Paul <paul@example.org>', 'Arrivé pendant la lecture'));
    await row('Arrivé pendant la lecture').waitFor({ timeout: LIMIT_MS });
    const on_server = String(await unseen_count(server, 'alice', 'INBOX'));
    assert.equal(on_server, '4');
    await until("the INBOX's count is the server's", async () => (await count_of('INBOX')) === on_server, LIMIT_MS);
    await until("the badge is the server's count", () => String(badges.at(-1)) === on_server, LIMIT_MS);
  });

  it('shows in the folder on screen a message a rule moved there, without a click', async () => {
    const rule = {
      id: 'promos',
      name: 'Promotions',
      enabled: true,
      accountId: '',
      scope: 'INBOX',
      matchAll: true,
      conditions: [{ kind: 'FROM', op: 'CONTAINS', value: 'promo@' }],
      action: 'MOVE',
      targetFolder: 'Promos',
    };
    await call(page, 'rules_save', { form: { rules: [rule], protectFlagged: false, protectWritten: false } });
    await page.locator('.folder[title="Promos"]').click();
    await page.locator('.list-title', { hasText: 'Promos' }).waitFor({ timeout: LIMIT_MS });
    await page.locator('.list .muted', { hasText: 'Aucun message dans ce dossier' }).waitFor({ timeout: LIMIT_MS });
    await append_message(server, 'alice', 'INBOX', message('Boutique <promo@shop.example>', "Soldes d'hiver"));
    await row("Soldes d'hiver").waitFor({ timeout: LIMIT_MS });
    const moved = await server.message_flags('alice', "Soldes d'hiver");
    assert.deepEqual(
      moved.map((found) => found.folder),
      ['Promos'],
    );
  });
});
