// The backup tab: back up chosen accounts into a folder, follow each account's progress,
// interrupt, and restore account backups onto accounts.
import { useEffect, useState } from 'preact/hooks';
import { backupApi, call, mailApi } from '../../lib/api';
import { useEvent } from '../../lib/events';
import { confirm_dialog } from '../../lib/system';
import type { AccountCfg, BackupEntry } from '../../lib/types';
import {
  type Progress,
  all_done,
  incomplete_text,
  line_done,
  line_text,
  line_width,
  match_entries,
  started,
  with_event,
  without_unknown,
} from './backup';
import type { TabProps } from './SettingsWindow';

const INTRO =
  "Tous les dossiers de chaque compte, au format mbox (lisible aussi par Thunderbird), avec l'agenda, les règles et le carnet d'adresses. Jamais les mots de passe. Même format que ORVELO Mail 1.x.";
const NOTHING_FOUND = 'Aucune sauvegarde de compte dans ce dossier (fichiers .mbox).';

const label_of = (account: AccountCfg) => account.name || account.email;
const error_text = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function BackupTab({ copy }: TabProps) {
  const accounts = copy.accounts;
  const [dest, set_dest] = useState('');
  const [chosen, set_chosen] = useState<string[]>(() => accounts.map((account) => account.id));
  const [progress, set_progress] = useState<Progress>(new Map());
  const [running, set_running] = useState(false);
  const [last_folder, set_last_folder] = useState<string | null>(null);
  const [entries, set_entries] = useState<BackupEntry[] | null>(null);
  const [choice, set_choice] = useState<Map<string, string>>(new Map());
  const [error, set_error] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    backupApi.defaultRoot().then(
      (root) => alive && set_dest(root ?? ''),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, []);

  useEvent('backup-progress', (event) => set_progress((shown) => with_event(shown, event)));

  useEffect(() => {
    if (running && all_done(progress)) set_running(false);
  }, [running, progress]);

  const toggle = (id: string, on: boolean) =>
    set_chosen((ids) => (on ? [...ids.filter((other) => other !== id), id] : ids.filter((other) => other !== id)));

  const pick = () =>
    backupApi.pickFolder(dest).then(
      (path) => path !== null && set_dest(path),
      () => undefined,
    );

  const back_up = () => {
    const accounts_started = chosen;
    set_progress(started(accounts_started));
    set_running(true);
    set_error(null);
    backupApi.start(accounts_started, dest).then(
      (folder) => {
        set_last_folder(folder);
        // The back-end starts no run, and sends no event, for an account it no longer has (one
        // removed from another window while this copy of the settings still shows it).
        mailApi.accounts().then(
          (known) => {
            const ids = known.map((account) => account.id);
            set_progress((shown) => without_unknown(shown, accounts_started, ids));
          },
          () => undefined,
        );
      },
      (failure) => {
        set_running(false);
        set_error(error_text(failure));
      },
    );
  };

  const find_backups = async () => {
    let root: string | null;
    try {
      root = await backupApi.pickFolder(dest);
    } catch {
      return;
    }
    if (root === null) return;
    try {
      const found = await backupApi.list(root);
      set_entries(found);
      set_choice(match_entries(found, accounts));
      // The text of an earlier pick (or run) would stand under a list that contradicts it.
      set_error(found.length === 0 ? NOTHING_FOUND : null);
    } catch (failure) {
      set_error(error_text(failure));
    }
  };

  const items = (entries ?? [])
    .filter((entry) => (choice.get(entry.dir) ?? '') !== '')
    .map((entry) => ({ dir: entry.dir, account: choice.get(entry.dir)! }));

  const restore = async () => {
    if (items.length === 0) return;
    const confirmed = await confirm_dialog(
      `Restaurer ${items.length} compte(s) sur le serveur ?\n\nLes dossiers manquants sont recréés ; les messages déjà présents ne sont pas dupliqués.`,
      { title: 'Restaurer', kind: 'warning', okLabel: 'Restaurer', cancelLabel: 'Annuler' },
    );
    if (!confirmed) return;
    set_progress(started(items.map((item) => item.account)));
    set_running(true);
    set_error(null);
    backupApi.restore(items).then(
      () => undefined,
      (failure) => {
        // Items before the refused one may run: their lines stay and finish; the others go.
        set_running(false);
        set_error(error_text(failure));
      },
    );
  };

  const name_of = (id: string) => accounts.find((account) => account.id === id)?.name ?? id;

  return (
    <section class="form backup">
      <div class="sec-head">
        <h2>Sauvegarde</h2>
      </div>
      <p class="muted small">{INTRO}</p>

      <h3>Comptes à sauvegarder</h3>
      {accounts.map((account) => (
        <label key={account.id} class="check big">
          <input
            type="checkbox"
            checked={chosen.includes(account.id)}
            disabled={running}
            onChange={(event) => toggle(account.id, (event.currentTarget as HTMLInputElement).checked)}
          />
          {label_of(account)}
        </label>
      ))}

      <h3>Destination</h3>
      <div class="inline">
        <input
          type="text"
          class="host"
          value={dest}
          disabled={running}
          onInput={(event) => set_dest((event.currentTarget as HTMLInputElement).value)}
        />
        <button disabled={running} onClick={() => void pick()}>
          Choisir…
        </button>
      </div>

      <div class="actions">
        {running ? (
          <button onClick={() => void backupApi.cancel().catch(() => undefined)}>Interrompre</button>
        ) : (
          <button onClick={() => void find_backups()}>Restaurer une sauvegarde…</button>
        )}
        <div class="grow" />
        {last_folder !== null && !running && (
          <button onClick={() => void call('open_folder', { path: last_folder }).catch(() => undefined)}>
            Ouvrir le dossier
          </button>
        )}
        <button
          class="primary"
          disabled={running || chosen.length === 0 || dest.trim() === ''}
          onClick={back_up}
        >
          Sauvegarder maintenant
        </button>
      </div>

      {error !== null && <p class="error">{error}</p>}

      {progress.size > 0 && (
        <ul class="progress-list">
          {[...progress.entries()].map(([account, line]) => (
            <li key={account}>
              <div class="pl-head">
                <b>{name_of(account)}</b>
                <span class={`small ${line.error ? 'error' : 'muted'}`}>{line_text(line)}</span>
              </div>
              <div class="bar">
                <div class={line.error ? 'bad' : undefined} style={{ width: `${line_width(line)}%` }} />
              </div>
              {!line_done(line) && line.finals.length > 0 && <span class="small muted">{line.finals.join(' · ')}</span>}
            </li>
          ))}
        </ul>
      )}

      {entries !== null && entries.length > 0 && !running && (
        <>
          <h3>Restaurer vers</h3>
          {entries.map((entry) => (
            <div key={entry.dir} class="restore-entry">
              <div class="inline restore-row">
                <span class="host">
                  {entry.name} <span class="muted small">({entry.folders} dossiers)</span>
                </span>
                <select
                  value={choice.get(entry.dir) ?? ''}
                  onChange={(event) => {
                    const value = (event.currentTarget as HTMLSelectElement).value;
                    set_choice((old) => new Map(old).set(entry.dir, value));
                  }}
                >
                  <option value="">Ne pas restaurer</option>
                  {accounts.map((account) => (
                    <option key={account.id} value={account.id}>
                      {label_of(account)}
                    </option>
                  ))}
                </select>
              </div>
              {entry.incomplete?.length ? (
                <p class="small error restore-incomplete">{incomplete_text(entry.incomplete, entry.incompleteMore)}</p>
              ) : null}
            </div>
          ))}
          <div class="actions">
            <div class="grow" />
            <button class="primary" disabled={items.length === 0} onClick={() => void restore()}>
              Restaurer
            </button>
          </div>
        </>
      )}
    </section>
  );
}
