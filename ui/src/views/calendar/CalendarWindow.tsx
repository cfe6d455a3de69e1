// The calendar window: a month of six weeks, a week, or the agenda of the coming days, with the
// list of the picked day beside the month; events open in the editor.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { composeApi, mailApi } from '../../lib/api';
import { same_day, time_text } from '../../lib/format';
import type { AccountInfo, Occurrence } from '../../lib/types';
import { EventEditor } from './EventEditor';
import {
  WEEKDAY_HEADERS,
  add_days,
  day_name,
  type Editing,
  month_title,
  new_event,
  occurrence_color,
  occurrence_on_day,
  start_of_day,
  useOccurrenceOpener,
  useOccurrences,
  week_start,
} from './model';
import { OccurrenceButton } from './OccurrenceButton';
import './CalendarWindow.css';

type Mode = 'month' | 'week' | 'agenda';

const AGENDA_DAYS = 30;
const CHIPS_PER_CELL = 3;

const MODES: readonly (readonly [Mode, string])[] = [
  ['month', 'Mois'],
  ['week', 'Semaine'],
  ['agenda', 'Agenda'],
];

const STEP_TITLES: Record<Mode, readonly [string, string]> = {
  month: ['Mois précédent', 'Mois suivant'],
  week: ['Semaine précédente', 'Semaine suivante'],
  agenda: ['Période précédente', 'Période suivante'],
};

function first_of_month(d: Date): Date {
  return new Date(d.getFullYear(), d.getMonth(), 1);
}

/** The days a view shows, from the first (local midnight) for `count` days. */
function view_days(mode: Mode, month: Date, picked: Date): { first: Date; count: number } {
  if (mode === 'month') return { first: week_start(month), count: 42 };
  if (mode === 'week') return { first: week_start(picked), count: 7 };
  return { first: start_of_day(picked), count: AGENDA_DAYS };
}

export function CalendarWindow() {
  const [mode, set_mode] = useState<Mode>('month');
  const [month, set_month] = useState(() => first_of_month(new Date()));
  const [picked, set_picked] = useState(() => start_of_day(new Date()));
  const [editing, set_editing] = useState<Editing | null>(null);
  const [open_at, open_error] = useOccurrenceOpener(set_editing);
  const [accounts, set_accounts] = useState<AccountInfo[]>([]);
  const [contacts, set_contacts] = useState<string[]>([]);

  useEffect(() => {
    const list = <T,>(answer: T[] | null | undefined) => (Array.isArray(answer) ? answer : []);
    mailApi.accounts().then((a) => set_accounts(list(a)), () => set_accounts([]));
    composeApi.contacts().then((c) => set_contacts(list(c)), () => set_contacts([]));
  }, []);

  const { first, count } = view_days(mode, month, picked);
  const days = useMemo(() => Array.from({ length: count }, (_, i) => add_days(first, i)), [first.getTime(), count]);
  const end = add_days(first, count);
  const list = useOccurrences(first, end);
  // The picked day stays when the month moves; once outside the grid, its list is loaded alone.
  const picked_shown = picked.getTime() >= first.getTime() && picked.getTime() < end.getTime();
  const picked_list = useOccurrences(picked, add_days(picked, 1), !picked_shown);
  const today = new Date();
  const color = (o: Occurrence) => occurrence_color(o, accounts);
  const on_day = (day: Date) => list.filter((o) => occurrence_on_day(o, day));
  const picked_occurrences = picked_shown ? on_day(picked) : picked_list.filter((o) => occurrence_on_day(o, picked));
  const create_on = (day: Date) => {
    const start = new Date(day.getFullYear(), day.getMonth(), day.getDate(), 9);
    set_editing({ event: new_event(start, accounts[0]?.id ?? null) });
  };

  const step = (direction: number) => {
    if (mode === 'month') {
      set_month((m) => new Date(m.getFullYear(), m.getMonth() + direction, 1));
    } else {
      const moved = add_days(picked, direction * (mode === 'week' ? 7 : AGENDA_DAYS));
      set_picked(moved);
      set_month(first_of_month(moved));
    }
  };

  const go_today = () => {
    const now = start_of_day(new Date());
    set_month(first_of_month(now));
    set_picked(now);
  };

  const title =
    mode === 'month'
      ? month_title(month)
      : mode === 'week'
        ? `Semaine du ${day_name(first)}`
        : `À partir du ${day_name(first)}`;

  const day_list = (occurrences: Occurrence[], empty: string) =>
    occurrences.length === 0 ? (
      <div class="muted small">{empty}</div>
    ) : (
      occurrences.map((o, i) => (
        <OccurrenceButton key={`${o.event.uid}-${o.start}-${i}`} occurrence={o} color={color(o)} onOpen={open_at} />
      ))
    );

  return (
    <div class="calendar">
      <div class="cal-head">
        <button type="button" class="tool" onClick={go_today}>
          Aujourd'hui
        </button>
        <button type="button" class="icon-btn" title={STEP_TITLES[mode][0]} onClick={() => step(-1)}>
          ‹
        </button>
        <button type="button" class="icon-btn" title={STEP_TITLES[mode][1]} onClick={() => step(1)}>
          ›
        </button>
        <h1>{title}</h1>
        <span class="grow" />
        <div class="cal-modes" role="tablist">
          {MODES.map(([value, label]) => (
            <button
              key={value}
              type="button"
              role="tab"
              class={mode === value ? 'tool on' : 'tool'}
              aria-selected={mode === value}
              onClick={() => set_mode(value)}
            >
              {label}
            </button>
          ))}
        </div>
        <button type="button" class="send" onClick={() => create_on(picked)}>
          + Nouveau rendez-vous
        </button>
      </div>
      {mode === 'month' ? (
        <div class="cal-body">
          <div class="month">
            {WEEKDAY_HEADERS.map((w) => (
              <div key={w} class="wd">
                {w}
              </div>
            ))}
            {days.map((day) => {
              const occurrences = on_day(day);
              const classes = ['cell'];
              if (day.getMonth() !== month.getMonth()) classes.push('other');
              if (same_day(day, today)) classes.push('today');
              if (same_day(day, picked)) classes.push('picked');
              return (
                <div
                  key={day.getTime()}
                  class={classes.join(' ')}
                  onClick={() => set_picked(day)}
                  onDblClick={() => create_on(day)}
                >
                  <div class="num">{day.getDate()}</div>
                  {occurrences.slice(0, CHIPS_PER_CELL).map((o, i) => (
                    <button
                      key={`${o.event.uid}-${o.start}-${i}`}
                      type="button"
                      class={o.event.allDay ? 'chip-ev allday' : 'chip-ev'}
                      style={{ '--c': color(o) }}
                      title={o.event.summary}
                      onClick={(e) => {
                        e.stopPropagation();
                        open_at(o);
                      }}
                      onDblClick={(e) => e.stopPropagation()}
                    >
                      {o.event.allDay ? null : <b>{time_text(Date.parse(o.start))}</b>} {o.event.summary || '(sans titre)'}
                    </button>
                  ))}
                  {occurrences.length > CHIPS_PER_CELL ? (
                    <div class="more">{`+${occurrences.length - CHIPS_PER_CELL} autres`}</div>
                  ) : null}
                </div>
              );
            })}
          </div>
          <div class="day-list">
            <h2>{day_name(picked)}</h2>
            {day_list(picked_occurrences, 'Rien de prévu. Double-cliquez sur un jour pour ajouter un rendez-vous.')}
          </div>
        </div>
      ) : mode === 'week' ? (
        <div class="cal-body week">
          {days.map((day) => (
            <div
              key={day.getTime()}
              class={same_day(day, today) ? 'week-day today' : 'week-day'}
              onDblClick={() => create_on(day)}
            >
              <h2>{day_name(day)}</h2>
              {day_list(on_day(day), 'Rien de prévu')}
            </div>
          ))}
        </div>
      ) : (
        <div class="cal-body agenda">
          {days.filter((day) => on_day(day).length > 0).map((day) => (
            <section key={day.getTime()} class="agenda-day">
              <h2 class={same_day(day, today) ? 'today' : ''}>{day_name(day)}</h2>
              {day_list(on_day(day), '')}
            </section>
          ))}
          {days.every((day) => on_day(day).length === 0) ? (
            <div class="muted">Rien de prévu pendant ces {AGENDA_DAYS} jours.</div>
          ) : null}
        </div>
      )}
      {open_error ? (
        <div class="error small" role="alert">
          {open_error}
        </div>
      ) : null}
      {editing ? (
        <EventEditor event={editing.event} at={editing.at} accounts={accounts} contacts={contacts} onClose={() => set_editing(null)} />
      ) : null}
    </div>
  );
}
