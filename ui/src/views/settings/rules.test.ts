import { describe, expect, it } from 'vitest';
import type { AccountCfg, Rule } from '../../lib/types';
import { apply_change, describe_condition, rule_from_seed, rule_problem, rule_sentence, rule_title } from './rules';

const base: Rule = {
  id: 'r1',
  name: '',
  enabled: true,
  accountId: '',
  scope: 'INBOX',
  matchAll: true,
  conditions: [],
  action: 'DELETE',
  targetFolder: '',
};
const accounts = [{ id: 'pro', name: 'Pro' }] as AccountCfg[];

describe('rule sentence', () => {
  it.each([
    [
      'two conditions, either',
      {
        ...base,
        scope: 'SPAM',
        matchAll: false,
        action: 'FLAG',
        conditions: [
          { kind: 'FROM', op: 'CONTAINS', value: 'a, b' },
          { kind: 'OLDER_THAN', op: '', value: '30' },
        ],
      },
      "Indésirables · si l'expéditeur contient « a, b » ou plus ancien que 30 jours → marquer d'un drapeau",
    ],
    [
      'a move for one account',
      {
        ...base,
        accountId: 'pro',
        action: 'MOVE',
        targetFolder: 'Achats',
        conditions: [
          { kind: 'FROM', op: 'CONTAINS', value: 'promo' },
          { kind: 'HAS_ATTACHMENT', op: '', value: '' },
        ],
        matchAll: false,
      },
      "Boîte de réception · si l'expéditeur contient « promo » ou a une pièce jointe → déplacer dans le dossier « Achats » · Pro",
    ],
    [
      'a removed account',
      { ...base, accountId: 'gone', conditions: [{ kind: 'IS_AD', op: '', value: '' }] },
      'Boîte de réception · si est une publicité / newsletter → mettre à la corbeille · compte retiré',
    ],
    [
      'codes outside the vocabularies',
      { ...base, scope: 'OTHER', action: 'ARCHIVE', conditions: [{ kind: 'BODY', op: 'LIKE', value: 'x' }] } as unknown as Rule,
      'OTHER · si body → archive',
    ],
  ])('%s', (_name, rule, sentence) => {
    expect(rule_sentence(rule as Rule, accounts)).toBe(sentence);
  });

  it('titles a rule by its name, else by its first condition', () => {
    expect(rule_title({ ...base, name: 'Factures' })).toBe('Factures');
    expect(rule_title(base)).toBe("l'expéditeur contient «  »");
    expect(describe_condition({ kind: 'TO', op: 'ODD', value: 'x' })).toBe('les destinataires ODD « x »');
  });
});

describe('rule editor checks', () => {
  it.each([
    ['no condition', { ...base }, 'Ajoutez au moins une condition.'],
    ['a blank text value', { ...base, conditions: [{ kind: 'FROM', op: 'CONTAINS', value: ' , ' }] }, 'Chaque condition sur un texte demande une valeur.'],
    ['days that are no number', { ...base, conditions: [{ kind: 'OLDER_THAN', op: '', value: '-3' }] }, 'Indiquez un nombre de jours.'],
    ['a move without folder', { ...base, action: 'MOVE', conditions: [{ kind: 'IS_AD', op: '', value: '' }] }, 'Indiquez le dossier de destination.'],
    ['a good rule', { ...base, conditions: [{ kind: 'FROM', op: 'EQUALS', value: 'a@b.fr' }] }, null],
  ])('%s', (_name, rule, problem) => {
    expect(rule_problem(rule as Rule)).toBe(problem);
  });
});

describe('rules changes', () => {
  const stored = { rules: [{ ...base, id: 'a' }, { ...base, id: 'b' }], protectFlagged: true, protectWritten: false };

  it('applies one change to the rules as stored, keeping the others', () => {
    // A rule added from the main window since the tab was drawn is still there after a toggle.
    const grown = { ...stored, rules: [...stored.rules, { ...base, id: 'added' }] };
    const toggled = apply_change(grown, { kind: 'enabled', id: 'a', enabled: false });
    expect(toggled.rules.map((r) => [r.id, r.enabled])).toEqual([
      ['a', false],
      ['b', true],
      ['added', true],
    ]);
    expect(apply_change(stored, { kind: 'put', rule: { ...base, id: 'b', name: 'B' } }).rules[1]?.name).toBe('B');
    expect(apply_change(stored, { kind: 'put', rule: { ...base, id: 'c' } }).rules.map((r) => r.id)).toEqual(['a', 'b', 'c']);
    expect(apply_change(stored, { kind: 'remove', id: 'a' }).rules.map((r) => r.id)).toEqual(['b']);
    expect(apply_change(stored, { kind: 'protect', field: 'protectWritten', value: true })).toMatchObject({
      protectFlagged: true,
      protectWritten: true,
    });
  });
});

describe('seed from the main window', () => {
  it('opens a new move rule with the seed laid over the defaults', () => {
    const rule = rule_from_seed(
      JSON.stringify({ accountId: 'pro', name: 'Messages de Jean', conditions: [{ kind: 'FROM', op: 'EQUALS', value: 'j@x.fr' }] }),
    );
    expect(rule).toMatchObject({
      accountId: 'pro',
      name: 'Messages de Jean',
      action: 'MOVE',
      targetFolder: '',
      scope: 'INBOX',
      enabled: true,
      conditions: [{ kind: 'FROM', op: 'EQUALS', value: 'j@x.fr' }],
    });
    expect(rule?.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(rule_from_seed('not json')).toBeNull();
    expect(rule_from_seed('[1]')).toBeNull();
  });
});
