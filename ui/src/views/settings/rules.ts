// The rules tab's logic: the vocabularies, the French sentence of a rule, the rules a change
// saves, and the seed the main window leaves for a new rule.
import type { AccountCfg, Condition, Rule, RulesForm, SettingsView } from '../../lib/types';

type Vocabulary = readonly (readonly [string, string])[];

export const RULE_CONDITION_KINDS: Vocabulary = [
  ['FROM', "L'expéditeur"],
  ['SUBJECT', "L'objet"],
  ['TO', 'Les destinataires'],
  ['ANY', "L'expéditeur ou l'objet"],
  ['IS_AD', 'Est une publicité / newsletter'],
  ['IS_NOTIFICATION', 'Est une notification automatique'],
  ['OLDER_THAN', 'Plus ancien que (jours)'],
  ['HAS_ATTACHMENT', 'A une pièce jointe'],
];
export const RULE_OPERATORS: Vocabulary = [
  ['CONTAINS', 'contient'],
  ['NOT_CONTAINS', 'ne contient pas'],
  ['EQUALS', 'est exactement'],
  ['DOMAIN', 'a pour domaine'],
];
export const RULE_ACTIONS: Vocabulary = [
  ['DELETE', 'Mettre à la corbeille'],
  ['MOVE', 'Déplacer dans le dossier'],
  ['MARK_READ', 'Marquer comme lu'],
  ['FLAG', "Marquer d'un drapeau"],
];
export const RULE_SCOPES: Vocabulary = [
  ['INBOX', 'Boîte de réception'],
  ['SPAM', 'Indésirables'],
  ['TRASH', 'Corbeille'],
];

const TEXT_KINDS = ['FROM', 'SUBJECT', 'TO', 'ANY'];

/** The label of a code, or the code itself when the vocabulary lacks it. */
export function label_of(vocabulary: Vocabulary, code: string): string {
  return vocabulary.find(([known]) => known === code)?.[1] ?? code;
}

export function is_text_kind(kind: string): boolean {
  return TEXT_KINDS.includes(kind);
}

export function describe_condition(condition: Condition): string {
  if (condition.kind === 'OLDER_THAN') return `plus ancien que ${condition.value} jours`;
  const kind = label_of(RULE_CONDITION_KINDS, condition.kind).toLowerCase();
  if (!is_text_kind(condition.kind)) return kind;
  return `${kind} ${label_of(RULE_OPERATORS, condition.op)} « ${condition.value} »`;
}

/** The bold title of a rule's row: its name, else the phrase of its first condition. */
export function rule_title(rule: Rule): string {
  if (rule.name) return rule.name;
  return describe_condition(rule.conditions[0] ?? { kind: 'FROM', op: 'CONTAINS', value: '' });
}

export function rule_sentence(rule: Rule, accounts: readonly AccountCfg[]): string {
  const joiner = rule.matchAll ? ' et ' : ' ou ';
  let sentence = `${label_of(RULE_SCOPES, rule.scope)} · si ${rule.conditions.map(describe_condition).join(joiner)}`;
  sentence += ` → ${label_of(RULE_ACTIONS, rule.action).toLowerCase()}`;
  if (rule.action === 'MOVE') sentence += ` « ${rule.targetFolder} »`;
  if (rule.accountId) {
    const account = accounts.find((a) => a.id === rule.accountId);
    sentence += ` · ${account ? account.name : 'compte retiré'}`;
  }
  return sentence;
}

function fresh_id(): string {
  return crypto.randomUUID();
}

export function new_rule(): Rule {
  return {
    id: fresh_id(),
    name: '',
    enabled: true,
    accountId: '',
    scope: 'INBOX',
    matchAll: true,
    conditions: [{ kind: 'FROM', op: 'CONTAINS', value: '' }],
    action: 'DELETE',
    targetFolder: '',
  };
}

/** The rule of a seed left by the main window; null when it is not a JSON object. */
export function rule_from_seed(text: string): Rule | null {
  let seed: unknown;
  try {
    seed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!seed || typeof seed !== 'object' || Array.isArray(seed)) return null;
  return {
    id: fresh_id(),
    name: '',
    enabled: true,
    accountId: '',
    scope: 'INBOX',
    matchAll: true,
    conditions: [],
    action: 'MOVE',
    targetFolder: '',
    ...(seed as Partial<Rule>),
  };
}

/**
 * Why the editor cannot save the rule, or null. A text condition with a blank value would match
 * nothing, and a move needs its folder.
 */
export function rule_problem(rule: Rule): string | null {
  if (rule.conditions.length === 0) return 'Ajoutez au moins une condition.';
  for (const condition of rule.conditions) {
    const blank = condition.value.trim() === '' || condition.value.split(',').every((piece) => piece.trim() === '');
    if (is_text_kind(condition.kind) && blank) return 'Chaque condition sur un texte demande une valeur.';
    if (condition.kind === 'OLDER_THAN' && !/^\s*\+?\d+\s*$/.test(condition.value)) {
      return 'Indiquez un nombre de jours.';
    }
  }
  if (rule.action === 'MOVE' && rule.targetFolder.trim() === '') return 'Indiquez le dossier de destination.';
  return null;
}

export function form_of(view: Pick<SettingsView, 'rules' | 'protectFlagged' | 'protectWritten'>): RulesForm {
  return { rules: view.rules, protectFlagged: view.protectFlagged, protectWritten: view.protectWritten };
}

/** A change of the rules list, applied to whatever list is stored when it is saved. */
export type RulesChange =
  | { kind: 'put'; rule: Rule }
  | { kind: 'remove'; id: string }
  | { kind: 'enabled'; id: string; enabled: boolean }
  | { kind: 'protect'; field: 'protectFlagged' | 'protectWritten'; value: boolean };

export function apply_change(form: RulesForm, change: RulesChange): RulesForm {
  switch (change.kind) {
    case 'put': {
      const at = form.rules.findIndex((rule) => rule.id === change.rule.id);
      const rules = [...form.rules];
      if (at < 0) rules.push(change.rule);
      else rules[at] = change.rule;
      return { ...form, rules };
    }
    case 'remove':
      return { ...form, rules: form.rules.filter((rule) => rule.id !== change.id) };
    case 'enabled':
      return {
        ...form,
        rules: form.rules.map((rule) => (rule.id === change.id ? { ...rule, enabled: change.enabled } : rule)),
      };
    case 'protect':
      return { ...form, [change.field]: change.value };
  }
}
