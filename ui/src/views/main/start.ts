// The main window's first answers, asked as soon as the page's script runs rather than after its
// first paint: the account list, and the cached inboxes of the accounts it showed last time. The
// window is drawn once they came (or after a short wait), so its first frame already holds rows.
import { mailApi } from '../../lib/api';
import { view_key } from '../../lib/keys';
import { start_accounts } from '../../lib/storage';
import type { AccountInfo } from '../../lib/types';
import { as_items, type ListItem } from './list_logic';

export interface StartAnswers {
  accounts: Promise<AccountInfo[]>;
  /** By view key. */
  inboxes: Map<string, Promise<ListItem[]>>;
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
  const start = { accounts: mailApi.accounts(), inboxes };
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
