// The dialog that creates, changes or deletes one event. It saves or deletes, then closes; the
// views follow through "calendar-changed".
import { useEffect, useRef, useState } from 'preact/hooks';
import { RecipientField } from '../../components/RecipientField';
import { calendarApi } from '../../lib/api';
import { error_text } from '../../lib/bridge';
import { confirm_dialog } from '../../lib/system';
import type { AccountInfo, Attendee, CalendarEvent } from '../../lib/types';
import { add_days } from './model';
import './EventEditor.css';

export const RECURRENCE_CHOICES: readonly (readonly [string | null, string])[] = [
  [null, 'Ne se répète pas'],
  ['FREQ=DAILY', 'Chaque jour'],
  ['FREQ=WEEKLY', 'Chaque semaine'],
  ['FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR', 'Chaque jour ouvré (lun. à ven.)'],
  ['FREQ=MONTHLY', 'Chaque mois'],
  ['FREQ=YEARLY', 'Chaque année'],
];

export const REMINDER_CHOICES: readonly (readonly [number, string])[] = [
  [-1, 'Aucun rappel'],
  [0, "À l'heure"],
  [5, '5 minutes avant'],
  [15, '15 minutes avant'],
  [30, '30 minutes avant'],
  [60, '1 heure avant'],
  [1440, '1 jour avant'],
];

const two = (n: number) => String(n).padStart(2, '0');
const date_text = (d: Date) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
const clock_text = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}`;

/** The local date-time of "YYYY-MM-DD" and "HH:MM" (an empty time is midnight). */
function local(date: string, time: string): Date {
  const [y = 1970, m = 1, d = 1] = date.split('-').map(Number);
  const [h = 0, mi = 0] = (time || '00:00').split(':').map(Number);
  return new Date(y, m - 1, d, h, mi);
}

/**
 * What is wrong with a date of the editor ("de début" or "de fin"), or null. An emptied field
 * would read as 1900 and a year typed with two digits as the first century.
 */
export function date_problem(text: string, which: string): string | null {
  const parts = /^(\d{4,})-(\d{2})-(\d{2})$/.exec(text);
  if (!parts) return `Date ${which} incomplète : indiquez le jour, le mois et l'année.`;
  const year = Number(parts[1]);
  if (year < 1000) return `Date ${which} incomplète : indiquez l'année sur quatre chiffres.`;
  if (year < 1679 || year > 2261) return `Date ${which} hors des années 1679 à 2261.`;
  return null;
}

const DAY_MS = 86_400_000;

/** A reminder that is none of the choices, in words (from another program's file). */
export function reminder_label(minutes: number): string {
  if (minutes < 0) return 'Aucun rappel';
  const unit = (n: number, word: string) => `${n} ${word}${n > 1 ? 's' : ''} avant`;
  if (minutes > 0 && minutes % 1440 === 0) return unit(minutes / 1440, 'jour');
  if (minutes > 0 && minutes % 60 === 0) return unit(minutes / 60, 'heure');
  return unit(minutes, 'minute');
}

function participant_text(a: Attendee): string {
  return a.name ? `"${a.name}" <${a.email}>` : a.email;
}

/** A participant text as an attendee, keeping the answer the former attendee had given. */
export function attendee_of(text: string, former: readonly Attendee[]): Attendee {
  const named = /^\s*"?([^"<]*?)"?\s*<([^>]*)>\s*$/.exec(text);
  const name = named ? (named[1] ?? '').trim() : '';
  const email = named ? (named[2] ?? '').trim() : text.trim();
  const before = former.find((a) => a.email.toLowerCase() === email.toLowerCase());
  return { email, name, partstat: before ? before.partstat : 'NEEDS-ACTION' };
}

export interface EventEditorProps {
  event: CalendarEvent;
  /** The occurrence the event was opened at: its own times are shown and changed. */
  at?: { start: string; end: string } | null;
  accounts: readonly AccountInfo[];
  contacts: readonly string[];
  onClose: (changed: boolean) => void;
}

export function EventEditor({ event, at = null, accounts, contacts, onClose }: EventEditorProps) {
  const start0 = new Date(at?.start ?? event.start);
  const end0 = new Date(at?.end ?? event.end);
  const [work, set_work] = useState<CalendarEvent>(event);
  const [start_date, set_start_date] = useState(date_text(start0));
  const [start_time, set_start_time] = useState(clock_text(start0));
  const [end_date, set_end_date] = useState(date_text(event.allDay ? add_days(end0, -1) : end0));
  const [end_time, set_end_time] = useState(clock_text(end0));
  const [guests, set_guests] = useState<string[]>(event.attendees.map(participant_text));
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const title = useRef<HTMLInputElement>(null);
  const is_new = event.uid === '';
  const change = (patch: Partial<CalendarEvent>) => set_work((w) => ({ ...w, ...patch }));

  // A start moved keeps the event's length, as calendar programs do: the end follows it.
  const move_start = (date: string, time: string) => {
    const readable = date_problem(date, '') === null && date_problem(start_date, '') === null && date_problem(end_date, '') === null;
    if (readable) {
      if (work.allDay) {
        const days = Math.round((local(end_date, '00:00').getTime() - local(start_date, '00:00').getTime()) / DAY_MS);
        set_end_date(date_text(add_days(local(date, '00:00'), Math.max(days, 0))));
      } else {
        const length = local(end_date, end_time).getTime() - local(start_date, start_time).getTime();
        const end = new Date(local(date, time).getTime() + Math.max(length, 0));
        set_end_date(date_text(end));
        set_end_time(clock_text(end));
      }
    } else if (date && date > end_date) {
      set_end_date(date);
    }
    set_start_date(date);
    set_start_time(time);
  };

  useEffect(() => title.current?.focus(), []);

  const build = (): CalendarEvent => {
    const start = work.allDay ? local(start_date, '00:00') : local(start_date, start_time);
    let end = work.allDay ? add_days(local(end_date, '00:00'), 1) : local(end_date, end_time);
    if (end.getTime() <= start.getTime()) {
      end = work.allDay ? add_days(local(start_date, '00:00'), 1) : new Date(start.getTime() + 3_600_000);
    }
    // The times are those of the occurrence the editor shows; the rule and the exceptions go
    // back as they came: the back-end decides what the change moves, in the series' own zone.
    return {
      ...work,
      start: start.toISOString(),
      end: end.toISOString(),
      attendees: guests.map((text) => attendee_of(text, event.attendees)),
    };
  };

  const save = async (notify: boolean) => {
    if (!work.summary.trim()) {
      set_error('Donnez un titre au rendez-vous.');
      return;
    }
    const problem = date_problem(start_date, 'de début') ?? date_problem(end_date, 'de fin');
    if (problem) {
      set_error(problem);
      return;
    }
    const built = build();
    // The occurrence of a series the editor was opened at, which the times given change (an
    // override names its own).
    const occurrence = at && !event.recurrenceId ? at.start : null;
    set_busy(true);
    set_error(null);
    try {
      await calendarApi.save(built, notify, occurrence);
      onClose(true);
    } catch (e) {
      set_error(error_text(e));
      set_busy(false);
    }
  };

  const remove = async () => {
    const question =
      `Supprimer « ${work.summary || 'ce rendez-vous'} »` +
      (work.rrule || work.recurrenceId ? ' et toutes ses répétitions' : '') +
      ' ?' +
      (event.attendees.length > 0 ? "\n\nSi vous l'organisez, les participants recevront l'annulation." : '');
    const go = await confirm_dialog(question, {
      title: 'Supprimer le rendez-vous',
      kind: 'warning',
      okLabel: 'Supprimer',
      cancelLabel: 'Annuler',
    });
    if (!go) return;
    set_busy(true);
    try {
      await calendarApi.remove(event.uid, true);
      onClose(true);
    } catch (e) {
      set_error(error_text(e));
      set_busy(false);
    }
  };

  // Only the organizer tells the participants: an event received by invitation is saved for
  // oneself alone.
  const organizer = event.organizerEmail.toLowerCase();
  const may_notify =
    is_new || organizer === '' || accounts.some((a) => a.email.toLowerCase() === organizer);
  const custom_rule = work.rrule && !RECURRENCE_CHOICES.some(([rule]) => rule === work.rrule);
  const rule_value = work.rrule ?? '';
  // Values from elsewhere that are none of the choices are shown as they are and kept.
  const reminder_value = String(work.reminderMinutes < 0 ? -1 : work.reminderMinutes);
  const custom_reminder = !REMINDER_CHOICES.some(([minutes]) => String(minutes) === reminder_value);
  const account_value = work.accountId ?? '';
  const listed_account = accounts.some((a) => a.id === account_value);

  return (
    <div
      class="modal-back"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose(false);
      }}
    >
      <div
        class="modal event-editor"
        role="dialog"
        onKeyDown={(e) => {
          if (e.key === 'Escape') onClose(false);
        }}
      >
        <input
          ref={title}
          type="text"
          class="ev-title"
          placeholder="Titre du rendez-vous"
          value={work.summary}
          onInput={(e) => change({ summary: e.currentTarget.value })}
        />
        <div class="ev-grid">
          <label>Début</label>
          <div class="ev-row">
            <input
              type="date"
              class="ev-start-date"
              value={start_date}
              onInput={(e) => move_start(e.currentTarget.value, start_time)}
            />
            {work.allDay ? null : (
              <input type="time" class="ev-start-time" value={start_time} onInput={(e) => move_start(start_date, e.currentTarget.value)} />
            )}
            <label class="check">
              <input type="checkbox" checked={work.allDay} onChange={(e) => change({ allDay: e.currentTarget.checked })} /> Journée
              entière
            </label>
          </div>
          <label>Fin</label>
          <div class="ev-row">
            <input
              type="date"
              class="ev-end-date"
              min={start_date}
              value={end_date}
              onInput={(e) => set_end_date(e.currentTarget.value)}
            />
            {work.allDay ? null : (
              <input type="time" class="ev-end-time" value={end_time} onInput={(e) => set_end_time(e.currentTarget.value)} />
            )}
          </div>
          <label>Lieu</label>
          <input
            type="text"
            class="ev-location"
            placeholder="Adresse, salle ou lien de visio"
            value={work.location}
            onInput={(e) => change({ location: e.currentTarget.value })}
          />
          <label>Répétition</label>
          <select
            class="ev-repeat"
            value={rule_value}
            onChange={(e) => change({ rrule: e.currentTarget.value || null })}
          >
            {custom_rule ? <option value={rule_value}>{`Règle personnalisée (${rule_value})`}</option> : null}
            {RECURRENCE_CHOICES.map(([rule, label]) => (
              <option key={label} value={rule ?? ''}>
                {label}
              </option>
            ))}
          </select>
          <label>Rappel</label>
          <select
            class="ev-reminder"
            value={reminder_value}
            onChange={(e) => change({ reminderMinutes: Number(e.currentTarget.value) })}
          >
            {custom_reminder ? <option value={reminder_value}>{reminder_label(work.reminderMinutes)}</option> : null}
            {REMINDER_CHOICES.map(([minutes, label]) => (
              <option key={minutes} value={String(minutes)}>
                {label}
              </option>
            ))}
          </select>
          <label>Compte</label>
          <select
            class="ev-account"
            value={account_value}
            onChange={(e) => change({ accountId: e.currentTarget.value || null })}
          >
            {listed_account ? null : (
              <option value={account_value}>{account_value ? `Compte inconnu (${account_value})` : 'Aucun compte'}</option>
            )}
            {accounts.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
              </option>
            ))}
          </select>
          <label>Participants</label>
          <div class="ev-guests">
            <RecipientField label="Participants" list={guests} onChange={set_guests} contacts={contacts} />
          </div>
          <label>Notes</label>
          <textarea
            class="ev-notes"
            rows={3}
            value={work.description}
            onInput={(e) => change({ description: e.currentTarget.value })}
          />
        </div>
        {!is_new && work.rrule ? (
          <div class="muted small">Les modifications s'appliquent à toutes les répétitions.</div>
        ) : null}
        {error ? <div class="error small">{error}</div> : null}
        <div class="ev-actions">
          {is_new ? null : (
            <button type="button" class="danger" disabled={busy} onClick={() => void remove()}>
              Supprimer
            </button>
          )}
          <span class="grow" />
          <button type="button" disabled={busy} onClick={() => onClose(false)}>
            Annuler
          </button>
          {guests.length > 0 && may_notify ? (
            <>
              <button
                type="button"
                disabled={busy}
                title="Enregistrer sans prévenir les participants"
                onClick={() => void save(false)}
              >
                Enregistrer seulement
              </button>
              <button type="button" class="primary" disabled={busy} onClick={() => void save(true)}>
                {busy ? 'Envoi…' : is_new ? 'Enregistrer et inviter' : 'Enregistrer et prévenir'}
              </button>
            </>
          ) : (
            <button type="button" class="primary" disabled={busy} onClick={() => void save(false)}>
              Enregistrer
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
