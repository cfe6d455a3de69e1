import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { calendarApi } from '../../lib/api';
import type { AccountInfo, CalendarEvent } from '../../lib/types';
import { EventEditor, attendee_of, date_problem, reminder_label } from './EventEditor';
import { new_event, next_full_hour, occurrence_on_day } from './model';

let host: HTMLDivElement;
afterEach(() => {
  act(() => render(null, host));
  host.remove();
});

const ME: AccountInfo = { id: 'a1', name: 'Perso', email: 'Me@Example.org', displayName: 'Moi', signature: '', color: '#123456' };

function buttons(event: CalendarEvent): string[] {
  host = document.createElement('div');
  document.body.append(host);
  act(() => render(<EventEditor event={event} accounts={[ME]} contacts={[]} onClose={() => undefined} />, host));
  return [...host.querySelectorAll('.ev-actions button')].map((b) => b.textContent ?? '');
}

describe('EventEditor', () => {
  const guest = { email: 'bob@example.org', name: 'Bob', partstat: 'ACCEPTED' };
  const stored = { ...new_event(new Date(2026, 11, 15, 9), 'a1'), uid: 'u@x', attendees: [guest] };

  it('offers to tell the participants only for events the user organizes', () => {
    const cases: [string, CalendarEvent, string[]][] = [
      ['new, without participants', new_event(new Date(2026, 11, 15, 9), 'a1'), ['Annuler', 'Enregistrer']],
      ['new, with one', { ...new_event(new Date(2026, 11, 15, 9), 'a1'), attendees: [guest] },
        ['Annuler', 'Enregistrer seulement', 'Enregistrer et inviter']],
      ['organized by an account, in other letter case', { ...stored, organizerEmail: 'me@example.ORG' },
        ['Supprimer', 'Annuler', 'Enregistrer seulement', 'Enregistrer et prévenir']],
      ['received by invitation', { ...stored, organizerEmail: 'alice@example.org' }, ['Supprimer', 'Annuler', 'Enregistrer']],
    ];
    for (const [what, event, expected] of cases) {
      expect(buttons(event), what).toEqual(expected);
      act(() => render(null, host));
      host.remove();
    }
    host = document.createElement('div');
  });

  it('refuses an empty or incomplete date, and years an instant cannot hold', () => {
    const cases: [string, string | null][] = [
      ['2026-03-14', null],
      ['', 'Date de début incomplète : indiquez le jour, le mois et l\'année.'],
      ['0026-03-14', 'Date de début incomplète : indiquez l\'année sur quatre chiffres.'],
      ['3000-06-01', 'Date de début hors des années 1679 à 2261.'],
      ['1678-06-01', 'Date de début hors des années 1679 à 2261.'],
    ];
    for (const [text, problem] of cases) expect(date_problem(text, 'de début'), text).toBe(problem);
  });

  it('shows a reminder or an account that is none of its choices, and saves it unchanged', async () => {
    const save = vi.spyOn(calendarApi, 'save').mockResolvedValue(null);
    const cases: [string, Partial<CalendarEvent>, string, string][] = [
      ['10 minutes, no account', { reminderMinutes: 10, accountId: null }, '10 minutes avant', 'Aucun compte'],
      ['2 hours, a removed account', { reminderMinutes: 120, accountId: 'gone' }, '2 heures avant', 'Compte inconnu (gone)'],
      ['no reminder written as -5', { reminderMinutes: -5 }, 'Aucun rappel', 'Perso'],
    ];
    for (const [what, patch, reminder, account] of cases) {
      const event = { ...stored, summary: 'Point', ...patch };
      buttons(event);
      const shown = (cls: string) => {
        const select = host.querySelector<HTMLSelectElement>(cls)!;
        return select.selectedOptions[0]?.textContent;
      };
      expect(shown('.ev-reminder'), what).toBe(reminder);
      expect(shown('.ev-account'), what).toBe(account);
      await act(async () => host.querySelector<HTMLButtonElement>('.ev-actions button:last-child')!.click());
      const sent = save.mock.lastCall![0];
      expect([sent.reminderMinutes, sent.accountId], what).toEqual([event.reminderMinutes, event.accountId]);
      act(() => render(null, host));
      host.remove();
    }
    save.mockRestore();
    host = document.createElement('div');
  });

  it('moves the start with the end, keeping the length', () => {
    buttons({ ...stored, start: new Date(2026, 11, 15, 9).toISOString(), end: new Date(2026, 11, 15, 9, 30).toISOString() });
    const input = (cls: string) => host.querySelector<HTMLInputElement>(cls)!;
    act(() => {
      input('.ev-start-time').value = '23:50';
      input('.ev-start-time').dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect([input('.ev-end-date').value, input('.ev-end-time').value]).toEqual(['2026-12-16', '00:20']);
    act(() => {
      input('.ev-start-date').value = '2027-01-04';
      input('.ev-start-date').dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect([input('.ev-end-date').value, input('.ev-end-time').value]).toEqual(['2027-01-05', '00:20']);
  });

  it('sends the occurrence opened with its new times, the rule and exceptions as they came', async () => {
    const save = vi.spyOn(calendarApi, 'save').mockResolvedValue(null);
    const at = (...p: number[]) => new Date(p[0]!, p[1]!, p[2]!, p[3] ?? 0).toISOString();
    const series = {
      ...stored,
      summary: 'Point',
      attendees: [],
      start: at(2026, 2, 2, 10),
      end: at(2026, 2, 2, 11),
      rrule: 'FREQ=WEEKLY;UNTIL=20260406T080000Z',
      exdates: [at(2026, 2, 23, 10), at(2026, 3, 6, 10)],
    };
    host = document.createElement('div');
    document.body.append(host);
    const occurrence = { event: series, start: at(2026, 2, 30, 10), end: at(2026, 2, 30, 11) };
    act(() => render(<EventEditor event={series} at={occurrence} accounts={[ME]} contacts={[]} onClose={() => undefined} />, host));
    const input = host.querySelector<HTMLInputElement>('.ev-start-time')!;
    act(() => {
      input.value = '11:00';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => host.querySelector<HTMLButtonElement>('.ev-actions button:last-child')!.click());
    const [sent, , named] = save.mock.lastCall!;
    // The occurrence opened, an hour later, named by its start; the back-end moves the rest.
    expect([sent.start, sent.end, sent.rrule, sent.exdates, named]).toEqual([
      at(2026, 2, 30, 11),
      at(2026, 2, 30, 12),
      series.rrule,
      series.exdates,
      occurrence.start,
    ]);
    expect(reminder_label(1)).toBe('1 minute avant');
    expect(reminder_label(2880)).toBe('2 jours avant');
    save.mockRestore();
  });

  it('names the later occurrence of a series of dates it was opened at', async () => {
    const save = vi.spyOn(calendarApi, 'save').mockResolvedValue(null);
    // Dates of its own (RDATE) make a series the page sees without a rule.
    const series = { ...stored, summary: 'Cours', attendees: [], start: new Date(2026, 2, 2, 10).toISOString(), end: new Date(2026, 2, 2, 11).toISOString() };
    const occurrence = { event: series, start: new Date(2026, 2, 4, 10).toISOString(), end: new Date(2026, 2, 4, 11).toISOString() };
    host = document.createElement('div');
    document.body.append(host);
    act(() => render(<EventEditor event={series} at={occurrence} accounts={[ME]} contacts={[]} onClose={() => undefined} />, host));
    const title = host.querySelector<HTMLInputElement>('.ev-title')!;
    act(() => {
      title.value = 'Cours de chant';
      title.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => host.querySelector<HTMLButtonElement>('.ev-actions button:last-child')!.click());
    const [sent, , named] = save.mock.lastCall!;
    expect([sent.summary, sent.start, sent.end, named]).toEqual(['Cours de chant', occurrence.start, occurrence.end, occurrence.start]);
    save.mockRestore();
  });

  it('reads participants back as attendees, keeping their answers', () => {
    expect(attendee_of('"Bob B." <BOB@example.org>', [guest])).toEqual({ email: 'BOB@example.org', name: 'Bob B.', partstat: 'ACCEPTED' });
    expect(attendee_of(' eve@example.org ', [guest])).toEqual({ email: 'eve@example.org', name: '', partstat: 'NEEDS-ACTION' });
  });
});

describe('calendar dates', () => {
  it('places occurrences on the local days they overlap', () => {
    const day = new Date(2026, 11, 15);
    const at = (from: Date, to: Date) => ({ event: new_event(from, null), start: from.toISOString(), end: to.toISOString() });
    expect(occurrence_on_day(at(new Date(2026, 11, 14, 23), new Date(2026, 11, 15, 1)), day)).toBe(true);
    expect(occurrence_on_day(at(new Date(2026, 11, 14), new Date(2026, 11, 15)), day)).toBe(false);
    expect(occurrence_on_day(at(new Date(2026, 11, 16), new Date(2026, 11, 17)), day)).toBe(false);
    // An all-day event whose end was written as its start still shows on its day.
    expect(occurrence_on_day(at(new Date(2026, 11, 15), new Date(2026, 11, 15)), day)).toBe(true);
    expect(occurrence_on_day(at(new Date(2026, 11, 14), new Date(2026, 11, 14)), day)).toBe(false);
    expect(next_full_hour(new Date(2026, 11, 15, 10, 0, 0, 0))).toEqual(new Date(2026, 11, 15, 11));
  });
});
