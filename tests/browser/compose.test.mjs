// The composer in Chromium through the web host, on an account of a private Dovecot: what
// each way of opening it loads, what it refuses to send, its autosave and close guard.
import assert from 'node:assert/strict';
import { mkdir, readFile, readdir, truncate, writeFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, describe, it } from 'node:test';
import { click_to_close, hear_event, start_session, WAIT_MS } from './harness.mjs';
import { start_mail_server, start_smtp } from './mail_server.mjs';

const FIXTURES = resolve(fileURLToPath(new URL('fixtures', import.meta.url)));
const LOAD_MS = 30000;
const SIGNATURE = '<p>-- Moi, Perso</p>';

/** The messages the SMTP server took, as [envelope, bytes as text]. */
async function received(record) {
  const names = (await readdir(record)).filter((name) => name.endsWith('.json')).sort();
  return Promise.all(
    names.map(async (name) => [
      JSON.parse(await readFile(join(record, name), 'utf8')),
      await readFile(join(record, name.replace(/\.json$/, '.eml')), 'utf8'),
    ]),
  );
}

describe('composer over the web host', () => {
  let server;
  let smtp;
  let solo_smtp;
  let session;
  let account;
  let solo;
  const commands = [];
  // Pages left open hold event streams, and the browser keeps six connections a host.
  const pages = [];
  const track = (page) => {
    pages.push(page);
    page.on('request', (request) => {
      const path = new URL(request.url()).pathname;
      if (path.startsWith('/ipc/')) commands.push(path.slice(5));
    });
    return page;
  };

  /** A composer opened by another page, as the application opens it: a window that its
   * own script may close. */
  let popups = 0;
  const open_popup = async (query) => {
    const opener = track(await session.open());
    // A name of its own: the browser would send a second window of one name to the first one,
    // which may still be closing. The window opens from a task of the page's own: opened within
    // the test's evaluation, Chromium under load may report the evaluation's callback gone.
    const name = `compose-popup-${++popups}`;
    const [page] = await Promise.all([
      session.context.waitForEvent('page'),
      opener.evaluate(([url, name]) => void setTimeout(() => window.open(url, name, 'popup')), [`${session.host.url}&ovmail-test=1&compose=1&window=${name}${query}`, name]),
    ]);
    track(page);
    await page.locator('.compose .fmt-bar').waitFor();
    return page;
  };

  const open = async (query) => {
    const page = track(await session.open(`&compose=1&window=compose-${Date.now()}${query}`));
    await page.locator('.compose .fmt-bar').waitFor();
    return page;
  };
  const ready = (page) => page.locator('.compose-bar .send:not([disabled])').waitFor({ timeout: LOAD_MS });
  const chips = (page, label) =>
    page.locator('.recipient-field', { has: page.locator(`.field-label:text-is("${label}")`) }).locator('.chip-text').allInnerTexts();
  const recipients = async (page) => ({
    to: await chips(page, 'À'),
    cc: await chips(page, 'Cc'),
    bcc: await chips(page, 'Cci'),
  });
  // "," adds the typed text even when contacts are suggested.
  const add_to = async (page, label, text) => {
    await page.locator(`input[aria-label="${label}"]`).fill(text);
    await page.locator(`input[aria-label="${label}"]`).press(',');
  };
  /** Sends a dropped-files event as the desktop host does; the web host hands it to every page. */
  const drop = (page, paths) =>
    page.evaluate((paths) => window.__ovmail.emit_event('window-file-drop', { type: 'drop', paths }), paths);
  /** Waits for the page's event stream, so that events sent next reach it. */
  const listening = (page) => hear_event(page);

  const save_account = (page, { name, username, smtp_port, signature, colorIndex }) =>
    page.evaluate(
      (account) => window.__ovmail.invoke_command('account_save', { account }),
      {
        id: '',
        name,
        email: `${username}@example.org`,
        displayName: 'Moi',
        username,
        password: 'secret',
        imapHost: 'localhost',
        imapPort: server.port,
        imapSsl: true,
        smtpHost: 'localhost',
        smtpPort: smtp_port,
        smtpSecurity: 'SSL',
        signature,
        colorIndex,
      },
    );

  before(async () => {
    // "solo" has no Sent folder, and a folder beside its inbox, so that none is made for the
    // copy: nothing keeps a copy of what it sends.
    server = await start_mail_server({ me: ['Sent', 'Drafts'], solo: ['Archives'] }, { special_use: ['Sent=\\Sent', 'Drafts=\\Drafts'] });
    await server.add_messages('me', 'INBOX', '--eml', join(FIXTURES, 'message_with_cc_and_attachment.eml'));
    await server.add_messages('me', 'Drafts', '--eml', join(FIXTURES, 'draft_with_bcc.eml'), '--flags', 'SD');
    smtp = await start_smtp({ cert: server.cert, key: server.key, user: 'me', password: 'secret' });
    solo_smtp = await start_smtp({ cert: server.cert, key: server.key, user: 'solo', password: 'secret' });

    session = await start_session({ env: { SSL_CERT_FILE: server.ca } });
    const first = await session.open();
    account = await save_account(first, { name: 'Perso', username: 'me', smtp_port: smtp.port, signature: SIGNATURE, colorIndex: 2 });
    solo = await save_account(first, { name: 'Solo', username: 'solo', smtp_port: solo_smtp.port, signature: '', colorIndex: 3 });
    await first.close();
  });
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
  });
  after(async () => {
    await session?.close();
    await smtp?.stop();
    await solo_smtp?.stop();
    await server?.stop();
  });

  // [mode and query, what the fields hold once loaded]
  const MODES = [
    [
      'new',
      () => `&mode=new&account=${account}`,
      { to: [], cc: [], bcc: [], subject: '', body: '-- Moi, Perso', quote: null, atts: [] },
    ],
    [
      'reply',
      () => `&mode=reply&account=${account}&folder=INBOX&uid=1`,
      { to: ['Paul Durand'], cc: [], bcc: [], subject: /^Re ?: ?Devis$/i, body: '-- Moi, Perso', quote: "Afficher le message d'origine", atts: [] },
    ],
    [
      'replyAll',
      () => `&mode=replyAll&account=${account}&folder=INBOX&uid=1`,
      { to: ['Paul Durand', 'Lise'], cc: ['Zoe'], bcc: [], subject: /^Re ?: ?Devis$/i, body: '-- Moi, Perso', quote: "Afficher le message d'origine", atts: [] },
    ],
    [
      'forward',
      () => `&mode=forward&account=${account}&folder=INBOX&uid=1`,
      { to: [], cc: [], bcc: [], subject: /^(Fwd|TR|Tr) ?: ?Devis$/i, body: '-- Moi, Perso', quote: 'Masquer le message transféré', atts: ['devis.pdf'] },
    ],
    [
      'draft',
      () => `&mode=draft&account=${account}&folder=Drafts&uid=1`,
      { to: ['Paul Durand'], cc: ['zoe@exemple.fr'], bcc: ['archive@exemple.fr'], subject: 'Brouillon du devis', body: 'Bonjour Paul, le devis suit.', quote: null, atts: [] },
    ],
  ];

  for (const [mode, query, wanted] of MODES) {
    it(`loads the fields of mode ${mode} from its context`, async () => {
      const page = await open(query());
      await ready(page);
      assert.equal(await page.locator('.compose-error').count(), 0, await page.locator('.compose-error').allInnerTexts().then(String));
      assert.deepEqual(await recipients(page), { to: wanted.to, cc: wanted.cc, bcc: wanted.bcc });
      const subject = await page.locator('.subject-input').inputValue();
      if (wanted.subject instanceof RegExp) assert.match(subject, wanted.subject);
      else assert.equal(subject, wanted.subject);
      assert.equal((await page.locator('.editor').innerText()).trim(), wanted.body);
      assert.equal(await page.locator('.from-select').inputValue(), account);
      if (wanted.quote === null) assert.equal(await page.locator('.quote').count(), 0);
      else assert.equal(await page.locator('.quote-toggle').innerText(), wanted.quote);
      assert.deepEqual(await page.locator('.compose-atts .att-name').allInnerTexts(), wanted.atts);
      if (mode === 'forward') {
        assert.equal(await page.locator('.quote-frame').getAttribute('sandbox'), '');
        const frame = page.frameLocator('.quote-frame');
        await frame.locator('text=Voici le devis demandé.').waitFor();
      }
      await page.close();
    });
  }

  it('suggests the contacts of the address list as the user types', async () => {
    await writeFile(join(session.home, '.ovmail', 'contacts.txt'), 'Anne Martin <anne@exemple.fr>\nannick@exemple.fr\nsans arobase\n');
    const page = await open(`&mode=new&account=${account}`);
    await ready(page);
    const to = page.locator('input[aria-label="À"]');
    await to.fill('ann');
    await page.locator('.suggest button.on:text-is("Anne Martin <anne@exemple.fr>")').waitFor();
    assert.deepEqual(await page.locator('.suggest button').allInnerTexts(), ['Anne Martin <anne@exemple.fr>', 'annick@exemple.fr']);
    await to.press('ArrowDown');
    await to.press('Enter');
    assert.deepEqual(await chips(page, 'À'), ['annick@exemple.fr']);
  });

  it('sends a message with copies and an attachment, then closes and keeps a copy in Sent', async () => {
    const file = join(session.home, 'tarifs.txt');
    await writeFile(file, 'Tarifs 2024\n');
    const page = await open_popup(`&mode=new&account=${account}`);
    await ready(page);
    await listening(page);
    await add_to(page, 'À', 'Paul Durand <paul@exemple.fr>');
    await page.locator('.cc-toggle').click();
    await add_to(page, 'Cc', 'zoe@exemple.fr');
    await add_to(page, 'Cci', 'archive@exemple.fr');
    await page.locator('.subject-input').fill('Tarifs envoyés');
    await page.locator('.editor').click({ position: { x: 40, y: 28 } });
    await page.keyboard.type('Voici les tarifs.');
    await drop(page, [file]);
    await page.locator('.compose-atts .att-name:text-is("tarifs.txt")').waitFor();
    await click_to_close(page, page.locator('.compose-bar .send'));

    const mail = (await received(smtp.record)).find(([envelope]) => envelope.to.includes('archive@exemple.fr'));
    assert.ok(mail, 'the SMTP server has the message');
    const [envelope, bytes] = mail;
    assert.deepEqual([...envelope.to].sort(), ['archive@exemple.fr', 'paul@exemple.fr', 'zoe@exemple.fr']);
    assert.doesNotMatch(bytes, /^Bcc:/im);
    assert.match(bytes, /tarifs\.txt/);
    const reader = track(await session.open());
    const sent = await reader.evaluate((account) => window.__ovmail.invoke_command('messages', { account, folder: 'Sent' }), account);
    assert.ok(sent.some((summary) => summary.subject === 'Tarifs envoyés'), JSON.stringify(sent));
    // Nothing left to resume.
    assert.deepEqual(
      await reader.evaluate(() => Object.keys(localStorage).filter((k) => localStorage.getItem(k).includes('Tarifs envoy'))),
      [],
    );
  });

  it('marks the row of the message answered once the reply went, without a refresh', async () => {
    const main = track(await session.open());
    const row = main.locator('.row', { hasText: 'Devis' });
    await row.waitFor({ timeout: LOAD_MS });
    assert.equal(await row.locator('.badge[title="Répondu"]').count(), 0);
    await listening(main);
    const page = await open_popup(`&mode=reply&account=${account}&folder=INBOX&uid=1`);
    await ready(page);
    await page.locator('.editor').click({ position: { x: 40, y: 28 } });
    await page.keyboard.type('Merci, je regarde.');
    await click_to_close(page, page.locator('.compose-bar .send'));
    await row.locator('.badge[title="Répondu"]').waitFor({ timeout: WAIT_MS });
    assert.equal(await row.locator('.badge[title="Répondu"]').innerText(), '↩');
    if (process.env.OVMAIL_SCREENSHOTS) {
      await main.screenshot({ path: join(process.env.OVMAIL_SCREENSHOTS, 'answered-row.png') });
    }
  });

  it('keeps a draft on the server, then closes without a question and continues it', async () => {
    const page = await open_popup(`&mode=new&account=${account}`);
    await ready(page);
    await add_to(page, 'À', 'paul@exemple.fr');
    // Typed key by key: the comma after words alone stays in the name that follows.
    await page.locator('input[aria-label="À"]').pressSequentially('Dupont, Jean <jean@exemple.fr>');
    await page.locator('input[aria-label="À"]').press('Enter');
    await page.locator('.cc-toggle').click();
    await add_to(page, 'Cci', 'archive@exemple.fr');
    await page.locator('.subject-input').fill('Suite du devis');
    await page.locator('.editor').click({ position: { x: 40, y: 28 } });
    await page.keyboard.type('Première version.');
    await page.locator('.compose-bar .tool:has-text("Brouillon")').click();
    await page.locator('.compose-bar .status', { hasText: /^Brouillon enregistré à \d\d:\d\d$/ }).waitFor({ timeout: LOAD_MS });
    await click_to_close(page, page.locator('.compose-bar .danger'));

    // The fixture's draft is 1; this one is the next.
    const draft = await open(`&mode=draft&account=${account}&folder=Drafts&uid=2`);
    await ready(draft);
    // The hidden copies come back with the draft.
    assert.deepEqual(await recipients(draft), {
      to: ['paul@exemple.fr', 'Dupont, Jean'],
      cc: [],
      bcc: ['archive@exemple.fr'],
    });
    assert.equal(await draft.locator('.subject-input').inputValue(), 'Suite du devis');
    assert.match(await draft.locator('.editor').innerText(), /Première version\./);
  });

  it('saves a draft without recipients and continues it', async () => {
    const page = await open_popup(`&mode=new&account=${account}`);
    await ready(page);
    await page.locator('.subject-input').fill('Idée sans destinataire');
    await page.locator('.editor').click({ position: { x: 40, y: 28 } });
    await page.keyboard.type('À compléter plus tard.');
    await page.locator('.compose-bar .tool:has-text("Brouillon")').click();
    await page.locator('.compose-bar .status', { hasText: /^Brouillon enregistré à \d\d:\d\d$/ }).waitFor({ timeout: LOAD_MS });
    assert.equal(await page.locator('.compose-error').count(), 0);
    await click_to_close(page, page.locator('.compose-bar .danger'));

    const reader = track(await session.open());
    const listed = await reader.evaluate(
      (id) => window.__ovmail.invoke_command('messages', { account: id, folder: 'Drafts' }),
      account,
    );
    const saved = listed.find((summary) => summary.subject === 'Idée sans destinataire');
    assert.ok(saved, JSON.stringify(listed.map((summary) => summary.subject)));
    const draft = await open(`&mode=draft&account=${account}&folder=Drafts&uid=${saved.uid}`);
    await ready(draft);
    assert.deepEqual(await recipients(draft), { to: [], cc: [], bcc: [] });
    assert.equal(await draft.locator('.subject-input').inputValue(), 'Idée sans destinataire');
    assert.match(await draft.locator('.editor').innerText(), /À compléter plus tard\./);
  });

  it('sends nothing without a recipient, and shows why', async () => {
    const page = await open(`&mode=new&account=${account}`);
    await ready(page);
    await page.locator('.subject-input').fill('Sans destinataire');
    const before = commands.length;
    await page.locator('.compose-bar .send').click();
    await page.locator('.compose-error:text-is("Ajoutez au moins un destinataire.")').waitFor();
    assert.ok(!commands.slice(before).includes('send_mail'), commands.slice(before).join(' '));
    await page.close();
  });

  it('Ctrl+Enter sends nothing before the composer is ready', async () => {
    // The account list is held back until the message is written, so loading is not over.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const page = track(await session.context.newPage());
    await page.route('**/ipc/accounts*', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${session.host.url}&ovmail-test=1&compose=1&window=compose-held&mode=new&account=${account}`);
    await page.locator('.compose .fmt-bar').waitFor();
    await add_to(page, 'À', 'paul@exemple.fr');
    await page.locator('.subject-input').fill('Trop tôt');
    const before = commands.length;
    await page.locator('.subject-input').press('Control+Enter');
    assert.equal(await page.locator('.compose-bar .send').isDisabled(), true);
    release();
    await ready(page);
    // Loading ends with the account list: nothing was sent, and what was typed is still there.
    assert.ok(!commands.slice(before).includes('send_mail'), commands.slice(before).join(' '));
    assert.deepEqual(await chips(page, 'À'), ['paul@exemple.fr']);
    const sent = page.waitForRequest((request) => request.url().includes('/ipc/send_mail'));
    await page.locator('.subject-input').press('Control+Enter');
    await sent;
    await page.close();
  });

  it('autosaves a message and resumes it after its window was closed without saving', async () => {
    const page = await open(`&mode=new&account=${account}`);
    await ready(page);
    await add_to(page, 'À', 'paul@exemple.fr');
    await page.locator('.subject-input').fill('Reprise');
    await page.locator('.editor').click();
    await page.keyboard.type('Un texte à ne pas perdre.');
    const key = await page.waitForFunction(
      () => Object.keys(window.localStorage).find((k) => k.startsWith('ovmail2.recovery.') && localStorage.getItem(k).includes('perdre')),
      null,
      { timeout: LOAD_MS, polling: 200 },
    ).then((handle) => handle.jsonValue());
    // Gone without the close guard, as when the program stops.
    await page.close();

    const resumed = await open(`&mode=recover&key=${encodeURIComponent(key)}`);
    await ready(resumed);
    assert.deepEqual(await chips(resumed, 'À'), ['paul@exemple.fr']);
    assert.equal(await resumed.locator('.subject-input').inputValue(), 'Reprise');
    assert.match(await resumed.locator('.editor').innerText(), /Un texte à ne pas perdre\./);
    assert.equal(await resumed.locator('.from-select').inputValue(), account);
    await resumed.close();
  });

  it('keeps what each composer typed just before the host stops, and offers each whole once at the next start', async () => {
    const records = () =>
      Object.keys(window.localStorage)
        .filter((k) => k.startsWith('ovmail2.recovery.'))
        .map((k) => [k, JSON.parse(localStorage.getItem(k))]);
    // Run in the page, which knows nothing of this file: it holds its own search.
    const kept_with = (words) =>
      Object.keys(window.localStorage).find((k) => k.startsWith('ovmail2.recovery.') && JSON.parse(localStorage.getItem(k)).body.includes(words));
    // A new message and a reply, each with words the autosave has kept and words typed after
    // it: the next autosave is ten seconds away.
    const typed = [
      ['new', `&mode=new&account=${account}`, 'Premier jet.', ' Suite tapée.'],
      ['reply', `&mode=reply&account=${account}&folder=INBOX&uid=1`, 'Merci Paul.', ' Je confirme.'],
    ];
    const keys = {};
    for (const [name, query, first] of typed) {
      const page = await open(`${query}&n=${name}`);
      await ready(page);
      if (name === 'new') {
        await add_to(page, 'À', 'paul@exemple.fr');
        await page.locator('.subject-input').fill('Avant l’arrêt');
      }
      await page.locator('.editor').click();
      await page.keyboard.type(first);
      keys[name] = await page.waitForFunction(kept_with, first, { timeout: LOAD_MS, polling: 200 }).then((handle) => handle.jsonValue());
    }
    for (const [name, , , then] of typed) {
      const page = pages.find((p) => !p.isClosed() && p.url().includes(`&n=${name}`));
      await page.keyboard.type(then);
    }
    await session.restart_host();

    const main = track(await session.open());
    await main.locator('.recover').waitFor({ timeout: LOAD_MS });
    const stored = await main.evaluate(records);
    // Each once: the stop's save goes where the autosave went.
    for (const [name, , first, then] of typed) {
      assert.equal(stored.filter(([, record]) => record.body.includes(first)).length, 1, JSON.stringify(stored));
      assert.equal(await main.evaluate(kept_with, `${first}${then}`), keys[name], name);
    }
    const reply = Object.fromEntries(stored)[keys.reply];
    assert.match(reply.inReplyTo ?? '', /^<.+>$/);
    assert.equal(reply.replyOf?.uid, 1);
    const resumed = await open(`&mode=recover&key=${encodeURIComponent(keys.new)}`);
    await ready(resumed);
    assert.deepEqual(await chips(resumed, 'À'), ['paul@exemple.fr']);
    assert.equal(await resumed.locator('.subject-input').inputValue(), 'Avant l’arrêt');
    assert.match(await resumed.locator('.editor').innerText(), /Premier jet\.\s+Suite tapée\./);
    await resumed.evaluate((ks) => ks.forEach((k) => window.localStorage.removeItem(k)), Object.values(keys));
  });

  it('asks before closing a message with only Cc and an attachment; "Supprimer" drops its autosave', async (t) => {
    const file = join(session.home, 'devis.pdf');
    await writeFile(file, '%PDF-1.4\n');
    const page = await open_popup(`&mode=new&account=${account}`);
    await ready(page);
    await listening(page);
    await page.locator('.cc-toggle').click();
    await add_to(page, 'Cc', 'zoe@exemple.fr');
    await drop(page, [file]);
    await page.locator('.compose-atts .att-name:text-is("devis.pdf")').waitFor();
    const key = await page.waitForFunction(
      () =>
        Object.keys(window.localStorage).find(
          (k) => k.startsWith('ovmail2.recovery.') && localStorage.getItem(k).includes('zoe@exemple.fr'),
        ),
      null,
      { timeout: LOAD_MS, polling: 200 },
    ).then((handle) => handle.jsonValue());

    await page.locator('.compose-bar .danger').click();
    const dialog = page.locator('.modal');
    await dialog.locator("text=Ce message n'a pas été envoyé.").waitFor();
    assert.deepEqual(await dialog.locator('button').allInnerTexts(), ['Garder en brouillon', 'Supprimer', 'Continuer à écrire']);
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'compose-question', { keep: true })}`);
    await dialog.locator('button:text-is("Continuer à écrire")').click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(page.isClosed(), false);

    await page.locator('.compose-bar .danger').click();
    await click_to_close(page, dialog.locator('button:text-is("Supprimer")'));
    const other = track(await session.open());
    assert.equal(await other.evaluate((k) => window.localStorage.getItem(k), key), null);
    await other.close();
  });

  it('asks for a link in its dialog: the address typed over "https://" links the selection', async () => {
    const page = await open(`&mode=new&account=${account}`);
    await ready(page);
    await page.locator('.editor').click({ position: { x: 40, y: 10 } });
    await page.keyboard.type('le devis');
    await page.keyboard.press('Shift+Home');
    await page.locator('.fmt[title="Lien"]').click();
    const field = page.locator('.modal[role=dialog] input[type=text]:focus');
    await field.waitFor();
    assert.equal(await field.inputValue(), 'https://');
    await page.keyboard.type('https://exemple.fr/devis');
    // A press beside it leaves it open, as the system's message boxes do.
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('.modal').count(), 1);
    await page.locator('.modal input[type=text]').press('Enter');
    await page.locator('.modal').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.editor a[href="https://exemple.fr/devis"]').innerText(), 'le devis');
    await page.close();
  });

  it('warns about attachments past 20 MiB, not at 20 MiB exactly', async () => {
    const folder = join(session.home, 'pieces');
    await mkdir(folder, { recursive: true });
    const exact = join(folder, 'exact.bin');
    const more = join(folder, 'plus.bin');
    await writeFile(exact, '');
    await truncate(exact, 20971520);
    await writeFile(more, 'x');
    const page = await open(`&mode=new&account=${account}`);
    await ready(page);
    await listening(page);
    await drop(page, [exact]);
    await page.locator('.atts-line:text-is("1 pièce jointe · 20,0 Mo")').waitFor();
    assert.equal(await page.locator('.atts-warn').count(), 0);
    await drop(page, [more]);
    await page.locator('.atts-line:has-text("2 pièces jointes")').waitFor();
    assert.equal(
      await page.locator('.atts-line').innerText(),
      '2 pièces jointes · 20,0 Mo · plus de 20 Mo : beaucoup de serveurs refusent',
    );
    assert.equal(await page.locator('.att .ext').first().innerText(), 'BIN');
    await page.close();
  });

  it('closes once the message went, and the main window says it was not kept when its account has no Sent folder', async () => {
    const page = await open_popup(`&mode=new&account=${solo}`);
    const main = await page.opener();
    await ready(page);
    await add_to(page, 'À', 'paul@exemple.fr');
    await page.locator('.subject-input').fill('Sans copie');
    // The answer comes with the SMTP server's acceptance; the Sent copy fails after it.
    const warned = main
      .locator('.toast', { hasText: 'Message envoyé, mais pas copié dans « Envoyés » : ' })
      .waitFor({ timeout: WAIT_MS });
    await click_to_close(page, page.locator('.compose-bar .send'));
    await warned;
    assert.match(await main.locator('.toast').innerText(), /^Message envoyé, mais pas copié dans « Envoyés » : ./);
    const mail = (await received(solo_smtp.record)).find(([envelope]) => envelope.to.includes('paul@exemple.fr'));
    assert.ok(mail, 'the SMTP server has the message');
  });

  for (const theme of ['light', 'dark']) {
    it(`looks right in the ${theme} theme`, async (t) => {
      const first = track(await session.open());
      await first.evaluate(
        (theme) => window.__ovmail.invoke_command('prefs_save', { prefs: { theme, notifications: true, sound: true, closeToTray: false } }),
        theme,
      );
      await first.close();
      const page = await open(`&mode=replyAll&account=${account}&folder=INBOX&uid=1`);
      await ready(page);
      await page.locator(`html[data-theme="${theme}"]`).waitFor();
      await page.locator('.quote-toggle').click();
      await page.locator('.quote-frame').waitFor();
      // Into the first line, above the signature.
      await page.locator('.editor').click({ position: { x: 40, y: 28 } });
      await page.keyboard.type('Bonjour Paul,');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Control+b');
      await page.keyboard.type('Merci');
      await page.keyboard.press('Control+b');
      await page.keyboard.type(' pour le devis, je reviens vers vous demain.');
      const file = join(session.home, 'planning.xlsx');
      await writeFile(file, 'x'.repeat(48000));
      await listening(page);
      await drop(page, [file]);
      await page.locator('.compose-atts').waitFor();
      await page.locator('input[aria-label="Cci"]').fill('inconnu@intranet');
      await page.locator('input[aria-label="Cci"]').press('Enter');
      t.diagnostic(`screenshot: ${await session.screenshot(page, `compose-${theme}`, { keep: true })}`);
      // The theme's colours reach the composer; the quoted mail stays dark on white.
      const colours = (selector, frame = page) =>
        frame.locator(selector).first().evaluate((element) => {
          const style = getComputedStyle(element);
          return [style.backgroundColor, style.color];
        });
      const wanted = {
        light: { compose: ['rgb(255, 255, 255)', 'rgb(27, 29, 34)'], bar: 'rgb(238, 241, 245)' },
        dark: { compose: ['rgb(28, 32, 38)', 'rgb(231, 233, 238)'], bar: 'rgb(21, 24, 29)' },
      }[theme];
      assert.deepEqual(await colours('.compose'), wanted.compose);
      assert.equal((await colours('.compose-bar'))[0], wanted.bar);
      assert.equal((await colours('body', page.frameLocator('.quote-frame')))[1], 'rgb(27, 29, 34)');
      assert.deepEqual(session.page_errors, []);
      await page.close();
    });
  }
});
