// The calendar in Chromium through the web host, on an account of a private Dovecot and the
// tests' SMTP server: events created, changed and deleted in the calendar window, a weekly
// event on the right days of the month and the week, the invitation banner of the reader
// answered, and both themes from the window's minimum size up.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, readFile, readdir, utimes, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, afterEach, before, describe, it } from 'node:test';
import { WAIT_MS, answer_dialog, call, mail_account, screenshot_themes, set_theme, start_session, until } from './harness.mjs';
import { start_mail_server, start_smtp } from './mail_server.mjs';

// The page and the back-end read local times in the same zone, one with a change of hour.
process.env.TZ = 'Europe/Paris';

const WAIT = { timeout: WAIT_MS };
const MIN_SIZE = { width: 760, height: 520 };

const INVITATION = `From: Alice Martin <alice@example.com>
To: me@example.com
Subject: Invitation : Comité de pilotage
Date: Mon, 01 Dec 2025 10:00:00 +0100
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="b"

--b
Content-Type: text/plain; charset=utf-8

Comité de pilotage, jeudi 5 décembre 2030.
--b
Content-Type: text/calendar; charset=utf-8; method=REQUEST

BEGIN:VCALENDAR
VERSION:2.0
METHOD:REQUEST
BEGIN:VEVENT
UID:comite-2030@example.com
DTSTART;TZID=Europe/Paris:20301205T140000
DTEND;TZID=Europe/Paris:20301205T153000
SUMMARY:Comité de pilotage
LOCATION:Salle Gutenberg
ORGANIZER;CN=Alice Martin:mailto:alice@example.com
ATTENDEE;CN=Moi;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:me@example.com
SEQUENCE:0
END:VEVENT
END:VCALENDAR
--b--
`;

/** The first day of the month grid shown now: the Monday of the week that holds the 1st. */
function grid_start(now = new Date()) {
  const first = new Date(now.getFullYear(), now.getMonth(), 1);
  return new Date(first.getFullYear(), first.getMonth(), 1 - ((first.getDay() + 6) % 7));
}

/** The Wednesday of the week (Monday first) that holds the first day of this month. */
function first_wednesday_in_grid(now = new Date()) {
  const monday = grid_start(now);
  return new Date(monday.getFullYear(), monday.getMonth(), monday.getDate() + 2);
}

/** The index in the month grid shown now of the cell of `day` (0 is grid_start()). */
function cell_of(day) {
  const monday = grid_start();
  return Math.round(
    (Date.UTC(day.getFullYear(), day.getMonth(), day.getDate()) - Date.UTC(monday.getFullYear(), monday.getMonth(), monday.getDate())) /
      86400000,
  );
}

const two = (n) => String(n).padStart(2, '0');
const date_input = (d) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;

/** An event as `cal_save` takes it, from `start` to `end` (Dates). */
function event(summary, start, end, { allDay = false, rrule = null, location = 'Salle 1' } = {}) {
  return {
    uid: '',
    summary,
    location,
    description: '',
    start: start.toISOString(),
    end: end.toISOString(),
    allDay,
    organizerEmail: '',
    organizerName: '',
    attendees: [],
    status: 'CONFIRMED',
    sequence: 0,
    reminderMinutes: 15,
    accountId: null,
    rrule,
    exdates: [],
  };
}

/** The indexes in the month grid of the cells that show a chip titled `title`. */
const chip_cells = (page, title) =>
  page
    .locator('.month .cell')
    .evaluateAll(
      (cells, title) => cells.flatMap((cell, index) => ([...cell.querySelectorAll('.chip-ev')].some((chip) => chip.title === title) ? [index] : [])),
      title,
    );

/** Waits until the chips titled `title` are on exactly the cells `expected`, and on no other. */
async function chips_on(page, title, expected) {
  let found = [];
  await until(`the chips of "${title}" on cells ${expected.join(' ')}`, async () => {
    found = await chip_cells(page, title);
    return JSON.stringify(found) === JSON.stringify(expected);
  }).catch(() => undefined);
  assert.deepEqual(found, expected, `the cells of "${title}"`);
}

describe('calendar over the web host', () => {
  let server;
  let smtp;
  let session;
  // A window kept open for the commands of the tests themselves.
  let control;
  const pages = [];

  const open_calendar = async () => {
    const page = await session.open('&calendar=1');
    pages.push(page);
    await page.locator('.calendar .month .cell').first().waitFor(WAIT);
    return page;
  };
  const open_main = async () => {
    const page = await session.open();
    pages.push(page);
    return page;
  };
  const save_events = async (...events) => {
    for (const e of events) await call(control, 'cal_save', { event: e, notify: false });
  };
  /** Deletes every event, each series once. */
  const clear_calendar = async () => {
    const all = await call(control, 'cal_between', { from: 0, to: 4102444800000 });
    for (const uid of new Set(all.map((o) => o.event.uid))) await call(control, 'cal_delete', { uid, notify: false });
  };
  const sent_mails = async () => {
    const names = (await readdir(smtp.record)).filter((name) => name.endsWith('.eml')).sort();
    return Promise.all(names.map((name) => readFile(join(smtp.record, name), 'utf8')));
  };

  before(async () => {
    server = await start_mail_server({ me: [] });
    const eml = join(server.dir, 'invitation.eml');
    await writeFile(eml, INVITATION.replace(/\n/g, '\r\n'));
    await utimes(eml, 1764579600, 1764579600);
    await server.add_messages('me', 'INBOX', '--eml', eml);
    smtp = await start_smtp({ cert: server.cert, key: server.key, user: 'me', password: 'secret' });
    session = await start_session({ env: { SSL_CERT_FILE: server.ca, TZ: 'Europe/Paris' } });
    control = await session.open();
    await call(control, 'account_save', {
      account: mail_account('Perso', 'me', server.port, { displayName: 'Moi', colorIndex: 3, smtpPort: smtp.port, smtpSecurity: 'SSL' }),
    });
  });
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
    await clear_calendar();
  });
  after(async () => {
    await session?.close();
    await smtp?.stop();
    await server?.stop();
  });

  it('creates a weekly event shown on its weekday in the month and the week', async (t) => {
    const page = await open_calendar();
    await page.locator('.cal-head .send', { hasText: '+ Nouveau rendez-vous' }).click();
    const editor = page.locator('.event-editor');
    await editor.waitFor();
    // A title is asked for before anything is saved.
    await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
    await editor.locator('.error', { hasText: 'Donnez un titre au rendez-vous.' }).waitFor();
    await editor.locator('.ev-title').fill('Point hebdo');
    await editor.locator('.ev-start-date').fill(date_input(first_wednesday_in_grid()));
    await editor.locator('.ev-end-date').fill(date_input(first_wednesday_in_grid()));
    await editor.locator('.ev-start-time').fill('09:30');
    await editor.locator('.ev-end-time').fill('10:15');
    await editor.locator('.ev-location').fill('Salle 3');
    await editor.locator('.ev-repeat').selectOption({ label: 'Chaque semaine' });
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'calendar-editor-light', { keep: true })}`);
    await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
    await editor.waitFor({ state: 'detached', ...WAIT });

    // Every Wednesday of the grid, from the first one on, and no other day.
    const cells = await page.locator('.month .cell').count();
    await chips_on(
      page,
      'Point hebdo',
      Array.from({ length: cells / 7 }, (_, week) => week * 7 + 2),
    );
    assert.match(await page.locator('.chip-ev', { hasText: 'Point hebdo' }).first().innerText(), /^09:30 Point hebdo$/);

    await page.locator('.cal-modes button', { hasText: 'Semaine' }).click();
    const days = page.locator('.cal-body.week .week-day');
    await days.nth(2).locator('.occ', { hasText: 'Point hebdo' }).waitFor();
    for (const index of [0, 1, 3, 4, 5, 6]) {
      assert.equal(await days.nth(index).locator('.occ', { hasText: 'Point hebdo' }).count(), 0);
    }
    assert.equal(await days.nth(2).locator('.occ-time').first().innerText(), '09:30 – 10:15');
    assert.match(await days.nth(2).locator('.occ-title').first().innerText(), /^↻ Point hebdo$/);
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'calendar-week-light', { keep: true })}`);

    await page.locator('.cal-modes button', { hasText: 'Agenda' }).click();
    await page.locator('.cal-body.agenda .occ', { hasText: 'Point hebdo' }).first().waitFor();
  });

  it('changes a weekly event from one of its chips, then deletes it', async () => {
    const wednesday = first_wednesday_in_grid();
    const start = new Date(wednesday.getFullYear(), wednesday.getMonth(), wednesday.getDate(), 9, 30);
    const end = new Date(wednesday.getFullYear(), wednesday.getMonth(), wednesday.getDate(), 10, 15);
    await save_events(event('Point hebdo', start, end, { rrule: 'FREQ=WEEKLY' }));
    const page = await open_calendar();
    const wednesdays = Array.from({ length: (await page.locator('.month .cell').count()) / 7 }, (_, week) => week * 7 + 2);
    await chips_on(page, 'Point hebdo', wednesdays);
    await page.locator('.chip-ev', { hasText: 'Point hebdo' }).first().click();
    const editor = page.locator('.event-editor');
    assert.equal(await editor.locator('.ev-title').inputValue(), 'Point hebdo');
    // Its first occurrence, at its own date.
    assert.equal(await editor.locator('.ev-start-date').inputValue(), date_input(wednesday));
    await editor.locator('.muted', { hasText: "Les modifications s'appliquent à toutes les répétitions." }).waitFor();
    await editor.locator('.ev-title').fill('Point hebdomadaire');
    await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
    await editor.waitFor({ state: 'detached', ...WAIT });
    await chips_on(page, 'Point hebdomadaire', wednesdays);
    assert.deepEqual(await chip_cells(page, 'Point hebdo'), []);

    await page.locator('.chip-ev', { hasText: 'Point hebdomadaire' }).first().click();
    const question = answer_dialog(page);
    await editor.locator('button.danger', { hasText: 'Supprimer' }).click();
    assert.equal(await question, 'Supprimer « Point hebdomadaire » et toutes ses répétitions ?');
    await editor.waitFor({ state: 'detached', ...WAIT });
    await until('no chip left', async () => (await page.locator('.chip-ev').count()) === 0);
    assert.deepEqual(await call(control, 'cal_between', { from: 0, to: 4102444800000 }), []);
  });

  // An accepted invitation of megabytes: occurrences carry it cut, and the editor saves it whole.
  const large_events = [
    ['a description of megabytes', { description: `Ordre du jour : ${'é'.repeat(2_500_000)} fin.` }],
    [
      'hundreds of attendees',
      {
        organizerEmail: 'alice@example.org',
        attendees: Array.from({ length: 300 }, (_, i) => ({
          email: `participant${i}@example.org`,
          name: `Participant ${i}`,
          partstat: i % 2 ? 'ACCEPTED' : 'NEEDS-ACTION',
        })),
      },
    ],
  ];
  for (const [what, large] of large_events) {
    it(`opens an occurrence of an event of ${what} and saves it whole`, async () => {
      const today = new Date();
      const start = new Date(today.getFullYear(), today.getMonth(), 1, 8);
      await save_events({ ...event('Grande invitation', start, new Date(start.getTime() + 3600000), { rrule: 'FREQ=DAILY' }), ...large });
      // Occurrences carry it cut, and a cut event is never saved over the whole one.
      const [first] = await call(control, 'cal_between', { from: start.getTime(), to: start.getTime() + 86400000 });
      assert.equal(first.event.cut, true);
      assert.ok(JSON.stringify(first.event).length < 16384);
      await assert.rejects(call(control, 'cal_save', { event: first.event, notify: false }), /Événement incomplet/);

      const page = await open_calendar();
      await page.locator('.chip-ev', { hasText: 'Grande invitation' }).nth(3).click();
      const editor = page.locator('.event-editor');
      await editor.waitFor(WAIT);
      await editor.locator('.ev-location').fill('Salle 2');
      await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
      await editor.waitFor({ state: 'detached', ...WAIT });
      const whole = await call(control, 'cal_event', { uid: first.event.uid, recurrenceId: null });
      assert.equal(whole.location, 'Salle 2');
      for (const [key, value] of Object.entries(large)) assert.deepEqual(whole[key], value, key);
      assert.equal(whole.cut, undefined);
    });
  }

  it('lists the events of the picked day while the month moves away from it and back', async (t) => {
    const today = new Date();
    // The 10th is in no grid of a later month; the grid of the month before may reach it.
    const day = new Date(today.getFullYear(), today.getMonth(), 10);
    const at = (days, hour) => new Date(day.getFullYear(), day.getMonth(), day.getDate() + days, hour);
    await save_events(
      event('Revue de budget', at(0, 14), at(0, 15)),
      event('Inventaire', at(0, 0), at(1, 0), { allDay: true }),
      event('Lendemain', at(1, 9), at(1, 10)),
    );
    const page = await open_calendar();
    await page.locator('.month .cell').nth(cell_of(day)).locator('.num').click();
    const heading = day.toLocaleDateString('fr-FR', { weekday: 'long', day: 'numeric', month: 'long' });
    const titles = () => page.locator('.day-list .occ-title').allInnerTexts();
    const listed = await until('the picked day listed', async () => {
      const found = await titles();
      return found.length === 2 ? found : null;
    });
    assert.deepEqual([...listed].sort(), ['Inventaire', 'Revue de budget']);

    const month_of = (offset) =>
      new Date(day.getFullYear(), day.getMonth() + offset, 1).toLocaleDateString('fr-FR', { month: 'long', year: 'numeric' });
    // Each step: the button, the month then shown (from the day's own), the screenshots taken there.
    const steps = [
      ['Mois suivant', 1, 'calendar-day-list-away'],
      ['Mois suivant', 2],
      ['Mois précédent', 1],
      ['Mois précédent', 0],
      ['Mois précédent', -1],
    ];
    for (const [button, offset, screenshots] of steps) {
      const what = `the events of ${heading} listed in ${month_of(offset)}`;
      await page.locator(`.cal-head .icon-btn[title="${button}"]`).click();
      await page.locator('.cal-head h1', { hasText: month_of(offset) }).waitFor(WAIT);
      assert.equal(await page.locator('.day-list h2').innerText(), heading, what);
      let found = [];
      await until(what, async () => JSON.stringify((found = await titles())) === JSON.stringify(listed)).catch(() => undefined);
      assert.deepEqual(found, listed, what);
      if (screenshots) {
        await screenshot_themes(session, page, t, screenshots);
        await page.setViewportSize(MIN_SIZE);
        await screenshot_themes(session, page, t, `${screenshots}-min`);
        await page.setViewportSize({ width: 1400, height: 860 });
      }
    }
  });

  it('says on the first occurrence of a rule it does not step that the others are not shown', async (t) => {
    const today = new Date();
    const start = new Date(today.getFullYear(), today.getMonth(), today.getDate(), 8);
    await save_events(event('Relevé des compteurs', start, new Date(start.getTime() + 600000), { rrule: 'FREQ=HOURLY;INTERVAL=4' }));
    const page = await open_calendar();
    const notice = page.locator('.day-list .occ', { hasText: 'Relevé des compteurs' }).locator('.occ-notice');
    await notice.waitFor(WAIT);
    assert.equal(
      await notice.textContent(),
      'Règle de répétition non prise en charge : seule la première occurrence de cet événement est montrée.',
    );
    await screenshot_themes(session, page, t, 'calendar-rule-not-stepped');
  });

  it('answers an invitation from the reader banner', async (t) => {
    const page = await open_main();
    await page.locator('.list .row', { hasText: 'Comité de pilotage' }).click(WAIT);
    const banner = page.locator('.invite');
    await banner.locator('strong', { hasText: 'Comité de pilotage' }).waitFor(WAIT);
    await banner.getByText('jeudi 5 décembre 2030, 14:00 à 15:30').waitFor();
    await banner.getByText('Lieu : Salle Gutenberg').waitFor();
    await banner.getByText('Organisé par Alice Martin').waitFor();
    assert.equal(await banner.locator('button.on').count(), 0);
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'calendar-invitation-light', { keep: true })}`);

    const before = (await sent_mails()).length;
    await banner.locator('button', { hasText: 'Accepter' }).click();
    await page.locator('.toast', { hasText: 'Réponse envoyée : accepter' }).waitFor(WAIT);
    assert.equal(await banner.locator('button.on').innerText(), 'Accepter');
    await banner.getByText("Déjà répondu, vous pouvez changer d'avis.").waitFor();

    // What the reply holds is read in the back-end's own tests; here it goes to the organizer.
    const reply = await until('the reply to the organizer', async () => (await sent_mails())[before]);
    const subject = /^Subject: (.*)$/m.exec(reply)[1].replace(/=\?UTF-8\?B\?([^?]*)\?=/g, (_, text) =>
      Buffer.from(text, 'base64').toString('utf8'),
    );
    assert.equal(subject, 'Accepté : Comité de pilotage');
    assert.match(reply, /^To: alice@example\.com\r$/m);
    assert.match(reply, /text\/calendar; charset=UTF-8; method=REPLY/);
    const stored = await call(control, 'cal_between', { from: Date.UTC(2030, 11, 1), to: Date.UTC(2030, 11, 31) });
    assert.deepEqual(
      stored.map((o) => [o.event.uid, o.start]),
      [['comite-2030@example.com', '2030-12-05T13:00:00Z']],
    );

    // A later revision is stored: the mail is outdated, and its banner says so instead of
    // offering answers that would be refused.
    await call(control, 'cal_save', { event: { ...stored[0].event, sequence: 1 }, notify: false });
    const again = await open_main();
    await again.locator('.list .row', { hasText: 'Comité de pilotage' }).click(WAIT);
    await again.locator('.invite .invite-outdated', { hasText: 'Message dépassé' }).waitFor(WAIT);
    assert.equal(await again.locator('.invite button').count(), 0);
    await again.setViewportSize({ width: 900, height: 560 });
    await screenshot_themes(session, again, t, 'calendar-invitation-outdated-min');
  });

  it('lists today and the coming days in the main window, and hides the panel for good', async (t) => {
    const at = (days, hour) => {
      const d = new Date();
      d.setDate(d.getDate() + days);
      d.setHours(hour, 0, 0, 0);
      return d;
    };
    const hours_after = (start, hours) => new Date(start.getTime() + hours * 3600000);
    await save_events(
      event('Dans trois jours', at(3, 11), hours_after(at(3, 11), 1)),
      event('Chaque jour', at(-2, 8), hours_after(at(-2, 8), 0.5), { rrule: 'FREQ=DAILY' }),
    );
    const page = await open_main();
    const panel = page.locator('.agenda-panel');
    // Today and tomorrow, then only the later days that hold something: the daily event
    // fills every one of the eight.
    const headings = await until('eight days in the agenda', async () => {
      const found = await panel.locator('.agenda-day h3').allInnerTexts();
      return found.length === 8 && (await panel.locator('.occ', { hasText: 'Dans trois jours' }).count()) === 1 ? found : null;
    });
    assert.deepEqual(headings.slice(0, 2), ["Aujourd'hui", 'Demain']);
    assert.match(await panel.locator('.occ-title').first().innerText(), /^↻ Chaque jour$/);
    t.diagnostic(`screenshot: ${await session.screenshot(page, 'calendar-agenda-panel-light', { keep: true })}`);

    // The next hour as the page counts it, on either side of the click should an hour end then.
    const next_hour = () => {
      const at = new Date();
      at.setHours(at.getHours() + 1, 0, 0, 0);
      return `${two(at.getHours())}:00`;
    };
    const before = next_hour();
    await panel.locator('.icon-btn[title="Nouveau rendez-vous"]').click();
    const start = await panel.locator('.event-editor .ev-start-time').inputValue();
    assert.ok([before, next_hour()].includes(start), start);
    await panel.locator('.event-editor button', { hasText: 'Annuler' }).click();

    await page.locator('.list-head .icon-btn[title="Masquer l\'agenda"]').click();
    await panel.waitFor({ state: 'detached' });
    await page.reload();
    await page.locator('.list-head .icon-btn[title="Afficher l\'agenda"]').waitFor(WAIT);
    assert.equal(await page.locator('.agenda-panel').count(), 0);
    assert.equal(await page.locator('.app.with-agenda').count(), 0);
    await page.locator('.list-head .icon-btn[title="Afficher l\'agenda"]').click();
    await panel.waitFor();
    await clear_calendar();
    await until('an empty agenda', async () => (await panel.locator('.muted', { hasText: 'Rien de prévu' }).count()) === 2);
  });

  for (const theme of ['light', 'dark']) {
    it(`draws the ${theme} theme from the minimum size up`, async (t) => {
      const today = new Date();
      const at_ten = new Date(today.getFullYear(), today.getMonth(), today.getDate(), 10);
      // Three whole days inside the month shown, whatever today is.
      const tenth = new Date(today.getFullYear(), today.getMonth(), 10);
      const thirteenth = new Date(today.getFullYear(), today.getMonth(), 13);
      await save_events(
        event('Revue de projet', at_ten, new Date(at_ten.getTime() + 5400000), { location: 'Visio' }),
        event('Séminaire', tenth, thirteenth, { allDay: true, location: 'Visio' }),
      );
      const page = await open_calendar();
      await set_theme(page, theme);
      await chips_on(page, 'Revue de projet', [cell_of(today)]);
      // A three-day event shows on each of its days, and on no other.
      const from_tenth = cell_of(tenth);
      await chips_on(page, 'Séminaire', [from_tenth, from_tenth + 1, from_tenth + 2]);
      t.diagnostic(`screenshot: ${await session.screenshot(page, `calendar-month-${theme}`, { keep: true })}`);

      await page.setViewportSize(MIN_SIZE);
      // Everything of the head stays reachable, the grid fits the width.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`);
      const send = await page.locator('.cal-head .send').boundingBox();
      assert.ok(send && send.x + send.width <= MIN_SIZE.width);
      t.diagnostic(`screenshot: ${await session.screenshot(page, `calendar-month-min-${theme}`, { keep: true })}`);
      await page.locator('.cal-head .send').click();
      const buttons = await page.locator('.event-editor .ev-actions').boundingBox();
      assert.ok(buttons && buttons.y + buttons.height <= MIN_SIZE.height + 1);
      t.diagnostic(`screenshot: ${await session.screenshot(page, `calendar-editor-min-${theme}`, { keep: true })}`);

      if (theme === 'dark') {
        const main = await open_main();
        await main.setViewportSize({ width: 1400, height: 860 });
        await main.locator('.list .row', { hasText: 'Comité de pilotage' }).click(WAIT);
        await main.locator('.invite strong', { hasText: 'Comité de pilotage' }).waitFor(WAIT);
        t.diagnostic(`screenshot: ${await session.screenshot(main, 'calendar-invitation-dark', { keep: true })}`);
      }
      await set_theme(page, 'light');
    });
  }
});

/** A port of 127.0.0.1 where nothing listens. */
async function dead_port() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const WORKSHOP = INVITATION.replaceAll('Comité de pilotage', 'Atelier budget')
  .replace('comite-2030@example.com', 'atelier-2030@example.com')
  .replace('jeudi 5 décembre 2030', 'vendredi 6 décembre 2030')
  .replaceAll('20301205T', '20301206T');

// Each case makes what it needs, on a server and a session of its own.
describe('calendar dates and answers that go wrong', () => {
  let server;
  let smtp;
  let session;
  let account;
  const pages = [];

  const open = async (query = '') => {
    const page = await session.open(query);
    pages.push(page);
    return page;
  };
  const open_editor_on_new_event = async () => {
    const page = await open('&calendar=1');
    await page.locator('.cal-head .send').click({ timeout: WAIT_MS });
    const editor = page.locator('.event-editor');
    await editor.waitFor({ timeout: WAIT_MS });
    await editor.locator('.ev-title').fill('Réunion datée');
    return { page, editor };
  };
  const titled = async (page, summary) =>
    (await call(page, 'cal_between', { from: 0, to: 4102444800000 })).filter((o) => o.event.summary === summary);

  before(async () => {
    server = await start_mail_server({ me: [] });
    const eml = join(server.dir, 'atelier.eml');
    await writeFile(eml, WORKSHOP.replace(/\n/g, '\r\n'));
    await server.add_messages('me', 'INBOX', '--eml', eml);
    smtp = await start_smtp({ cert: server.cert, key: server.key, user: 'me', password: 'secret' });
    session = await start_session({ env: { SSL_CERT_FILE: server.ca, TZ: 'Europe/Paris' } });
    const first = await session.open();
    account = mail_account('Perso', 'me', server.port, { displayName: 'Moi', colorIndex: 3, smtpPort: smtp.port, smtpSecurity: 'SSL' });
    account.id = await call(first, 'account_save', { account });
    await first.close();
  });
  afterEach(async () => {
    for (const page of pages.splice(0)) await page.close().catch(() => {});
  });
  after(async () => {
    await session?.close();
    await smtp?.stop();
    await server?.stop();
  });

  it('refuses an emptied date and a two-digit year with a message', async (t) => {
    const { page, editor } = await open_editor_on_new_event();
    const save = editor.locator('button.primary', { hasText: 'Enregistrer' });
    const error = editor.locator('.error');

    await editor.locator('.ev-start-date').fill('');
    await save.click();
    await error.filter({ hasText: "Date de début incomplète : indiquez le jour, le mois et l'année." }).waitFor({ timeout: WAIT_MS });

    // "26" typed in the year of the start date, as a user would: it once became 1926.
    const start = editor.locator('.ev-start-date');
    await start.fill('2026-03-14');
    await start.focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.type('26');
    await editor.locator('.ev-title').focus();
    assert.equal(await start.inputValue(), '0026-03-14');
    await save.click();
    await error.filter({ hasText: "Date de début incomplète : indiquez l'année sur quatre chiffres." }).waitFor({ timeout: WAIT_MS });

    await start.fill('2026-03-14');
    await editor.locator('.ev-end-date').fill('');
    await save.click();
    await error.filter({ hasText: 'Date de fin incomplète' }).waitFor({ timeout: WAIT_MS });
    await page.setViewportSize(MIN_SIZE);
    await screenshot_themes(session, page, t, 'calendar-editor-date-refused-min');
    assert.deepEqual(await titled(page, 'Réunion datée'), []);

    // The back-end refuses what the editor would let through all the same.
    const far = event('Loin', new Date('3000-06-01T09:00:00Z'), new Date('3000-06-01T10:00:00Z'), { location: '' });
    await assert.rejects(call(page, 'cal_save', { event: far, notify: false }), /Date en dehors des années 1679 à 2261/);
    assert.deepEqual(await titled(page, 'Loin'), []);
  });

  it('opens an occurrence of a series on its own date, and a change moves the series', async () => {
    const wednesday = first_wednesday_in_grid();
    const start = new Date(wednesday.getFullYear(), wednesday.getMonth(), wednesday.getDate(), 9);
    const page = await open('&calendar=1');
    await call(page, 'cal_save', {
      event: event('Série du mercredi', start, new Date(start.getTime() + 3600000), { rrule: 'FREQ=WEEKLY', location: '' }),
      notify: false,
    });
    const chips = page.locator('.chip-ev', { hasText: 'Série du mercredi' });
    await until('the weekly chips', async () => (await chips.count()) >= 6);
    // The third occurrence, two weeks after the first.
    await chips.nth(2).click();
    const editor = page.locator('.event-editor');
    const third = new Date(start.getFullYear(), start.getMonth(), start.getDate() + 14);
    assert.equal(await editor.locator('.ev-start-date').inputValue(), date_input(third));
    assert.equal(await editor.locator('.ev-end-date').inputValue(), date_input(third));
    assert.equal(await editor.locator('.ev-start-time').inputValue(), '09:00');

    // An hour later from this occurrence: every occurrence, the first one too, moves an hour.
    await editor.locator('.ev-start-time').fill('10:00');
    await editor.locator('.ev-end-time').fill('11:00');
    await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
    await editor.waitFor({ state: 'detached', timeout: WAIT_MS });
    const series = await titled(page, 'Série du mercredi');
    const moved = new Date(start.getTime() + 3600000);
    assert.equal(series[0].event.start, moved.toISOString().replace('.000Z', 'Z'));
    assert.equal(series[0].start, series[0].event.start);
    await call(page, 'cal_delete', { uid: series[0].event.uid, notify: false });
  });

  it('moves a series with a moved and a cancelled occurrence by an hour, keeping its length and reminder', async (t) => {
    const wednesday = first_wednesday_in_grid();
    const day = (n, hour, minute = 0) => new Date(wednesday.getFullYear(), wednesday.getMonth(), wednesday.getDate() + n, hour, minute);
    const page = await open('&calendar=1');
    const series = {
      ...event('Série à déplacer', day(0, 9), day(0, 9, 30), { rrule: 'FREQ=WEEKLY;COUNT=5', location: '' }),
      reminderMinutes: 10,
      exdates: [day(14, 9).toISOString()],
    };
    await call(page, 'cal_save', { event: series, notify: false });
    const [first] = await titled(page, 'Série à déplacer');
    // The second occurrence moved to Thursday afternoon.
    await call(page, 'cal_save', {
      event: { ...event('Occurrence décalée', day(8, 14), day(8, 14, 30), { location: '' }), uid: first.event.uid, recurrenceId: day(7, 9).toISOString() },
      notify: false,
    });
    const shown = async () =>
      (await call(page, 'cal_between', { from: day(-7, 0).getTime(), to: day(42, 0).getTime() }))
        .filter((o) => o.event.uid === first.event.uid)
        .map((o) => [o.event.summary, new Date(o.start).getTime(), new Date(o.end).getTime() - new Date(o.start).getTime()]);
    const half_hour = 1_800_000;
    const expected = (hour) => [
      ['Série à déplacer', day(0, hour).getTime(), half_hour],
      ['Occurrence décalée', day(8, 14).getTime(), half_hour],
      ['Série à déplacer', day(21, hour).getTime(), half_hour],
      ['Série à déplacer', day(28, hour).getTime(), half_hour],
    ];
    assert.deepEqual(await shown(), expected(9));

    const chips = page.locator('.chip-ev', { hasText: 'Série à déplacer' });
    await until('the series chips', async () => (await chips.count()) === 3);
    await chips.first().click();
    const editor = page.locator('.event-editor');
    assert.equal(await editor.locator('.ev-reminder option:checked').textContent(), '10 minutes avant');
    await editor.locator('.ev-start-time').fill('10:00');
    assert.equal(await editor.locator('.ev-end-time').inputValue(), '10:30');
    await page.setViewportSize(MIN_SIZE);
    await screenshot_themes(session, page, t, 'calendar-editor-series-moved-min');
    await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
    await editor.waitFor({ state: 'detached', timeout: WAIT_MS });

    // Each occurrence once where it belongs: the moved one where it was put, the cancelled one
    // still cancelled, the others an hour later and as long as before.
    assert.deepEqual(await shown(), expected(10));
    assert.equal((await titled(page, 'Série à déplacer'))[0].event.reminderMinutes, 10);
    await call(page, 'cal_delete', { uid: first.event.uid, notify: false });
    assert.deepEqual(await shown(), []);
  });

  it('says when the answer to an invitation could not be sent, and lets it be given again', async (t) => {
    await call(await open(), 'account_save', { account: { ...account, smtpPort: await dead_port() } });
    const page = await open();
    await page.locator('.list .row', { hasText: 'Atelier budget' }).click({ timeout: WAIT_MS });
    const banner = page.locator('.invite');
    await banner.locator('strong', { hasText: 'Atelier budget' }).waitFor({ timeout: WAIT_MS });
    await banner.locator('button', { hasText: 'Accepter' }).click();
    await banner.locator('.error', { hasText: /^Réponse non envoyée \(vous pouvez répondre à nouveau\) : Envoi impossible/ })
      .waitFor({ timeout: WAIT_MS });
    assert.equal(await banner.getByText('Déjà répondu').count(), 0);
    assert.equal(await banner.locator('button.on').count(), 0);
    assert.deepEqual(await titled(page, 'Atelier budget'), []);
    await page.setViewportSize(MIN_SIZE);
    await screenshot_themes(session, page, t, 'calendar-invitation-not-sent-min');
    await page.setViewportSize({ width: 1400, height: 860 });

    // The server is reachable again: the same button gives the answer.
    await call(page, 'account_save', { account });
    await banner.locator('button', { hasText: 'Accepter' }).click();
    await page.locator('.toast', { hasText: 'Réponse envoyée : accepter' }).waitFor({ timeout: WAIT_MS });
    await banner.getByText("Déjà répondu, vous pouvez changer d'avis.").waitFor({ timeout: WAIT_MS });
    assert.equal(await banner.locator('.error').count(), 0);
    assert.equal((await titled(page, 'Atelier budget')).length, 1);
  });
});

// Another program's weekly call on Saturdays at 11:30 in New York, until 10 April 2027, its third
// occurrence moved to the Monday afternoon and its fifth cancelled. New York changes its clocks
// on 14 March, Paris (the host) on the 28th, Sydney (the browser) goes back on 4 April: the
// cancelled occurrence is at 02:30 in Sydney that night, an hour before the change.
const NEW_YORK_SERIES = `BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Autre//Agenda//FR
BEGIN:VEVENT
UID:point-ny@autre
DTSTAMP:20270101T000000Z
DTSTART;TZID=America/New_York:20270306T113000
DTEND;TZID=America/New_York:20270306T121500
SUMMARY:Point New York
RRULE:FREQ=WEEKLY;UNTIL=20270410T153000Z
EXDATE;TZID=America/New_York:20270403T113000
END:VEVENT
BEGIN:VEVENT
UID:point-ny@autre
DTSTAMP:20270101T000000Z
RECURRENCE-ID;TZID=America/New_York:20270320T113000
DTSTART;TZID=America/New_York:20270322T140000
DTEND;TZID=America/New_York:20270322T144500
SUMMARY:Point décalé
END:VEVENT
END:VCALENDAR
`.replace(/\n/g, '\r\n');

const OCCURRENCES_READER = join(dirname(fileURLToPath(import.meta.url)), '..', 'calendar', 'occurrences_with_icalendar.py');

/** The occurrences python's icalendar and dateutil read in `file` within [from, to) (Dates). */
async function occurrences_read_by_icalendar(file, from, to) {
  const ics = (d) => d.toISOString().replace(/[-:]|\.\d+/g, '');
  const { stdout } = await promisify(execFile)('/usr/bin/python3', [OCCURRENCES_READER, file, ics(from), ics(to)]);
  return JSON.parse(stdout);
}

// Another program's call on Mondays at 20:00 in Paris (Tuesdays at 06:00 in Sydney), its second
// occurrence moved to the Thursday morning and its third cancelled.
const PARIS_MONDAYS = `BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Autre//Agenda//FR
BEGIN:VEVENT
UID:appel@autre
DTSTAMP:20260101T000000Z
DTSTART;TZID=Europe/Paris:20261102T200000
DTEND;TZID=Europe/Paris:20261102T210000
SUMMARY:Appel
RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=4
EXDATE;TZID=Europe/Paris:20261116T200000
END:VEVENT
BEGIN:VEVENT
UID:appel@autre
DTSTAMP:20260101T000000Z
RECURRENCE-ID;TZID=Europe/Paris:20261109T200000
DTSTART;TZID=Europe/Paris:20261112T080000
DTEND;TZID=Europe/Paris:20261112T090000
SUMMARY:Appel déplacé
END:VEVENT
END:VCALENDAR
`.replace(/\n/g, '\r\n');

/** Goes to the month of `year` (`month` 1-12) as the browser's zone counts months from today. */
async function show_month(page, year, month, title, timeZone = 'Australia/Sydney') {
  const [now_year, now_month] = new Intl.DateTimeFormat('en-CA', { timeZone, year: 'numeric', month: '2-digit' })
    .format(new Date())
    .split('-')
    .map(Number);
  const months = (year - now_year) * 12 + month - now_month;
  for (let i = 0; i < Math.abs(months); i++) {
    await page.locator(`.cal-head .icon-btn[title="${months > 0 ? 'Mois suivant' : 'Mois précédent'}"]`).click();
  }
  await page.locator('.cal-head h1', { hasText: title }).waitFor(WAIT);
}

describe('a series of another zone moved in the editor', () => {
  let session;
  let page;

  before(async () => {
    session = await start_session({ env: { TZ: 'Europe/Paris' }, timezoneId: 'Australia/Sydney' });
  });
  after(async () => {
    await page?.close().catch(() => {});
    await session?.close();
  });

  it('moves every occurrence by an hour, the last one kept and the cancelled one still out', async () => {
    const file = join(session.home, '.ovmail', 'calendar.ics');
    await mkdir(dirname(file), { recursive: true });
    await writeFile(file, NEW_YORK_SERIES);
    page = await session.open('&calendar=1');
    await page.locator('.calendar .month .cell').first().waitFor(WAIT);
    // Its grid runs from 1 March to 11 April.
    await show_month(page, 2027, 3, 'mars 2027');

    const from = new Date(Date.UTC(2027, 2, 1));
    const to = new Date(Date.UTC(2027, 3, 20));
    const shown = async () => (await call(page, 'cal_between', { from: from.getTime(), to: to.getTime() })).map((o) => [o.start, o.end, o.event.summary]);
    const at = (hour, minutes) => [
      [`2027-03-06T${hour + 1}:${minutes}:00Z`, 'Point New York'],
      [`2027-03-13T${hour + 1}:${minutes}:00Z`, 'Point New York'],
      ['2027-03-22T18:00:00Z', 'Point décalé'],
      [`2027-03-27T${hour}:${minutes}:00Z`, 'Point New York'],
      [`2027-04-10T${hour}:${minutes}:00Z`, 'Point New York'],
    ].map(([start, summary]) => [start, new Date(Date.parse(start) + 2_700_000).toISOString().replace('.000Z', 'Z'), summary]);
    assert.deepEqual(await shown(), at(15, 30));
    assert.deepEqual(await occurrences_read_by_icalendar(file, from, to), at(15, 30));
    // In Sydney: 7, 14 and 28 March and 11 April, the moved one on the 23rd.
    await chips_on(page, 'Point New York', [6, 13, 27, 41]);
    await chips_on(page, 'Point décalé', [22]);

    // Its first occurrence, at 03:30 in Sydney, an hour later.
    await page.locator('.chip-ev', { hasText: 'Point New York' }).first().click();
    const editor = page.locator('.event-editor');
    assert.equal(await editor.locator('.ev-start-date').inputValue(), '2027-03-07');
    assert.equal(await editor.locator('.ev-start-time').inputValue(), '03:30');
    await editor.locator('.ev-start-time').fill('04:30');
    assert.equal(await editor.locator('.ev-end-time').inputValue(), '05:15');
    await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
    await editor.waitFor({ state: 'detached', ...WAIT });

    // 12:30 in New York each, as long as before; the moved one stays where it was put.
    assert.deepEqual(await shown(), at(16, 30));
    await until('the grid shows the series moved', async () =>
      (await page.locator('.chip-ev', { hasText: 'Point New York' }).first().innerText()).startsWith('04:30'),
    );
    await chips_on(page, 'Point New York', [6, 13, 27, 41]);
    await chips_on(page, 'Point décalé', [22]);
    assert.deepEqual(await occurrences_read_by_icalendar(file, from, to), at(16, 30));
  });

  it('moves a weekly series to the next day of its own zone, each exception with its occurrence', async () => {
    const file = join(session.home, '.ovmail', 'calendar.ics');
    await writeFile(file, PARIS_MONDAYS);
    await page?.close();
    page = await session.open('&calendar=1');
    await page.locator('.calendar .month .cell').first().waitFor(WAIT);
    await show_month(page, 2026, 11, 'novembre 2026');

    const from = new Date(Date.UTC(2026, 9, 26));
    const to = new Date(Date.UTC(2026, 11, 1));
    const shown = async () => (await call(page, 'cal_between', { from: from.getTime(), to: to.getTime() })).map((o) => [o.start, o.end, o.event.summary]);
    const calls = (...days) => days.map((day) => [`2026-11-${day}T19:00:00Z`, `2026-11-${day}T20:00:00Z`, 'Appel']);
    const moved = ['2026-11-12T07:00:00Z', '2026-11-12T08:00:00Z', 'Appel déplacé'];
    assert.deepEqual(await shown(), [...calls('02'), moved, ...calls('23')]);

    // Its first occurrence, on Tuesday 3 November at 06:00 in Sydney, to the Wednesday.
    await page.locator('.chip-ev', { hasText: 'Appel' }).first().click();
    const editor = page.locator('.event-editor');
    assert.equal(await editor.locator('.ev-start-date').inputValue(), '2026-11-03');
    assert.equal(await editor.locator('.ev-start-time').inputValue(), '06:00');
    await editor.locator('.ev-start-date').fill('2026-11-04');
    await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
    await editor.waitFor({ state: 'detached', ...WAIT });

    // Tuesdays at 20:00 in Paris: the cancelled one still out, the moved one where it was put.
    await until('the series moved', async () => JSON.stringify(await shown()) === JSON.stringify([...calls('03'), moved, ...calls('24')]));
    assert.deepEqual(await occurrences_read_by_icalendar(file, from, to), [...calls('03'), moved, ...calls('24')]);
    assert.match(await readFile(file, 'utf8'), /\r\nRRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=4\r\n/);
  });
});

// Another program's meeting on each month's fifth Friday at 09:00 in Paris, five times from
// 30 January 2026 (29 May, 31 July, 30 October, 29 January 2027).
const FIFTH_FRIDAYS = `BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Autre//Agenda//FR
BEGIN:VEVENT
UID:cloture@autre
DTSTAMP:20260101T000000Z
DTSTART;TZID=Europe/Paris:20260130T090000
DTEND;TZID=Europe/Paris:20260130T100000
SUMMARY:Clôture
RRULE:FREQ=MONTHLY;BYDAY=5FR;COUNT=5
END:VEVENT
END:VCALENDAR
`.replace(/\n/g, '\r\n');

describe('a series moved in the editor and back again', () => {
  let session;
  let page;

  before(async () => {
    session = await start_session({ env: { TZ: 'Europe/Paris' }, timezoneId: 'Europe/Paris' });
  });
  after(async () => {
    await page?.close().catch(() => {});
    await session?.close();
  });

  it('keeps the first meeting of a fifth-Friday series and adds none at its end', async () => {
    const file = join(session.home, '.ovmail', 'calendar.ics');
    await mkdir(dirname(file), { recursive: true });
    await writeFile(file, FIFTH_FRIDAYS);
    page = await session.open('&calendar=1');
    await page.locator('.calendar .month .cell').first().waitFor(WAIT);
    // Its grid runs from Monday 29 December 2025: 30 January is its cell 32.
    await show_month(page, 2026, 1, 'janvier 2026', 'Europe/Paris');

    const from = new Date(Date.UTC(2026, 0, 1));
    const to = new Date(Date.UTC(2028, 1, 1));
    const starts = async () => (await call(page, 'cal_between', { from: from.getTime(), to: to.getTime() })).map((o) => o.start);
    const meetings = (january) => [january, '2026-05-29T07:00:00Z', '2026-07-31T07:00:00Z', '2026-10-30T08:00:00Z', '2027-01-29T08:00:00Z'];
    const first = meetings('2026-01-30T08:00:00Z');
    assert.deepEqual(await starts(), first);
    await chips_on(page, 'Clôture', [32]);

    // Its first meeting a day back in the editor, then forward again.
    const editor = page.locator('.event-editor');
    for (const [day, moved, cell] of [
      ['2026-01-29', meetings('2026-01-29T08:00:00Z'), 31],
      ['2026-01-30', first, 32],
    ]) {
      await page.locator('.chip-ev', { hasText: 'Clôture' }).first().click();
      assert.equal(await editor.locator('.ev-start-time').inputValue(), '09:00');
      await editor.locator('.ev-start-date').fill(day);
      await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
      await editor.waitFor({ state: 'detached', ...WAIT });
      let shown = [];
      await until(`the series starting on ${day}`, async () => {
        shown = await starts();
        return JSON.stringify(shown) === JSON.stringify(moved);
      }).catch(() => undefined);
      assert.deepEqual(shown, moved);
      const read = (await occurrences_read_by_icalendar(file, from, to)).map(([start]) => start);
      assert.deepEqual(read, moved);
      // The grid shows it there before it is opened again.
      await chips_on(page, 'Clôture', [cell]);
    }
    assert.match(await readFile(file, 'utf8'), /\r\nRRULE:FREQ=MONTHLY;BYDAY=5FR;COUNT=5\r\n/);
    assert.doesNotMatch(await readFile(file, 'utf8'), /EXDATE/);
  });
});

/** A series of another program at 09:00 in Paris on Mondays, Wednesdays and Fridays. */
function weekdays_series(uid, start, end_part, lines = 'END:VEVENT\n') {
  return `BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Autre//Agenda//FR
BEGIN:VEVENT
UID:${uid}
DTSTAMP:20260101T000000Z
DTSTART;TZID=Europe/Paris:${start}T090000
DTEND;TZID=Europe/Paris:${start}T100000
SUMMARY:Point
RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;${end_part}
${lines}END:VCALENDAR
`.replace(/\n/g, '\r\n');
}

describe('a change of day or time of one occurrence of a series in the editor', () => {
  let session;
  let page;
  let file;

  before(async () => {
    session = await start_session({ env: { TZ: 'Europe/Paris' }, timezoneId: 'Europe/Paris' });
    file = join(session.home, '.ovmail', 'calendar.ics');
    await mkdir(dirname(file), { recursive: true });
  });
  afterEach(async () => {
    await page?.close().catch(() => {});
  });
  after(async () => {
    await session?.close();
  });

  /** Opens the calendar on `year`-`month` with `calendar` as its file. */
  async function open_on(calendar, year, month, title) {
    await writeFile(file, calendar);
    page = await session.open('&calendar=1');
    await page.locator('.calendar .month .cell').first().waitFor(WAIT);
    await show_month(page, year, month, title, 'Europe/Paris');
  }

  /** Opens the chip titled `title` in grid cell `cell`, sets what `change` sets and saves. */
  async function change_in_editor(cell, title, change) {
    await page.locator('.month .cell').nth(cell).locator('.chip-ev', { hasText: title }).click();
    const editor = page.locator('.event-editor');
    await change(editor);
    await editor.locator('button.primary', { hasText: 'Enregistrer' }).click();
    await editor.waitFor({ state: 'detached', ...WAIT });
    return editor;
  }

  /** Waits for the starts of the occurrences within [from, to) to be `expected`; the other reader agrees. */
  async function starts_become(from, to, expected) {
    let shown = [];
    await until(`the starts ${expected.join(' ')}`, async () => {
      shown = (await call(page, 'cal_between', { from: from.getTime(), to: to.getTime() })).map((o) => o.start);
      return JSON.stringify(shown) === JSON.stringify(expected);
    }).catch(() => undefined);
    assert.deepEqual(shown, expected);
    const read = (await occurrences_read_by_icalendar(file, from, to)).map(([start]) => start);
    assert.deepEqual(read, expected);
  }

  it('moves a later occurrence of a Monday, Wednesday and Friday series given the next day alone', async (t) => {
    // Six meetings from Monday 7 December 2026; the grid runs from Monday 30 November.
    await open_on(weekdays_series('mlv@autre', '20261207', 'COUNT=6'), 2026, 12, 'décembre 2026');
    const from = new Date(Date.UTC(2026, 11, 1));
    const to = new Date(Date.UTC(2027, 0, 1));
    const at = (...days) => days.map((day) => `2026-12-${two(day)}T08:00:00Z`);
    await starts_become(from, to, at(7, 9, 11, 14, 16, 18));
    await chips_on(page, 'Point', [7, 9, 11, 14, 16, 18]);

    // Friday 18 opened: the editor shows its own date; Saturday 19 given.
    await change_in_editor(18, 'Point', async (editor) => {
      assert.equal(await editor.locator('.ev-start-date').inputValue(), '2026-12-18');
      await editor.locator('.ev-start-date').fill('2026-12-19');
      await page.setViewportSize(MIN_SIZE);
      await screenshot_themes(session, page, t, 'calendar-editor-later-occurrence-min');
    });
    await starts_become(from, to, at(7, 9, 11, 14, 16, 19));
    await chips_on(page, 'Point', [7, 9, 11, 14, 16, 19]);
    const saved = await readFile(file, 'utf8');
    assert.match(saved, /\r\nDTSTART;TZID=Europe\/Paris:20261207T090000\r\nDTEND/);
    assert.match(saved, /\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6\r\n/);
  });

  it('keeps the cancelled first date of a series given another time cancelled', async () => {
    // From Monday 4 January 2027, that Monday cancelled as invitations write it; the grid runs
    // from Monday 28 December.
    await open_on(
      weekdays_series('annule@autre', '20270104', 'COUNT=6', 'EXDATE;TZID=Europe/Paris:20270104T090000\nEND:VEVENT\n'),
      2027,
      1,
      'janvier 2027',
    );
    const from = new Date(Date.UTC(2027, 0, 1));
    const to = new Date(Date.UTC(2027, 1, 1));
    const at = (hour, ...days) => days.map((day) => `2027-01-${two(day)}T${two(hour)}:00:00Z`);
    await starts_become(from, to, at(8, 6, 8, 11, 13, 15));

    // Its Wednesday 6 given 10:00.
    await change_in_editor(9, 'Point', async (editor) => {
      assert.equal(await editor.locator('.ev-start-date').inputValue(), '2027-01-06');
      await editor.locator('.ev-start-time').fill('10:00');
    });
    await starts_become(from, to, at(9, 6, 8, 11, 13, 15));
    await chips_on(page, 'Point', [9, 11, 14, 16, 18]);
    assert.match(await readFile(file, 'utf8'), /\r\nEXDATE;TZID=Europe\/Paris:20270104T100000\r\n/);
  });

  it('keeps every meeting of a series with a moved one when its first is moved later and back', async () => {
    // Eight meetings from Monday 5 January 2026, Wednesday 7 moved to 15:00; the grid runs from
    // Monday 29 December 2025.
    await open_on(
      weekdays_series(
        'aller-retour@autre',
        '20260105',
        'COUNT=8',
        'END:VEVENT\nBEGIN:VEVENT\nUID:aller-retour@autre\nDTSTAMP:20260101T000000Z\n' +
          'RECURRENCE-ID;TZID=Europe/Paris:20260107T090000\nDTSTART;TZID=Europe/Paris:20260107T150000\n' +
          'DTEND;TZID=Europe/Paris:20260107T160000\nSUMMARY:Point décalé\nEND:VEVENT\n',
      ),
      2026,
      1,
      'janvier 2026',
    );
    const from = new Date(Date.UTC(2026, 0, 1));
    const to = new Date(Date.UTC(2026, 2, 1));
    const at = (...days) => days.map((day) => `2026-01-${two(day)}T08:00:00Z`);
    const all = [...at(5), '2026-01-07T14:00:00Z', ...at(9, 12, 14, 16, 19, 21)];
    await starts_become(from, to, all);

    // Monday 5 to Thursday 8, then back from Thursday 8.
    await change_in_editor(7, 'Point', async (editor) => editor.locator('.ev-start-date').fill('2026-01-08'));
    await starts_become(from, to, ['2026-01-07T14:00:00Z', ...at(8, 9, 12, 14, 16, 19, 21)]);
    await chips_on(page, 'Point', [10, 11, 14, 16, 18, 21, 23]);
    await change_in_editor(10, 'Point', async (editor) => {
      assert.equal(await editor.locator('.ev-start-date').inputValue(), '2026-01-08');
      await editor.locator('.ev-start-date').fill('2026-01-05');
    });
    await starts_become(from, to, all);
    await chips_on(page, 'Point', [7, 11, 14, 16, 18, 21, 23]);
    await chips_on(page, 'Point décalé', [9]);
    assert.doesNotMatch(await readFile(file, 'utf8'), /EXDATE/);
  });
});
