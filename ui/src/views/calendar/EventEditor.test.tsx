import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { AccountInfo, CalendarEvent } from '../../lib/types';
import { EventEditor, attendee_of, date_problem } from './EventEditor';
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
      ['3000-06-01', 'Date de début hors des années 1678 à 2261.'],
      ['1677-12-31', 'Date de début hors des années 1678 à 2261.'],
    ];
    for (const [text, problem] of cases) expect(date_problem(text, 'de début'), text).toBe(problem);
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
