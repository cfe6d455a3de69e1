// The main window's agenda: today and tomorrow always, the six days after them when they hold
// something. Its days are fixed when the panel is shown.
import { useEffect, useState } from 'preact/hooks';
import { Icon } from '../../components/Icon';
import { composeApi, mailApi } from '../../lib/api';
import type { AccountInfo } from '../../lib/types';
import { open_calendar_window } from '../../lib/windows';
import { EventEditor } from './EventEditor';
import {
  add_days,
  day_name,
  type Editing,
  new_event,
  next_full_hour,
  occurrence_color,
  occurrence_on_day,
  start_of_day,
  useOccurrenceOpener,
  useOccurrences,
} from './model';
import { OccurrenceButton } from './OccurrenceButton';
import './AgendaPanel.css';

const DAYS = 8;

export function AgendaPanel({ defaultAccount }: { defaultAccount: string | null }) {
  const [today] = useState(() => start_of_day(new Date()));
  const [editing, set_editing] = useState<Editing | null>(null);
  const [open_at, open_error] = useOccurrenceOpener(set_editing);
  const [accounts, set_accounts] = useState<AccountInfo[]>([]);
  const [contacts, set_contacts] = useState<string[]>([]);
  const list = useOccurrences(today, add_days(today, DAYS));

  useEffect(() => {
    const listed = <T,>(answer: T[] | null | undefined) => (Array.isArray(answer) ? answer : []);
    mailApi.accounts().then((a) => set_accounts(listed(a)), () => set_accounts([]));
    composeApi.contacts().then((c) => set_contacts(listed(c)), () => set_contacts([]));
  }, []);

  const days = Array.from({ length: DAYS }, (_, i) => add_days(today, i));
  return (
    <aside class="agenda-panel">
      <div class="agenda-head">
        <h2>Agenda</h2>
        <span class="grow" />
        <button
          type="button"
          class="icon-btn"
          title="Nouveau rendez-vous"
          onClick={() => set_editing({ event: new_event(next_full_hour(), defaultAccount ?? accounts[0]?.id ?? null) })}
        >
          +
        </button>
        <button type="button" class="icon-btn" title="Ouvrir l'agenda" onClick={() => void open_calendar_window()}>
          <Icon name="calendar" />
        </button>
      </div>
      <div class="agenda-days">
        {days.map((day, index) => {
          const occurrences = list.filter((o) => occurrence_on_day(o, day));
          if (index >= 2 && occurrences.length === 0) return null;
          return (
            <section key={day.getTime()} class="agenda-day">
              <h3 class={index === 0 ? 'today' : undefined}>
                {index === 0 ? "Aujourd'hui" : index === 1 ? 'Demain' : day_name(day)}
              </h3>
              {occurrences.length === 0 ? (
                <div class="muted small">Rien de prévu</div>
              ) : (
                occurrences.map((o, i) => (
                  <OccurrenceButton
                    key={`${o.event.uid}-${o.start}-${i}`}
                    occurrence={o}
                    color={occurrence_color(o, accounts)}
                    onOpen={open_at}
                  />
                ))
              )}
            </section>
          );
        })}
      </div>
      {open_error ? (
        <div class="error small" role="alert">
          {open_error}
        </div>
      ) : null}
      {editing ? (
        <EventEditor event={editing.event} at={editing.at} accounts={accounts} contacts={contacts} onClose={() => set_editing(null)} />
      ) : null}
    </aside>
  );
}
