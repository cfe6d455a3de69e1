// Folder lists asked per account. The window changes unread counts at once when the user reads,
// moves or deletes, and writes the change afterwards: a list that the server computed before
// such a change would bring the old counts back. So a list asked before a local change is not
// applied; the list is asked again once the account's writes are done.
import { LatestOnly } from '../../lib/data';
import type { Folder } from '../../lib/types';

export interface FolderSink {
  live(account: string, folders: Folder[]): void;
  failed(account: string, error: string): void;
}

export class FolderLoads {
  private readonly loads = new Map<string, LatestOnly>();
  /** Local changes made to each account's counts so far. */
  private readonly changes = new Map<string, number>();
  /** Writes of each account still running. */
  private readonly writing = new Map<string, number>();
  /** Accounts whose list came stale and is to be asked again once their writes are done. */
  private readonly again = new Set<string>();

  constructor(
    private readonly ask: (account: string) => Promise<Folder[]>,
    private readonly sink: FolderSink,
  ) {}

  /** Asks the account's list; an answer of an older request is dropped. */
  load(account: string): void {
    const asked_at = this.changes.get(account) ?? 0;
    let loads = this.loads.get(account);
    if (!loads) {
      loads = new LatestOnly();
      this.loads.set(account, loads);
    }
    loads.start(
      { live: () => this.ask(account) },
      {
        cached: () => undefined,
        live: (folders) => {
          if ((this.changes.get(account) ?? 0) === asked_at) this.sink.live(account, folders);
          else if ((this.writing.get(account) ?? 0) > 0) this.again.add(account);
          else this.load(account);
        },
        failed: (error) => this.sink.failed(account, error),
      },
    );
  }

  /** A local change of the account's counts, written by `write`. */
  changed(account: string, write: Promise<unknown>): void {
    this.changes.set(account, (this.changes.get(account) ?? 0) + 1);
    this.writing.set(account, (this.writing.get(account) ?? 0) + 1);
    const done = () => {
      const left = (this.writing.get(account) ?? 1) - 1;
      this.writing.set(account, left);
      if (left === 0 && this.again.delete(account)) this.load(account);
    };
    write.then(done, done);
  }

  /** Drops the answers of every request still running. */
  stop(): void {
    for (const loads of this.loads.values()) loads.stop();
    this.again.clear();
  }
}
