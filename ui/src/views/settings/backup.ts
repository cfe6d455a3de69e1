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
 * restores into one account make one line that ends with the second. `held` is the bar's width
 * when a run of the line was interrupted: its bar stays there rather than showing a whole run. */
export interface ProgressLine {
  last: BackupProgress;
  runs: number;
  finals: string[];
  error: boolean;
  held: number | null;
}

export type Progress = Map<string, ProgressLine>;

/** The start of the final text of a run that a cancel ended (the back-end's words). */
export const INTERRUPTED = 'Interrompue : ';
/** The end of a line whose account the back-end does not know: no run was started for it. */
export const UNKNOWN_ACCOUNT = 'Compte inconnu';

const new_line = (account: string): ProgressLine => ({
  last: placeholder(account),
  runs: 1,
  finals: [],
  error: false,
  held: null,
});

/** Lines for runs about to start, one per account in the order given, counting its runs. */
export function started(accounts: readonly string[]): Progress {
  const progress: Progress = new Map();
  for (const account of accounts) {
    const line = progress.get(account);
    if (line) line.runs += 1;
    else progress.set(account, new_line(account));
  }
  return progress;
}

/** The bar's width from the last progress event, before any run ended. */
const running_width = ({ done, total }: BackupProgress) => (total > 0 ? Math.round((done / total) * 100) : 8);

/** The progress after one event; a line for an account not started is added. */
export function with_event(progress: Progress, event: BackupProgress): Progress {
  const next = new Map(progress);
  const line = next.get(event.account) ?? new_line(event.account);
  const final = event.finished !== null;
  const interrupted = final && !event.error && event.finished!.startsWith(INTERRUPTED);
  next.set(event.account, {
    last: event,
    runs: line.runs,
    finals: final ? [...line.finals, event.finished!] : line.finals,
    error: line.error || (final && event.error),
    held: line.held ?? (interrupted ? running_width(line.last) : null),
  });
  return next;
}

/** The lines of accounts that `backup_start` started no run for, because the back-end has no
 * account of theirs (removed meanwhile from another window), ended as failures. */
export function without_unknown(progress: Progress, chosen: readonly string[], known: readonly string[]): Progress {
  let next = progress;
  for (const account of chosen) {
    if (known.includes(account) || !next.has(account)) continue;
    next = with_event(next, { ...placeholder(account), finished: UNKNOWN_ACCOUNT, error: true });
  }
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

/** The bar's width in percent: full once every run ended, unless one was interrupted. */
export function line_width(line: ProgressLine): number {
  if (line_done(line)) return line.held ?? 100;
  return running_width(line.last);
}

/** What a restore row says of a backup that does not hold some folders whole. */
export function incomplete_text(folders: readonly string[], more = 0): string {
  const named = folders.map((folder) => `« ${folder} »`).join(', ');
  return `Sauvegarde incomplète : ${named}${more > 0 ? ` et ${more} autre(s)` : ''}`;
}
