// The main window's first answers, asked as soon as the page's script runs rather than after its
// first paint: the account list, and the cached inboxes of the accounts it showed last time. The
// window is drawn once they came (or after a short wait), so its first frame already holds rows.
import { mailApi } from '../../lib/api';
import { UNIFIED_INBOX, view_key } from '../../lib/keys';
import { start_accounts } from '../../lib/storage';
import type { AccountInfo } from '../../lib/types';
import { as_items, newest_first, view_folders, type ListItem } from './list_logic';
import { MAIN_START, type MainState, type MainView } from './store';

export interface StartAnswers {
  accounts: Promise<AccountInfo[]>;
  /** By view key. */
  inboxes: Map<string, Promise<ListItem[]>>;
  /** The answers that came already: the window's first state is made of them. */
  came: { accounts: AccountInfo[] | null; inboxes: Map<string, ListItem[]> };
}

/** The cached list of a folder as list items; empty when it cannot be read. */
export function cached_items(account: string, folder: string): Promise<ListItem[]> {
  return mailApi.cachedMessages(account, folder).then(
    (list) => as_items(account, folder, list ?? []),
    () => [],
  );
}

let asked: StartAnswers | null = null;

/** Asks the first answers; resolves once they all came, or after `wait_ms`. */
export function ask_start(wait_ms: number): Promise<void> {
  const inboxes = new Map(start_accounts().map((id) => [view_key(id, 'INBOX'), cached_items(id, 'INBOX')] as const));
  const start: StartAnswers = { accounts: mailApi.accounts(), inboxes, came: { accounts: null, inboxes: new Map() } };
  start.accounts.then(
    (list) => (start.came.accounts = Array.isArray(list) ? list : []),
    () => undefined,
  );
  for (const [key, items] of inboxes) void items.then((list) => start.came.inboxes.set(key, list));
  asked = start;
  const answered = Promise.allSettled([start.accounts, ...inboxes.values()]).then(() => undefined);
  return Promise.race([answered, new Promise<void>((resolve) => setTimeout(resolve, wait_ms))]);
}

/** The answers `ask_start` asked for, handed once to the window that shows them. */
export function take_start(): StartAnswers | null {
  const start = asked;
  asked = null;
  return start;
}

/** The view a list of accounts opens on: the unified inbox of several, the inbox of one. */
export function start_view(accounts: AccountInfo[]): MainView | null {
  if (accounts.length > 1) return { account: UNIFIED_INBOX, folder: 'INBOX' };
  if (accounts.length === 1) return { account: accounts[0]!.id, folder: 'INBOX' };
  return null;
}

/**
 * The window's first state, from the answers that came: the accounts and their view, and the
 * view's rows once every list it shows came (else null: the window asks them).
 */
export function first_state(start: StartAnswers | null): { state: MainState; rows: ListItem[] | null } {
  const accounts = start?.came.accounts;
  if (!start || !accounts) return { state: MAIN_START, rows: null };
  const view = start_view(accounts);
  const folders = view === null ? [] : view_folders(view, accounts);
  const lists = folders.map(([account, folder]) => start.came.inboxes.get(view_key(account, folder)));
  const came = lists.every((list): list is ListItem[] => list !== undefined);
  return { state: { ...MAIN_START, accounts, view }, rows: view && came ? newest_first(lists) : null };
}
