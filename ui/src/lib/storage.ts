// Page-local storage, shared by every window of the page. Storage may be
// disabled, full or hold text another version wrote: reads then fall back to
// their default and writes are skipped, so no view stops on it.

export const RECOVERY_PREFIX = 'ovmail2.recovery.';
export const AI_CONSENT_KEY = 'ovmail2.aiConsent';
export const EXPANDED_ACCOUNTS_KEY = 'ovmail2.expandedAccounts';
export const AGENDA_KEY = 'ovmail2.agenda';
export const NEW_RULE_KEY = 'ovmail2.newRule';
export const START_ACCOUNTS_KEY = 'ovmail2.startAccounts';

function store(): Storage {
  return window.localStorage;
}

export function storage_read(key: string): string | null {
  try {
    return store().getItem(key);
  } catch {
    return null;
  }
}

export function storage_write(key: string, value: string): void {
  try {
    store().setItem(key, value);
  } catch {
    // Skipped: storage disabled or full.
  }
}

export function storage_remove(key: string): void {
  try {
    store().removeItem(key);
  } catch {
    // Skipped: storage disabled.
  }
}

/** Reads a JSON value; `accept` narrows what was parsed, else the fallback. */
export function storage_read_json<T>(key: string, fallback: T, accept: (value: unknown) => value is T): T {
  const text = storage_read(key);
  if (text === null) return fallback;
  try {
    const value: unknown = JSON.parse(text);
    return accept(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

export function storage_write_json(key: string, value: unknown): void {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  storage_write(key, text);
}

/** The key of the autosave of a composer started at `epoch_ms`. */
export function recovery_key(epoch_ms: number): string {
  return `${RECOVERY_PREFIX}${epoch_ms}`;
}

/** Every autosave key in storage order; the keys gathered so far when reading fails. */
export function recovery_keys(): string[] {
  const keys: string[] = [];
  try {
    const storage = store();
    for (let i = 0; i < storage.length; i++) {
      const key = storage.key(i);
      if (key !== null && key.startsWith(RECOVERY_PREFIX)) keys.push(key);
    }
  } catch {
    // Keep what was gathered.
  }
  return keys;
}

export function ai_consent_given(): boolean {
  return storage_read(AI_CONSENT_KEY) === '1';
}

export function remember_ai_consent(): void {
  storage_write(AI_CONSENT_KEY, '1');
}

function is_flag_map(value: unknown): value is Record<string, boolean> {
  return (
    typeof value === 'object' &&
    value !== null &&
    !Array.isArray(value) &&
    Object.values(value).every((flag) => typeof flag === 'boolean')
  );
}

/** Account identifier to expanded (true) or collapsed (false). */
export function expanded_accounts(): Record<string, boolean> {
  return storage_read_json(EXPANDED_ACCOUNTS_KEY, {}, is_flag_map);
}

export function save_expanded_accounts(map: Record<string, boolean>): void {
  storage_write_json(EXPANDED_ACCOUNTS_KEY, map);
}

function is_text_list(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === 'string');
}

/** The identifiers of the accounts the main window showed last. */
export function start_accounts(): string[] {
  return storage_read_json(START_ACCOUNTS_KEY, [], is_text_list);
}

export function save_start_accounts(ids: string[]): void {
  storage_write_json(START_ACCOUNTS_KEY, ids);
}

/** The agenda panel is shown unless it was hidden. */
export function agenda_shown(): boolean {
  return storage_read(AGENDA_KEY) !== '0';
}

export function save_agenda_shown(shown: boolean): void {
  storage_write(AGENDA_KEY, shown ? '1' : '0');
}

/** Reads the seed of a new rule once: it is removed as it is read. */
export function take_new_rule<T>(accept: (value: unknown) => value is T): T | null {
  const seed = storage_read_json<T | null>(NEW_RULE_KEY, null, (value): value is T | null => accept(value));
  storage_remove(NEW_RULE_KEY);
  return seed;
}
