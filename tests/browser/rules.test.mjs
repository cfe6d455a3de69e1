// The rules tab in Chromium against the web host and a private Dovecot: a switch sends the whole
// list with one change; a rule added from the main window meanwhile survives the tab's next
// change; the main window's seed opens the editor; "Appliquer maintenant" and the log; both
// themes.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { call, mail_account, start_session, until } from './harness.mjs';
import { start_mail_server } from './mail_server.mjs';

const WAIT = { timeout: 30000 };

const rule = (id, name, value, action = 'DELETE', targetFolder = '') => ({
  id,
  name,
  enabled: true,
  accountId: '',
  scope: 'INBOX',
  matchAll: true,
  conditions: [{ kind: 'FROM', op: 'CONTAINS', value }],
  action,
  targetFolder,
});

describe('rules tab over the web host', () => {
  let server;
  let session;
  let main;
  let account;

  before(async () => {
    server = await start_mail_server({ me: ['Trash'] });
    // What "Appliquer maintenant" finds: two offers, an invoice, and a message no rule takes.
    await server.add_messages('me', 'INBOX', '--count', '2', '--subject', 'Promo', '--from', 'Boutique <promo@boutique.example>');
    await server.add_messages('me', 'INBOX', '--count', '1', '--subject', 'Facture', '--from', 'Compta <facture@fournisseur.example>');
    await server.add_messages('me', 'INBOX', '--count', '1', '--subject', 'Nouvelles');
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    main = await session.open();
    account = await call(main, 'account_save', {
      account: mail_account('Perso', 'me', server.port, { displayName: 'Moi', colorIndex: 0 }),
    });
    await call(main, 'rules_save', {
      form: {
        rules: [rule('r1', 'Factures', 'facture', 'MOVE', 'Factures'), rule('r2', '', 'promo')],
        protectFlagged: true,
        protectWritten: false,
      },
    });
  });
  after(async () => {
    await session?.close();
    await server?.stop();
  });

  it('keeps a rule added from the main window when a switch is saved', async (t) => {
    const settings = await session.open('&settings=1&window=settings&tab=rules');
    await settings.locator('.rule-row').nth(1).waitFor(WAIT);
    assert.deepEqual(await settings.locator('.rule-text b').allTextContents(), ['Factures', "l'expéditeur contient « promo »"]);
    assert.equal(
      await settings.locator('.rule-text .small').first().textContent(),
      "Boîte de réception · si l'expéditeur contient « facture » → déplacer dans le dossier « Factures »",
    );
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'settings-rules-light', { keep: true })}`);

    // The main window blocks a sender: its rule is stored, and the tab shows it.
    await call(main, 'block_sender', { account, address: 'spam@example.net', domain: false });
    await settings.locator('.rule-row').nth(2).waitFor(WAIT);

    await settings.locator('.rule-row').first().locator('input[type=checkbox]').click();
    await until('the switch stored', async () => (await call(main, 'settings_get')).rules[0].enabled === false);
    const stored = (await call(main, 'settings_get')).rules;
    assert.deepEqual(
      stored.map((r) => [r.id, r.enabled]),
      [
        ['r1', false],
        ['r2', true],
        [stored[2].id, true],
      ],
    );
    assert.equal(stored[2].conditions[0].value, 'spam@example.net');
    await settings.locator('.rule-row.off').waitFor(WAIT);
    await settings.close();
  });

  it('opens the seed of the main window in the editor', async (t) => {
    await main.evaluate(() =>
      window.localStorage.setItem(
        'ovmail2.newRule',
        JSON.stringify({ accountId: '', name: 'Messages de Jean', conditions: [{ kind: 'FROM', op: 'EQUALS', value: 'jean@x.fr' }] }),
      ),
    );
    const settings = await session.open('&settings=1&window=settings&tab=rules');
    await settings.locator('.form h2', { hasText: 'Nouvelle règle' }).waitFor(WAIT);
    assert.equal(await settings.locator('.cond input').inputValue(), 'jean@x.fr');
    assert.equal(await settings.getByRole('button', { name: 'Supprimer la règle' }).count(), 0);
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'settings-rule-editor-light', { keep: true })}`);
    await settings.locator('.grid > label', { hasText: /^Dossier$/ }).locator('xpath=following-sibling::*[1]').fill('Jean');
    await settings.getByRole('button', { name: 'Enregistrer' }).click();
    await settings.locator('.rule-text b', { hasText: 'Messages de Jean' }).waitFor(WAIT);
    assert.equal(await main.evaluate(() => window.localStorage.getItem('ovmail2.newRule')), null);
    await settings.close();
  });

  it('applies the rules now, shows the log, in the dark theme too', async (t) => {
    // The rules of this test alone, whatever the others left.
    await call(main, 'rules_save', {
      form: {
        rules: [rule('r1', 'Factures', 'facture', 'MOVE', 'Factures'), rule('r2', '', 'promo')],
        protectFlagged: true,
        protectWritten: false,
      },
    });
    await call(main, 'prefs_save', { prefs: { theme: 'dark', notifications: true, sound: true, closeToTray: true } });
    const settings = await session.open('&settings=1&window=settings&tab=rules');
    await settings.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, WAIT);
    // The web host answers the confirmation as cancelled: nothing is run from the button there.
    assert.equal(await call(settings, 'rules_apply_now'), '3 message(s) triés. Détail dans le journal.');
    const where = async (subject) => (await server.message_flags('me', `Subject: ${subject}`)).map((m) => m.folder);
    assert.deepEqual(await where('Promo 1'), ['Trash']);
    assert.deepEqual(await where('Promo 2'), ['Trash']);
    assert.deepEqual(await where('Facture 1'), ['Factures']);
    assert.deepEqual(await where('Nouvelles 1'), ['INBOX']);

    await settings.getByRole('button', { name: 'Journal' }).click();
    await settings.locator('h2', { hasText: 'Journal du tri automatique' }).waitFor(WAIT);
    // The newest lines first, one per rule that acted, each after its date and time.
    const lines = await settings.locator('.log > div').allInnerTexts();
    const dated = /^\d\d\/\d\d\/\d{4} \d\d:\d\d\s+(« .*)$/;
    for (const line of lines.slice(0, 2)) assert.match(line, dated);
    assert.deepEqual(lines.slice(0, 2).map((line) => dated.exec(line)[1]).sort(), [
      '« Factures » · Perso · 1 message(s) : déplacé « Factures » · Facture 1',
      '« règle sans nom » · Perso · 2 message(s) : mis à la corbeille · Promo 2 | Promo 1',
    ]);
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'settings-rules-log-dark', { keep: true })}`);
    await settings.getByRole('button', { name: 'Retour' }).click();
    await settings.locator('.rule-row').first().waitFor(WAIT);
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'settings-rules-dark', { keep: true })}`);
    assert.deepEqual(session.page_errors, []);
    await settings.close();
  });
});
