// The editor of one rule: its name, account, watched folder and conditions, then its action.
import { useState } from 'preact/hooks';
import type { AccountCfg, Condition, Rule } from '../../lib/types';
import { is_text_kind, RULE_ACTIONS, RULE_CONDITION_KINDS, RULE_OPERATORS, RULE_SCOPES, rule_problem } from './rules';

interface Props {
  rule: Rule;
  accounts: readonly AccountCfg[];
  isNew: boolean;
  save: (rule: Rule) => Promise<void>;
  remove: (id: string) => Promise<void>;
  close: () => void;
}

const value_of = (event: Event) => (event.currentTarget as HTMLInputElement | HTMLSelectElement).value;

export function RuleEditor({ rule: start, accounts, isNew, save, remove, close }: Props) {
  const [rule, set_rule] = useState<Rule>(() => structuredClone(start));
  const [error, set_error] = useState('');
  const change = (fields: Partial<Rule>) => set_rule((old) => ({ ...old, ...fields }));
  const change_condition = (index: number, fields: Partial<Condition>) =>
    change({ conditions: rule.conditions.map((c, i) => (i === index ? { ...c, ...fields } : c)) });
  const problem = rule_problem(rule);

  const on_save = () => {
    if (problem) return set_error(problem);
    save(rule).catch((reason) => set_error(String(reason instanceof Error ? reason.message : reason)));
  };

  return (
    <section class="form">
      <div class="sec-head">
        <h2>{isNew ? 'Nouvelle règle' : 'Modifier la règle'}</h2>
        <button onClick={close}>Retour</button>
      </div>
      <div class="grid">
        <label>Nom</label>
        <input value={rule.name} placeholder="Facultatif" onInput={(e) => change({ name: value_of(e) })} />
        <label>Compte</label>
        <select value={rule.accountId} onChange={(e) => change({ accountId: value_of(e) })}>
          <option value="">Tous les comptes</option>
          {accounts.map((account) => (
            <option key={account.id} value={account.id}>
              {account.name || account.email}
            </option>
          ))}
        </select>
        <label>Dossier surveillé</label>
        <select value={rule.scope} onChange={(e) => change({ scope: value_of(e) as Rule['scope'] })}>
          {RULE_SCOPES.map(([code, label]) => (
            <option key={code} value={code}>
              {label}
            </option>
          ))}
        </select>
        <label>Si</label>
        <select value={String(rule.matchAll)} onChange={(e) => change({ matchAll: value_of(e) === 'true' })}>
          <option value="true">toutes les conditions sont remplies</option>
          <option value="false">au moins une condition est remplie</option>
        </select>
      </div>
      <div class="conds">
        {rule.conditions.map((condition, index) => (
          <div class="cond" key={index}>
            <select value={condition.kind} onChange={(e) => change_condition(index, { kind: value_of(e) })}>
              {RULE_CONDITION_KINDS.map(([code, label]) => (
                <option key={code} value={code}>
                  {label}
                </option>
              ))}
            </select>
            {is_text_kind(condition.kind) && (
              <select value={condition.op} onChange={(e) => change_condition(index, { op: value_of(e) })}>
                {RULE_OPERATORS.map(([code, label]) => (
                  <option key={code} value={code}>
                    {label}
                  </option>
                ))}
              </select>
            )}
            {condition.kind === 'OLDER_THAN' && (
              <input
                type="number"
                placeholder="jours"
                value={condition.value}
                onInput={(e) => change_condition(index, { value: value_of(e) })}
              />
            )}
            {is_text_kind(condition.kind) && (
              <input
                placeholder="plusieurs mots : séparés par des virgules"
                value={condition.value}
                onInput={(e) => change_condition(index, { value: value_of(e) })}
              />
            )}
            <button
              class="small"
              title="Retirer"
              onClick={() => change({ conditions: rule.conditions.filter((_, i) => i !== index) })}
            >
              ×
            </button>
          </div>
        ))}
        <button onClick={() => change({ conditions: [...rule.conditions, { kind: 'SUBJECT', op: 'CONTAINS', value: '' }] })}>
          + Condition
        </button>
      </div>
      <div class="grid">
        <label>Alors</label>
        <select value={rule.action} onChange={(e) => change({ action: value_of(e) as Rule['action'] })}>
          {RULE_ACTIONS.map(([code, label]) => (
            <option key={code} value={code}>
              {label}
            </option>
          ))}
        </select>
        {rule.action === 'MOVE' && (
          <>
            <label>Dossier</label>
            <input
              value={rule.targetFolder}
              placeholder="Nom du dossier (créé s'il n'existe pas)"
              onInput={(e) => change({ targetFolder: value_of(e) })}
            />
          </>
        )}
      </div>
      {error && <p class="error small">{error}</p>}
      <div class="actions">
        {!isNew && (
          <button class="danger" onClick={() => void remove(rule.id).catch(() => {})}>
            Supprimer la règle
          </button>
        )}
        <div class="gap" />
        <button onClick={close}>Annuler</button>
        <button class="primary" disabled={rule.conditions.length === 0} onClick={on_save}>
          Enregistrer
        </button>
      </div>
    </section>
  );
}
