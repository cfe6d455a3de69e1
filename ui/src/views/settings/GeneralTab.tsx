// The general tab: theme, notifications, start with the session and closing to the tray.
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { settingsApi } from '../../lib/api';
import type { Prefs, ThemeName } from '../../lib/types';
import { PrefsSaver, prefs_of } from './prefs';
import type { TabProps } from './SettingsWindow';

const THEMES: readonly { value: ThemeName; label: string }[] = [
  { value: 'light', label: 'Clair' },
  { value: 'dark', label: 'Sombre' },
  { value: 'system', label: 'Comme Windows' },
];

const checked_of = (event: Event) => (event.currentTarget as HTMLInputElement).checked;

export function GeneralTab({ copy, reload }: TabProps) {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const saver = useRef<PrefsSaver | null>(null);
  saver.current ??= new PrefsSaver({ save: settingsApi.savePrefs, reload, changed: () => redraw(undefined) });
  const [autostart, set_autostart] = useState<boolean | null>(null);

  useEffect(() => {
    let alive = true;
    settingsApi.autostart().then(
      (on) => alive && set_autostart(on),
      () => alive && set_autostart(false),
    );
    return () => {
      alive = false;
    };
  }, []);

  const stored = prefs_of(copy);
  const shown = saver.current.shown(stored);
  const change = <K extends keyof Prefs>(field: K, value: Prefs[K]) => saver.current!.change(stored, field, value);

  const change_autostart = (event: Event) => {
    const box = event.currentTarget as HTMLInputElement;
    const wanted = box.checked;
    // The box shows the new state only once it is set.
    box.checked = !wanted;
    settingsApi.setAutostart(wanted).then(
      () => set_autostart(wanted),
      () => undefined,
    );
  };

  return (
    <section>
      <div class="sec-head">
        <h2>Général et apparence</h2>
      </div>

      <h3>Thème</h3>
      <div class="themes">
        {THEMES.map(({ value, label }) => (
          <button
            key={value}
            class={`theme-card ${value}${shown.theme === value ? ' on' : ''}`}
            onClick={() => change('theme', value)}
          >
            <div class="theme-sample">
              <span />
              <span />
              <span />
            </div>
            {label}
          </button>
        ))}
      </div>

      <h3>Notifications</h3>
      <label class="check big">
        <input
          type="checkbox"
          checked={shown.notifications}
          onChange={(event) => change('notifications', checked_of(event))}
        />{' '}
        Prévenir à l'arrivée d'un nouveau message
      </label>
      <label class="check big">
        <input
          type="checkbox"
          checked={shown.sound}
          disabled={!shown.notifications}
          onChange={(event) => change('sound', checked_of(event))}
        />{' '}
        Avec le son « nouveau courrier » de Windows
      </label>
      <p class="small muted">
        Un clic sur la notification ouvre le message. Le nombre de non lus s'affiche sur l'icône de la barre des tâches.
      </p>

      <h3>Démarrage</h3>
      <label class="check big">
        <input type="checkbox" checked={autostart ?? false} disabled={autostart === null} onChange={change_autostart} />
        Lancer ORVELO Mail avec Windows (directement près de l'horloge)
      </label>

      <h3>Fermeture de la fenêtre</h3>
      <label class="check big">
        <input
          type="checkbox"
          checked={shown.closeToTray}
          onChange={(event) => change('closeToTray', checked_of(event))}
        />{' '}
        Garder ORVELO Mail près de l'horloge (la relève continue)
      </label>
      <p class="small muted">Sinon, fermer la fenêtre quitte ORVELO Mail.</p>
    </section>
  );
}
