// The backup tab in Chromium against the web host and a private Dovecot: a backup followed line
// by line and interrupted, a whole one, restores matched to accounts (again without duplicates),
// damaged backups, one that saved nothing, and failing runs, in both themes at the settings
// window's minimum size.
import assert from 'node:assert/strict';
import { cp, mkdir, readFile, readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { WAIT_MS, answer_dialog, call, hear_event, mail_account, screenshot_themes, start_session, until } from './harness.mjs';
import { start_mail_server, start_relay } from './mail_server.mjs';

const WAIT = { timeout: WAIT_MS };
const SETTINGS_MIN = { width: 760, height: 520 };
const INBOX_COUNT = 60;
const MEETINGS = 'R&AOk-unions';
const MEETINGS_COUNT = 12;

// A message of about 40 KB with lines that an mbox must quote.
function message(n, subject) {
  const filler = 'Ligne de remplissage du corps, assez longue pour peser. '.repeat(12);
  const body = [
    'Bonjour,',
    'From the start of this line, mbox readers would see a new message.',
    '>From here on it is quoted already.',
    ...Array.from({ length: 60 }, () => filler),
  ].join('\r\n');
  return [
    'From: Alice Martin <alice@example.org>',
    'To: me@example.com',
    `Subject: ${subject} ${n}`,
    `Message-ID: <sauvegarde-${subject.replace(/\W/g, '')}-${n}@example.org>`,
    'Date: Mon, 14 Dec 2026 09:30:00 +0100',
    'MIME-Version: 1.0',
    'Content-Type: text/plain; charset=utf-8',
    'Content-Transfer-Encoding: 8bit',
    '',
    body,
    '',
  ].join('\r\n');
}

async function write_messages(dir, subject, count) {
  await mkdir(dir, { recursive: true });
  const files = [];
  for (let n = 1; n <= count; n++) {
    const file = join(dir, `${subject.replace(/\W/g, '')}-${n}.eml`);
    await writeFile(file, message(n, subject));
    files.push(file);
  }
  return files;
}

describe('backup tab over the web host', () => {
  let server;
  let relay;
  let relay_copie;
  let session;
  let main;
  let settings;
  const ids = {};
  let picked = null;
  let backups;
  let backup_folder;

  const button = (text) => settings.getByRole('button', { name: text, exact: true });
  const account_box = (label) => settings.locator('.check.big', { hasText: label }).locator('input');
  const line = (name) => settings.locator('.progress-list li', { has: settings.locator('b', { hasText: name }) });
  const line_text = (name) => line(name).locator('.pl-head .small');
  // A line's small text and its bar's width, read together.
  const text_and_width = (name) =>
    line(name).evaluate((item) => [item.querySelector('.pl-head .small').textContent, item.querySelector('.bar > div').style.width]);
  const restore_row = (name) => settings.locator('.restore-row', { has: settings.locator('.host', { hasText: name }) });
  const both_themes = (t, name) => screenshot_themes(session, settings, t, name);
  // Runs `act` and waits for the next final event of the account's run, then for its line to
  // show it with the tab idle again; answers the line's text. The bar is full, unless the run
  // was interrupted: it then stays where the last progress put it.
  const run_to_end = async (name, id, act) => {
    const finals = () => settings.evaluate((account) => window.__finals.filter((event) => event.account === account), id);
    const before = (await finals()).length;
    await act();
    const [last] = (await until(`the end of ${name}'s run`, async () => {
      const now = await finals();
      return now.length > before && now.slice(-1);
    }));
    await until(`the line of ${name} showing its end`, async () =>
      (await line_text(name).innerText()) === last.finished && !(await button('Interrompre').isVisible()),
    );
    const width = await line(name).locator('.bar > div').evaluate((bar) => bar.style.width);
    if (last.finished.startsWith('Interrompue : ')) {
      const before = await settings.evaluate((account) => window.__progress[account], id);
      assert.equal(width, `${Math.round((before.done / before.total) * 100)}%`);
    } else {
      assert.equal(width, '100%');
    }
    return last.finished;
  };
  const choose_backups = async (folder) => {
    picked = folder;
    await button('Restaurer une sauvegarde…').click();
  };
  const restore = async () => {
    const question = answer_dialog(settings);
    await button('Restaurer').click();
    return question;
  };
  const count_in = async (account, folder, seen = null) => {
    const rows = await call(main, 'messages', { account, folder });
    return seen === null ? rows.length : rows.filter((row) => row.seen === seen).length;
  };

  before(async () => {
    server = await start_mail_server({ me: [MEETINGS], copie: [], panne: [] });
    const eml = join(server.dir, 'eml');
    const inbox = await write_messages(join(eml, 'inbox'), 'Réunion', INBOX_COUNT);
    await server.add_messages('me', 'INBOX', '--eml', ...inbox.slice(0, 20), '--flags', 'S');
    await server.add_messages('me', 'INBOX', '--eml', ...inbox.slice(20));
    await server.add_messages('me', MEETINGS, '--eml', ...(await write_messages(join(eml, 'meetings'), 'Compte rendu', MEETINGS_COUNT)));
    relay = await start_relay(server.port);
    relay_copie = await start_relay(server.port);
    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    main = await session.open();
    for (const [key, cfg] of [
      ['me', mail_account('Moi', 'me', relay.port)],
      ['copie', mail_account('Copie', 'copie', relay_copie.port, { colorIndex: 2 })],
      ['panne', mail_account('Panne', 'panne', server.port, { password: 'mauvais', colorIndex: 3 })],
    ]) {
      ids[key] = await call(main, 'account_save', { account: cfg });
    }
    // A rule that the backups carry, and that no mail matches.
    await call(main, 'rules_save', {
      form: {
        rules: [
          {
            id: 'rapports',
            name: 'Rapports',
            enabled: true,
            accountId: '',
            scope: 'INBOX',
            matchAll: true,
            conditions: [{ kind: 'FROM', op: 'CONTAINS', value: 'rapports@nulle-part.example' }],
            action: 'MOVE',
            targetFolder: 'Rapports',
          },
        ],
        protectFlagged: false,
        protectWritten: false,
      },
    });
    backups = join(session.home, 'Sauvegardes');
    settings = await session.open('&settings=1&tab=backup');
    await settings.setViewportSize(SETTINGS_MIN);
    // The page's native folder dialog: the web host has none, so the test answers for the user.
    await settings.route((url) => url.pathname === '/ipc/pick_folder', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(picked) }),
    );
    await settings.locator('.form.backup').waitFor(WAIT);
    await hear_event(settings, 'mail-sent', 'ready');
    await settings.evaluate(() => {
      window.__finals = [];
      window.__progress = {};
      window.__ovmail.listen_event('backup-progress', (event) => {
        if (event.finished !== null) window.__finals.push(event);
        else window.__progress[event.account] = event;
      });
    });
  });
  after(async () => {
    await session?.close();
    await relay?.stop();
    await relay_copie?.stop();
    await server?.stop();
  });

  it('shows the progress of a backup line by line, and ends on "Interrompre"', async (t) => {
    const total = INBOX_COUNT + MEETINGS_COUNT;
    assert.deepEqual(await settings.locator('.check.big').allInnerTexts(), ['Moi', 'Copie', 'Panne']);
    await account_box('Copie').uncheck();
    await account_box('Panne').uncheck();
    const dest = settings.locator('.inline .host');
    assert.match(await dest.inputValue(), /ORVELO-Mail-Sauvegardes$/);
    await dest.fill('   ');
    assert.equal(await button('Sauvegarder maintenant').isDisabled(), true);
    await dest.fill(backups);

    relay.slow(80);
    const finished = await run_to_end('Moi', ids.me, async () => {
      await button('Sauvegarder maintenant').click();
      await button('Interrompre').waitFor(WAIT);
      assert.equal(await account_box('Moi').isDisabled(), true);
      assert.equal(await button('Sauvegarder maintenant').isDisabled(), true);
      assert.deepEqual(await settings.locator('.progress-list li b').allInnerTexts(), ['Moi']);
      // Part of the inbox written: the line counts it against the whole mailbox.
      const partway = new RegExp(`^INBOX · (\\d+) / ${total}$`);
      const [text, width] = await until('a line part of the way', async () => {
        const shown = await text_and_width('Moi');
        return partway.test(shown[0]) && shown;
      });
      // Stands still while the screenshots are taken, however slow the machine.
      relay.freeze();
      const done = Number(partway.exec(text)[1]);
      assert.ok(done > 0 && done < total, text);
      assert.equal(width, `${Math.round((done / total) * 100)}%`);
      await line('Moi').scrollIntoViewIfNeeded();
      await both_themes(t, 'backup-progress');
      // The stop reaches the host before the rest of the mail may flow.
      const stopped = settings.waitForResponse((response) => new URL(response.url()).pathname === '/ipc/backup_cancel');
      await button('Interrompre').click();
      await stopped;
      relay.slow(0);
      relay.thaw();
    });
    // It counts what it saved: the messages and folders of its files, not the whole mailbox; it
    // names the folder it cut short, and the other one when the server lists it after the inbox.
    const [, saved, folders, not_reached] =
      /^Interrompue : (\d+) message\(s\) dans (\d+) dossier\(s\) ; « INBOX » incomplet( ; 1 dossier\(s\) non sauvegardé\(s\) : « Réunions »)?$/.exec(
        finished,
      ) ?? [];
    assert.ok(Number(saved) < total, finished);
    const written = join(backups, (await readdir(backups))[0], 'me@example.com');
    const files = (await readdir(written)).filter((name) => name.endsWith('.mbox'));
    let separators = 0;
    for (const file of files) separators += ((await readFile(join(written, file), 'latin1')).match(/^From /gm) ?? []).length;
    assert.deepEqual([separators, files.length], [Number(saved), Number(folders)], finished);
    assert.equal(not_reached !== undefined, !files.includes('R%26AOk-unions.mbox'), finished);
    assert.equal(await line('Moi').locator('.bar > div.bad').count(), 0);
    await both_themes(t, 'backup-interrupted');
    assert.equal(await account_box('Moi').isDisabled(), false);
    await button('Ouvrir le dossier').waitFor(WAIT);
    // The part of the inbox it kept is named when that backup is chosen for a restore, and so is
    // the folder it did not reach, by the name the user knows.
    await choose_backups(join(backups, (await readdir(backups))[0]));
    await settings.locator('.restore-incomplete').waitFor(WAIT);
    assert.equal(
      await settings.locator('.restore-incomplete').innerText(),
      `Sauvegarde incomplète : « INBOX »${not_reached === undefined ? '' : ', « Réunions »'}`,
    );
    await settings.locator('.restore-incomplete').scrollIntoViewIfNeeded();
    await both_themes(t, 'backup-incomplete');
  });

  it('backs up a whole mailbox and restores it onto the account its folder matches, once', async (t) => {
    // Only Moi, into the test's root, whatever an earlier case left chosen.
    for (const [label, chosen] of [['Moi', true], ['Copie', false], ['Panne', false]]) {
      await account_box(label).setChecked(chosen);
    }
    await settings.locator('input.host').fill(backups);
    let answered;
    assert.equal(
      await run_to_end('Moi', ids.me, async () => {
        answered = settings.waitForResponse((response) => new URL(response.url()).pathname === '/ipc/backup_start', WAIT);
        await button('Sauvegarder maintenant').click();
      }),
      `${INBOX_COUNT + MEETINGS_COUNT} message(s) dans 2 dossier(s)`,
    );
    // The dated folder this backup answered, under the root.
    backup_folder = await (await answered).json();
    assert.equal(join(backup_folder, '..'), backups);
    assert.match(backup_folder, /\/ORVELO-Mail-\d{4}-\d\d-\d\d_\d\dh\d\d$/);
    const mine = join(backup_folder, 'me@example.com');
    assert.deepEqual((await readdir(mine)).filter((name) => name.endsWith('.mbox')).sort(), [
      'INBOX.mbox',
      'R%26AOk-unions.mbox',
    ]);
    // The same files under a name in other letter cases, and under a name of no account.
    await cp(mine, join(backup_folder, 'Copie@Example.com'), { recursive: true });
    await cp(mine, join(backup_folder, 'inconnu@example.com'), { recursive: true });

    await choose_backups(backup_folder);
    await settings.locator('.restore-row').nth(2).waitFor(WAIT);
    assert.equal(await restore_row('me@example.com').locator('.host').innerText(), 'me@example.com (2 dossiers)');
    const chosen = async (name) => restore_row(name).locator('select').inputValue();
    assert.equal(await chosen('me@example.com'), ids.me);
    assert.equal(await chosen('Copie@Example.com'), ids.copie);
    assert.equal(await chosen('inconnu@example.com'), '');
    assert.deepEqual(await restore_row('inconnu@example.com').locator('option').allInnerTexts(), [
      'Ne pas restaurer',
      'Moi',
      'Copie',
      'Panne',
    ]);
    await restore_row('me@example.com').locator('select').selectOption('');
    await settings.locator('.restore-row').first().scrollIntoViewIfNeeded();
    await both_themes(t, 'backup-restore-choice');

    let asked;
    relay_copie.slow(80);
    assert.equal(
      await run_to_end('Copie', ids.copie, async () => {
        asked = await restore();
        // A restore counts what it did but not what is left: the bar waits at its start.
        const [text, width] = await until('a restore part of the way', async () => {
          const shown = await text_and_width('Copie');
          return /^INBOX · \d+$/.test(shown[0]) && shown;
        });
        relay_copie.freeze();
        assert.equal(width, '8%', text);
        await line('Copie').scrollIntoViewIfNeeded();
        await both_themes(t, 'backup-restore-progress');
        relay_copie.slow(0);
        relay_copie.thaw();
      }),
      `${INBOX_COUNT + MEETINGS_COUNT} message(s) restauré(s), 0 déjà présent(s)`,
    );
    assert.equal(
      asked,
      'Restaurer 1 compte(s) sur le serveur ?\n\nLes dossiers manquants sont recréés ; les messages déjà présents ne sont pas dupliqués.',
    );
    // One line, for the account restored onto.
    assert.deepEqual(await settings.locator('.progress-list li b').allInnerTexts(), ['Copie']);
    assert.equal(await count_in(ids.copie, 'INBOX'), INBOX_COUNT);
    assert.equal(await count_in(ids.copie, 'INBOX', true), 20);
    assert.equal(await count_in(ids.copie, MEETINGS), MEETINGS_COUNT);

    // Again: everything is there already.
    await restore_row('Copie@Example.com').waitFor(WAIT);
    assert.equal(
      await run_to_end('Copie', ids.copie, restore),
      `0 message(s) restauré(s), ${INBOX_COUNT + MEETINGS_COUNT} déjà présent(s)`,
    );
    assert.equal(await count_in(ids.copie, 'INBOX'), INBOX_COUNT);
  });

  it('shows the rules that a restore brings back in the rules tab opened after it', async (t) => {
    const tab = (label) => settings.locator('.settings-nav button', { hasText: label });
    // The backup's rule, gone from the settings since, and seen gone in the rules tab.
    await call(main, 'rules_save', { form: { rules: [], protectFlagged: false, protectWritten: false } });
    await tab('Règles de tri').click();
    await settings.getByText('Aucune règle.').waitFor(WAIT);
    await tab('Sauvegarde').click();
    await choose_backups(backup_folder);
    await restore_row('me@example.com').waitFor(WAIT);
    await restore_row('me@example.com').locator('select').selectOption(ids.copie);
    await restore_row('Copie@Example.com').locator('select').selectOption('');
    await settings.evaluate(() => {
      window.__rules_changed = false;
      window.__ovmail.listen_event('settings-changed', (section) => {
        if (section === 'rules') window.__rules_changed = true;
      });
    });
    assert.equal(
      await run_to_end('Copie', ids.copie, restore),
      `0 message(s) restauré(s), ${INBOX_COUNT + MEETINGS_COUNT} déjà présent(s)`,
    );
    await until('the restored rules announced', () => settings.evaluate(() => window.__rules_changed));
    await tab('Règles de tri').click();
    await settings.locator('.rule-text b', { hasText: 'Rapports' }).waitFor(WAIT);
    assert.equal(await settings.getByText('Aucune règle.').count(), 0);
    await both_themes(t, 'backup-rules-restored');
    // The tab drawn again, as the tests before left it: only Moi chosen.
    await tab('Sauvegarde').click();
    await account_box('Copie').uncheck();
    await account_box('Panne').uncheck();
  });

  it('restores what a damaged backup holds and says what it left', async (t) => {
    const damaged = join(session.home, 'abimee', 'copie@example.com');
    await mkdir(damaged, { recursive: true });
    // As a backup writes them: LF line ends, "From " lines of bodies quoted.
    const mbox_form = (text) => text.replaceAll('\r\n', '\n').replace(/^(>*From )/gm, '>$1');
    const good = mbox_form(message(1, 'Rescapé'));
    const cut = mbox_form(message(2, 'Coupé')).slice(0, 600);
    await writeFile(join(damaged, 'INBOX.mbox'), `From x Mon Dec 14 09:30:00 2026\n${good}\nFrom x Mon Dec 14 09:31:00 2026\n${cut}`);
    await writeFile(join(damaged, 'Brouillons.mbox'), Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919) % 251)));
    await writeFile(join(damaged, 'Vide.mbox'), '');
    // A folder the backup did not save, listed as the server spells it.
    await writeFile(join(damaged, 'incomplets.properties'), '#ORVELO Mail - fichier incomplet -> dossier IMAP\nR%26AOk-unions.mbox=R&AOk-unions\n');

    await choose_backups(join(session.home, 'abimee'));
    await restore_row('copie@example.com').waitFor(WAIT);
    assert.equal(await restore_row('copie@example.com').locator('select').inputValue(), ids.copie);
    assert.equal(await settings.locator('.restore-incomplete').innerText(), 'Sauvegarde incomplète : « Réunions »');
    // The last message, cut short without a line end, goes back as it stands; an empty file is
    // an empty folder, not a fault.
    assert.equal(
      await run_to_end('Copie', ids.copie, restore),
      '2 message(s) restauré(s), 0 déjà présent(s) ; sauvegarde incomplète : « Réunions » ; Brouillons.mbox : aucun message lisible',
    );
    assert.equal(await count_in(ids.copie, 'INBOX'), INBOX_COUNT + 2);
    await line('Copie').scrollIntoViewIfNeeded();
    t.diagnostic(`screenshot: ${await session.screenshot(settings, 'backup-damaged-light', { keep: true })}`);
  });

  it('lists a backup that saved nothing, with the folders it did not save', async (t) => {
    const vain = join(session.home, 'vaine', 'copie@example.com');
    await mkdir(vain, { recursive: true });
    // Stopped before its first folder was whole: the folders it meant to save, no mbox file.
    await writeFile(
      join(vain, 'incomplets.properties'),
      '#ORVELO Mail - fichier incomplet -> dossier IMAP\nINBOX.mbox=INBOX\nR%26AOk-unions.mbox=R&AOk-unions\n',
    );
    const inbox = await count_in(ids.copie, 'INBOX');

    await choose_backups(join(session.home, 'vaine'));
    // In place of the rows of the backup chosen before.
    await settings.locator('.restore-row .host', { hasText: 'copie@example.com (0 dossiers)' }).waitFor(WAIT);
    assert.equal(await settings.locator('.restore-row').count(), 1);
    assert.equal(await settings.locator('.restore-incomplete').innerText(), 'Sauvegarde incomplète : « INBOX », « Réunions »');
    assert.equal(await settings.getByText('Aucune sauvegarde de compte dans ce dossier').count(), 0);
    await settings.locator('.restore-incomplete').scrollIntoViewIfNeeded();
    await both_themes(t, 'backup-saved-nothing');
    // Nothing to restore, and the summary says what the backup left out.
    assert.equal(
      await run_to_end('Copie', ids.copie, restore),
      '0 message(s) restauré(s), 0 déjà présent(s) ; sauvegarde incomplète : « INBOX », « Réunions »',
    );
    assert.equal(await count_in(ids.copie, 'INBOX'), inbox);
  });

  it('says why a backup or a restore fails, and when a folder holds no backup', async (t) => {
    const cases = [
      {
        name: 'a folder without backups',
        // The root of the dated backups rather than one of them.
        act: () => choose_backups(backups),
        error: 'Aucune sauvegarde de compte dans ce dossier (fichiers .mbox).',
      },
      {
        name: 'a destination that cannot be made',
        act: async () => {
          await writeFile(join(session.home, 'fichier'), 'pas un dossier');
          await settings.locator('.inline .host').fill(join(session.home, 'fichier', 'dessous'));
          await button('Sauvegarder maintenant').click();
        },
        error: /^Impossible de créer .*fichier\/dessous\/ORVELO-Mail-.* : Not a directory$/,
      },
    ];
    for (const c of cases) {
      await c.act();
      const shown = await settings.locator('.form > p.error').innerText(WAIT);
      if (typeof c.error === 'string') assert.equal(shown, c.error, c.name);
      else assert.match(shown, c.error, c.name);
    }
    assert.equal(await button('Interrompre').count(), 0);

    // A run that fails: its line says why, in the error style, its bar full and red.
    await settings.locator('.inline .host').fill(backups);
    await account_box('Moi').uncheck();
    await account_box('Panne').check();
    const backup_failure = await run_to_end('Panne', ids.panne, () => button('Sauvegarder maintenant').click());
    assert.match(backup_failure, /Panne/);
    assert.equal(await line_text('Panne').getAttribute('class'), 'small error');
    assert.equal(await line('Panne').locator('.bar > div.bad').count(), 1);

    // The right folder after a wrong one: its backups, and no word of the wrong one.
    await choose_backups(backups);
    await settings.locator('.form > p.error', { hasText: 'Aucune sauvegarde' }).waitFor(WAIT);
    await choose_backups(backup_folder);
    await restore_row('me@example.com').waitFor(WAIT);
    assert.equal(await settings.locator('.form > p.error').count(), 0);
    await restore_row('me@example.com').locator('select').selectOption(ids.panne);
    await restore_row('Copie@Example.com').locator('select').selectOption('');
    assert.equal(await run_to_end('Panne', ids.panne, restore), backup_failure);
    assert.equal(await line('Panne').locator('.bar > div.bad').count(), 1);
    await line('Panne').scrollIntoViewIfNeeded();
    await both_themes(t, 'backup-failed');
    assert.deepEqual(session.page_errors, []);
  });

  it('ends a backup that the back-end started no run for', async (t) => {
    // Removed from the main window: this window's copy of the settings still shows it.
    const gone = await call(main, 'account_save', { account: mail_account('Partie', 'partie', server.port, { colorIndex: 4 }) });
    await settings.reload();
    await settings.locator('.form.backup').waitFor(WAIT);
    await call(main, 'account_delete', { id: gone });
    for (const label of ['Moi', 'Copie', 'Panne']) await account_box(label).uncheck();
    await settings.locator('input.host').fill(backups);
    await button('Sauvegarder maintenant').click();
    await until('the line of the removed account ended', async () =>
      (await line_text('Partie').innerText()) === 'Compte inconnu' && !(await button('Interrompre').isVisible()),
    );
    assert.equal(await line_text('Partie').getAttribute('class'), 'small error');
    assert.equal(await button('Sauvegarder maintenant').isDisabled(), false);
    await line('Partie').scrollIntoViewIfNeeded();
    await both_themes(t, 'backup-unknown-account');
    assert.deepEqual(session.page_errors, []);
  });
});
