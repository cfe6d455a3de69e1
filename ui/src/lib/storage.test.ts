import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  agenda_shown,
  ai_consent_given,
  expanded_accounts,
  recovery_keys,
  remember_ai_consent,
  save_agenda_shown,
  save_expanded_accounts,
  storage_read,
  take_new_rule,
} from './storage';

const is_seed = (value: unknown): value is { address: string } =>
  typeof value === 'object' && value !== null && typeof (value as { address?: unknown }).address === 'string';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('stored values read back, or their default', () => {
  it.each([
    ['absent', null, {}],
    ['a map of flags', '{"a":true,"b":false}', { a: true, b: false }],
    ['unparsable JSON', '{"a":tru', {}],
    ['an array', '[true]', {}],
    ['a flag that is not a boolean', '{"a":"yes"}', {}],
    ['null', 'null', {}],
  ])('expanded accounts, %s', (_name, stored, expected) => {
    if (stored !== null) localStorage.setItem('ovmail2.expandedAccounts', stored);
    expect(expanded_accounts()).toEqual(expected);
  });

  it.each([
    [null, true],
    ['0', false],
    ['1', true],
    ['autre', true],
  ])('agenda stored as %s is shown: %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem('ovmail2.agenda', stored);
    expect(agenda_shown()).toBe(expected);
  });

  it('writes what it reads back', () => {
    save_expanded_accounts({ a: false });
    save_agenda_shown(false);
    remember_ai_consent();
    expect(expanded_accounts()).toEqual({ a: false });
    expect(agenda_shown()).toBe(false);
    expect(ai_consent_given()).toBe(true);
    expect(localStorage.getItem('ovmail2.aiConsent')).toBe('1');
  });

  it('reads the seed of a new rule once, and drops an unreadable one', () => {
    localStorage.setItem('ovmail2.newRule', '{"address":"a@b.fr"}');
    expect(take_new_rule(is_seed)).toEqual({ address: 'a@b.fr' });
    expect(take_new_rule(is_seed)).toBeNull();
    localStorage.setItem('ovmail2.newRule', '{"address":');
    expect(take_new_rule(is_seed)).toBeNull();
    expect(localStorage.getItem('ovmail2.newRule')).toBeNull();
  });
});

describe('a storage that fails', () => {
  const denied = () => {
    throw new DOMException('denied', 'SecurityError');
  };
  const failures: [string, () => void][] = [
    ['access to the storage throws', () => vi.spyOn(window, 'localStorage', 'get').mockImplementation(denied)],
    [
      'every call throws',
      () =>
        vi
          .spyOn(window, 'localStorage', 'get')
          .mockReturnValue({ getItem: denied, setItem: denied, removeItem: denied, key: denied, length: 1 } as never),
    ],
  ];

  it.each(failures)('gives the defaults and skips writes when %s', (_name, fail) => {
    localStorage.setItem('ovmail2.agenda', '0');
    localStorage.setItem('ovmail2.aiConsent', '1');
    localStorage.setItem('ovmail2.expandedAccounts', '{"a":true}');
    fail();
    expect(storage_read('ovmail2.agenda')).toBeNull();
    expect(agenda_shown()).toBe(true);
    expect(ai_consent_given()).toBe(false);
    expect(expanded_accounts()).toEqual({});
    expect(recovery_keys()).toEqual([]);
    save_agenda_shown(true);
    save_expanded_accounts({ b: true });
    expect(take_new_rule(is_seed)).toBeNull();
    vi.restoreAllMocks();
    expect(localStorage.getItem('ovmail2.agenda')).toBe('0');
    expect(localStorage.getItem('ovmail2.expandedAccounts')).toBe('{"a":true}');
  });

  it('skips a write the storage refuses as full and keeps the value before it', () => {
    localStorage.setItem('ovmail2.agenda', '1');
    const real = localStorage;
    const setItem = vi.fn(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    vi.spyOn(window, 'localStorage', 'get').mockReturnValue({
      getItem: (key: string) => real.getItem(key),
      setItem,
    } as never);
    save_agenda_shown(false);
    expect(setItem).toHaveBeenCalledWith('ovmail2.agenda', '0');
    expect(agenda_shown()).toBe(true);
    expect(localStorage.getItem('ovmail2.agenda')).toBe('1');
  });
});

describe('recovery_keys', () => {
  it('lists the autosave keys in storage order', () => {
    localStorage.setItem('ovmail2.recovery.1700000000001', '{}');
    localStorage.setItem('ovmail2.agenda', '1');
    localStorage.setItem('ovmail2.recovery.1700000000000', '{}');
    localStorage.setItem('ovmail2.recoveryX', '{}');
    const order = Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i));
    expect(recovery_keys()).toEqual(order.filter((key) => key?.startsWith('ovmail2.recovery.')));
    expect(recovery_keys()).toHaveLength(2);
  });

  it('answers the keys gathered before reading failed', () => {
    const failing = {
      length: 3,
      key: (index: number) => {
        if (index > 0) throw new DOMException('gone', 'InvalidStateError');
        return 'ovmail2.recovery.1';
      },
    };
    vi.spyOn(window, 'localStorage', 'get').mockReturnValue(failing as unknown as Storage);
    expect(recovery_keys()).toEqual(['ovmail2.recovery.1']);
  });
});
