// The backup tab's state without its view: which backup folder belongs to which account, and
// the progress of the runs under way.
import type { AccountCfg, BackupEntry, BackupProgress } from '../../lib/types';

/** The account folder a backup writes for an address, in lower case: letters a to z, digits
 * and "@._-" kept, every other UTF-16 unit "_". */
export function account_folder_name(email: string): string {
  const lower = email.toLowerCase();
  let name = '';
  for (const unit of lower.split('')) name += /[a-z0-9@._-]/.test(unit) ? unit : '_';
  return name;
}

/** The account each backup entry goes back to: the first whose folder name is the entry's,
 * letter case aside; "" for none. */
export function match_entries(entries: readonly BackupEntry[], accounts: readonly AccountCfg[]): Map<string, string> {
  const choice = new Map<string, string>();
  for (const entry of entries) {
    const name = entry.name.toLowerCase();
    const found = accounts.find((account) => account_folder_name(account.email) === name);
    choice.set(entry.dir, found ? found.id : '');
  }
  return choice;
}

export const placeholder = (account: string): BackupProgress => ({
  account,
  folder: '',
  done: 0,
  total: 0,
  finished: null,
  error: false,
});

/** One progress line: the account's last event, and the final texts of its runs so far. Two
 * restores into one account make one line that ends with the second. */
export interface ProgressLine {
  last: BackupProgress;
  runs: number;
  finals: string[];
  error: boolean;
}

export type Progress = Map<string, ProgressLine>;

/** Lines for runs about to start, one per account in the order given, counting its runs. */
export function started(accounts: readonly string[]): Progress {
  const progress: Progress = new Map();
  for (const account of accounts) {
    const line = progress.get(account);
    if (line) line.runs += 1;
    else progress.set(account, { last: placeholder(account), runs: 1, finals: [], error: false });
  }
  return progress;
}

/** The progress after one event; a line for an account not started is added. */
export function with_event(progress: Progress, event: BackupProgress): Progress {
  const next = new Map(progress);
  const line = next.get(event.account) ?? { last: placeholder(event.account), runs: 1, finals: [], error: false };
  const final = event.finished !== null;
  next.set(event.account, {
    last: event,
    runs: line.runs,
    finals: final ? [...line.finals, event.finished!] : line.finals,
    error: line.error || (final && event.error),
  });
  return next;
}

export const line_done = (line: ProgressLine) =>
  line.finals.length >= line.runs && line.finals.some((text) => text.trim() !== '');

/** Whether every run has sent its final event. */
export const all_done = (progress: Progress) => progress.size > 0 && [...progress.values()].every(line_done);

/** The small text of a line. */
export function line_text(line: ProgressLine): string {
  if (line_done(line)) return line.finals.join(' · ');
  const { folder, done, total } = line.last;
  if (folder !== '') return `${folder} · ${done}${total > 0 ? ` / ${total}` : ''}`;
  return 'Connexion…';
}

/** The bar's width in percent. */
export function line_width(line: ProgressLine): number {
  if (line_done(line)) return 100;
  const { done, total } = line.last;
  return total > 0 ? Math.round((done / total) * 100) : 8;
}
