// What the calendar window and the agenda panel share: dates in local time, the occurrences of
// a range kept fresh, the colour of an occurrence and the record of a new event.
import { useEffect, useRef, useState } from 'preact/hooks';
import { calendarApi } from '../../lib/api';
import { error_text } from '../../lib/bridge';
import { useEvent, useStreamRestored } from '../../lib/events';
import type { AccountInfo, CalendarEvent, Occurrence } from '../../lib/types';

export const DEFAULT_COLOR = '#2456d6';
export const WEEKDAY_HEADERS = ['lun.', 'mar.', 'mer.', 'jeu.', 'ven.', 'sam.', 'dim.'];
const WEEKDAYS = ['dimanche', 'lundi', 'mardi', 'mercredi', 'jeudi', 'vendredi', 'samedi'];
const MONTHS = [
  'janvier', 'février', 'mars', 'avril', 'mai', 'juin',
  'juillet', 'août', 'septembre', 'octobre', 'novembre', 'décembre',
];
const REFRESH_MS = 60_000;

/** Local midnight at the start of the instant's day. */
export function start_of_day(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

/** Local midnight `n` days later (a calendar step: 23 or 25 hours across a clock change). */
export function add_days(d: Date, n: number): Date {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + n);
}

/** The Monday on or before the day. */
export function week_start(d: Date): Date {
  return add_days(start_of_day(d), -((d.getDay() + 6) % 7));
}

/** "lundi 14 décembre". */
export function day_name(d: Date): string {
  return `${WEEKDAYS[d.getDay()]} ${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

/** "décembre 2026". */
export function month_title(d: Date): string {
  return `${MONTHS[d.getMonth()]} ${d.getFullYear()}`;
}

/** The next full hour of local time. */
export function next_full_hour(now: Date = new Date()): Date {
  const d = new Date(now);
  d.setMinutes(0, 0, 0);
  d.setHours(d.getHours() + 1);
  return d;
}

/** An occurrence belongs to every local day it overlaps; one without length, to its start's day. */
export function occurrence_on_day(o: Occurrence, day: Date): boolean {
  const from = start_of_day(day).getTime();
  const to = add_days(day, 1).getTime();
  const start = Date.parse(o.start);
  const end = Date.parse(o.end);
  return start < to && (end > from || (end <= start && start >= from));
}

export function occurrence_color(o: Occurrence, accounts: readonly AccountInfo[]): string {
  return accounts.find((a) => a.id === o.event.accountId)?.color || DEFAULT_COLOR;
}

/** What the editor is open on: an event, and the occurrence it was opened at, if any. */
export interface Editing {
  event: CalendarEvent;
  at?: Occurrence;
}

/**
 * What the editor opens on for an occurrence: its event, or the whole stored event when the
 * occurrence carries it cut (a description of megabytes), so that a save keeps all of it.
 */
export async function editing_at(o: Occurrence): Promise<Editing> {
  if (!o.event.cut) return { event: o.event, at: o };
  const whole = await calendarApi.event(o.event.uid, o.event.recurrenceId ?? null);
  if (!whole) throw "Ce rendez-vous n'est plus dans l'agenda.";
  return { event: whole, at: o };
}

/**
 * Opens occurrences in the editor through `editing_at`: the opener, and why the last one could
 * not open (null when it did). Only the latest click opens.
 */
export function useOccurrenceOpener(set_editing: (editing: Editing) => void): [(o: Occurrence) => void, string | null] {
  const [error, set_error] = useState<string | null>(null);
  const latest = useRef(0);
  const open = (o: Occurrence) => {
    const ticket = ++latest.current;
    set_error(null);
    editing_at(o).then(
      (editing) => ticket === latest.current && set_editing(editing),
      (e: unknown) => ticket === latest.current && set_error(error_text(e)),
    );
  };
  return [open, error];
}

export function new_event(start: Date, account: string | null): CalendarEvent {
  return {
    uid: '',
    summary: '',
    location: '',
    description: '',
    start: start.toISOString(),
    end: new Date(start.getTime() + 3_600_000).toISOString(),
    allDay: false,
    organizerEmail: '',
    organizerName: '',
    attendees: [],
    status: 'CONFIRMED',
    sequence: 0,
    reminderMinutes: 15,
    accountId: account,
    rrule: null,
    exdates: [],
  };
}

const NONE: Occurrence[] = [];

/**
 * The occurrences from `from` (included) to `to` (excluded), loaded at once, then again on
 * every "calendar-changed", when the event stream comes back after a loss, and every minute. An
 * answer for a range no longer shown is dropped. While not `wanted`, nothing is loaded and the
 * list is empty, so that what it held is never shown once it is wanted again.
 */
export function useOccurrences(from: Date, to: Date, wanted = true): Occurrence[] {
  const [list, set_list] = useState<Occurrence[]>(NONE);
  const [reload, set_reload] = useState(0);
  const from_ms = from.getTime();
  const to_ms = to.getTime();
  useEvent('calendar-changed', () => set_reload((n) => n + 1));
  useStreamRestored(() => set_reload((n) => n + 1));
  useEffect(() => {
    if (!wanted) {
      set_list(NONE);
      return undefined;
    }
    let current = true;
    const load = () =>
      calendarApi.between(from_ms, to_ms).then(
        (answer) => current && set_list(Array.isArray(answer) ? answer : []),
        () => current && set_list([]),
      );
    void load();
    const timer = window.setInterval(load, REFRESH_MS);
    return () => {
      current = false;
      window.clearInterval(timer);
    };
  }, [from_ms, to_ms, reload, wanted]);
  return wanted ? list : NONE;
}
