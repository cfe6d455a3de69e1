// The rules tab: the rules told as sentences, switched on and off, written in the editor; the
// protections, "Appliquer maintenant" and the log. Every change is applied to the rules as
// stored when it is saved, so that a rule added meanwhile from the main window is kept.
import { useEffect, useState } from 'preact/hooks';
import { settingsApi } from '../../lib/api';
import { error_text } from '../../lib/bridge';
import { useEvent } from '../../lib/events';
import { NEW_RULE_KEY, storage_read, storage_remove } from '../../lib/storage';
import { confirm_dialog } from '../../lib/system';
import type { Rule } from '../../lib/types';
import { RuleEditor } from './RuleEditor';
import { apply_change, form_of, new_rule, rule_from_seed, rule_sentence, rule_title, type RulesChange } from './rules';
import type { TabProps } from './SettingsWindow';

const APPLY_QUESTION =
  'Appliquer les règles actives aux 500 derniers messages de la boîte de réception, des indésirables et de la corbeille de chaque compte ?\n\nLes messages concernés seront mis à la corbeille, déplacés ou marqués selon les règles.';

/** Saves one change on the rules as stored now, then reloads the window's copy. */
export async function save_rules_change(change: RulesChange, reload: () => Promise<void>): Promise<void> {
  const stored = await settingsApi.get();
  await settingsApi.saveRules(apply_change(form_of(stored), change));
  await reload();
}

export function RulesTab({ copy, reload }: TabProps) {
  const [editing, set_editing] = useState<Rule | null>(null);
  const [log, set_log] = useState<string[] | null>(null);
  const [running, set_running] = useState(false);
  const [status, set_status] = useState('');
  // Why the last change could not be saved; the list shows the rules as stored.
  // A new object each time, so that a second failure draws the boxes again too.
  const [save_error, set_save_error] = useState<{ text: string } | null>(null);

  const take_seed = () => {
    const seed = storage_read(NEW_RULE_KEY);
    if (seed === null) return;
    storage_remove(NEW_RULE_KEY);
    const rule = rule_from_seed(seed);
    if (rule) set_editing(rule);
  };
  useEffect(take_seed, []);
  useEvent('settings-tab', take_seed);

  const save = (change: RulesChange) =>
    save_rules_change(change, reload).then(
      () => set_save_error(null),
      // The copy is unchanged: drawn again, the boxes show the stored state, and the reason.
      (error) => set_save_error({ text: error_text(error) }),
    );

  const apply_now = async () => {
    const yes = await confirm_dialog(APPLY_QUESTION, {
      title: 'Appliquer les règles',
      kind: 'warning',
      okLabel: 'Appliquer',
      cancelLabel: 'Annuler',
    });
    if (!yes) return;
    set_running(true);
    set_status('Application des règles…');
    try {
      set_status(await settingsApi.applyRules());
    } catch (error) {
      set_status(String(error instanceof Error ? error.message : error));
    } finally {
      set_running(false);
    }
  };

  const show_log = () =>
    settingsApi.rulesLog().then(
      (lines) => set_log(lines),
      () => {
        // The list stays.
      },
    );

  if (log) {
    return (
      <section>
        <div class="sec-head">
          <h2>Journal du tri automatique</h2>
          <button onClick={() => set_log(null)}>Retour</button>
        </div>
        {log.length === 0 ? (
          <p class="muted">Aucune action pour l'instant.</p>
        ) : (
          <div class="log">
            {log.map((line, index) => (
              <div key={index}>{line}</div>
            ))}
          </div>
        )}
      </section>
    );
  }

  if (editing) {
    return (
      <RuleEditor
        key={editing.id}
        rule={editing}
        accounts={copy.accounts}
        isNew={!copy.rules.some((rule) => rule.id === editing.id)}
        save={(rule) => save_rules_change({ kind: 'put', rule }, reload).then(() => set_editing(null))}
        remove={(id) => save_rules_change({ kind: 'remove', id }, reload).then(() => set_editing(null))}
        close={() => set_editing(null)}
      />
    );
  }

  return (
    <section>
      <div class="sec-head">
        <h2>Règles de tri</h2>
        <button class="primary" onClick={() => set_editing(new_rule())}>
          + Nouvelle règle
        </button>
      </div>
      <p class="small muted">
        Appliquées aux nouveaux messages dès leur arrivée, dans l'ordre : la première règle qui correspond s'applique.
      </p>
      <div class="actions">
        <button disabled={running} onClick={() => void apply_now()}>
          Appliquer maintenant
        </button>
        <button onClick={() => void show_log()}>Journal</button>
        {status && <span class="small muted">{status}</span>}
      </div>
      {save_error && (
        <p class="error small" role="alert">
          {save_error.text}
        </p>
      )}
      <div class="rule-list">
        {copy.rules.length === 0 && <p class="muted">Aucune règle.</p>}
        {copy.rules.map((rule) => (
          <div class={rule.enabled ? 'rule-row' : 'rule-row off'} key={rule.id}>
            <input
              type="checkbox"
              title="Activer"
              checked={rule.enabled}
              onChange={(event) =>
                void save({ kind: 'enabled', id: rule.id, enabled: (event.currentTarget as HTMLInputElement).checked })
              }
            />
            <div class="rule-text">
              <b>{rule_title(rule)}</b>
              <div class="small muted">{rule_sentence(rule, copy.accounts)}</div>
            </div>
            <button onClick={() => set_editing(rule)}>Modifier</button>
          </div>
        ))}
      </div>
      <h3>Protections</h3>
      <label class="check big">
        <input
          type="checkbox"
          checked={copy.protectFlagged}
          onChange={(event) =>
            void save({ kind: 'protect', field: 'protectFlagged', value: (event.currentTarget as HTMLInputElement).checked })
          }
        />{' '}
        Ne jamais toucher aux messages suivis (étoile)
      </label>
      <label class="check big">
        <input
          type="checkbox"
          checked={copy.protectWritten}
          onChange={(event) =>
            void save({ kind: 'protect', field: 'protectWritten', value: (event.currentTarget as HTMLInputElement).checked })
          }
        />{' '}
        Ne jamais toucher aux messages des personnes à qui j'ai écrit
      </label>
    </section>
  );
}
