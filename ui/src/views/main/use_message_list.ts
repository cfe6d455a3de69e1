// The list pane's rows: a view's remembered list at once, else its cached lists, then the live
// lists of every folder it shows. Answers of a load that a newer load of the same view replaced
// are dropped; a view that is no longer shown only remembers what came.
import type { RefObject } from 'preact';
import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import { mailApi } from '../../lib/api';
import { error_text } from '../../lib/bridge';
import { LatestOnly } from '../../lib/data';
import { UNIFIED_INBOX, view_key } from '../../lib/keys';
import type { AccountInfo } from '../../lib/types';
import { apply_change, as_items, item_key, newest_first, view_folders, type ItemChange, type ListItem } from './list_logic';
import { scroll_row_into_view } from './MessageList';
import { cached_items, type StartAnswers } from './start';
import { filtered_rows, type ListState, type MainView } from './store';
import type { MainWindowBase } from './use_window';

export interface MessageRef {
  account: string;
  folder: string;
  uid: number;
}

export interface ListOps {
  list_ref: RefObject<HTMLDivElement | null>;
  load_list: (target: MainView, refresh: boolean) => void;
  /** Forgets the remembered list of the folder and, when it is shown, loads it again. */
  refresh_folder: (account: string, path: string) => void;
  /** Forgets the remembered list of a view. */
  forget: (account: string, folder: string) => void;
  /**
   * A folder of an account changed: its remembered lists are forgotten, and when the view shows
   * it, its rows are replaced by its new ones, the other folders' rows kept. With `from_cache`,
   * rows newer than those shown are first taken from the cache; the server is asked only when
   * there are none.
   */
  update_folder: (account: string, folder: string, from_cache: boolean) => void;
  /** Remembers a message to open once the next list of the view arrives. */
  open_when_listed: (where: MessageRef) => void;
  /** Scrolls the row of `key` into view, moving as little as possible. */
  scroll_to: (key: string) => void;
  /** Applies a change of some messages to every remembered list. */
  change_remembered: (change: ItemChange) => void;
  /** The accounts changed: the early cached inboxes of accounts no longer listed go. */
  accounts_changed: (list: AccountInfo[]) => void;
}

/** The rows of a view's folders, and the folders that failed. */
interface ViewRows {
  rows: ListItem[];
  failures: { account: string; error: string }[];
}

/** Every folder's live list at once; those that answered, merged newest first. */
async function live_rows(to_load: [string, string][]): Promise<ViewRows> {
  const answers = await Promise.allSettled(to_load.map(([account, folder]) => mailApi.messages(account, folder)));
  const failures: ViewRows['failures'] = [];
  const lists = answers.map((answer, index) => {
    const [account, folder] = to_load[index]!;
    if (answer.status === 'fulfilled') return as_items(account, folder, answer.value);
    failures.push({ account, error: error_text(answer.reason) });
    return [];
  });
  return { rows: newest_first(lists), failures };
}

export function useMessageList(
  base: MainWindowBase,
  view: MainView | null,
  start: { taken: StartAnswers | null; rows: ListItem[] | null },
  open_in_reader: (item: ListItem) => void,
  on_inbox_failed: (account: string, error: string) => void,
  on_answered: (account: string) => void,
): ListOps {
  const { store } = base;
  const remembered = useRef(new Map<string, ListItem[]>());
  const loads = useRef(new Map<string, LatestOnly>());
  // The cached inboxes of the accounts shown last time, asked with the account list.
  const early_lists = useRef(new Map<string, Promise<ListItem[]>>(start.taken?.inboxes ?? []));
  // The rows of the first view, when they came with the first state.
  const first_rows = useRef(start.rows);
  const pending = useRef<MessageRef | null>(null);
  const list_ref = useRef<HTMLDivElement>(null);
  const latest = useRef({ open_in_reader, on_inbox_failed, on_answered });
  latest.current = { open_in_reader, on_inbox_failed, on_answered };

  const shown_key = () => {
    const view = store.get().view;
    return view ? view_key(view.account, view.folder) : null;
  };
  const set_list = (list: Partial<ListState>) => store.dispatch({ type: 'list', list });

  const cached_list = (account: string, folder: string): Promise<ListItem[]> => {
    const key = view_key(account, folder);
    const early = early_lists.current.get(key);
    if (!early) return cached_items(account, folder);
    early_lists.current.delete(key);
    return early;
  };

  const scroll_to = (key: string) => {
    const list = list_ref.current;
    const index = filtered_rows(store.get()).findIndex((item) => item_key(item) === key);
    if (list && index >= 0) scroll_row_into_view(list, index);
  };

  const load_list = (target: MainView, refresh: boolean) => {
    const key = view_key(target.account, target.folder);
    const still_shown = () => shown_key() === key;
    let view_loads = loads.current.get(key);
    if (!view_loads) {
      view_loads = new LatestOnly();
      loads.current.set(key, view_loads);
    }
    const known = remembered.current.get(key);
    const shown_first = first_rows.current !== null;
    first_rows.current = null;
    if (!refresh && !shown_first) set_list({ shown: known ?? [], error: null, offline: false });
    const to_load = view_folders(target, store.get().accounts);
    if (shown_first) {
      for (const [account, folder] of to_load) early_lists.current.delete(view_key(account, folder));
    }
    const ask_cached = !shown_first && !known;
    set_list({ loading: true });
    view_loads.start<ViewRows>(
      {
        cached: ask_cached
          ? () =>
              Promise.all(to_load.map(([account, folder]) => cached_list(account, folder))).then((lists) => ({
                rows: newest_first(lists),
                failures: [],
              }))
          : undefined,
        live: () => base.painted.then(() => live_rows(to_load)),
      },
      {
        cached: ({ rows }) => {
          if (!remembered.current.has(key) && still_shown()) set_list({ shown: rows });
        },
        live: ({ rows, failures }) => {
          const failed = new Set(failures.map((failure) => failure.account));
          for (const [account] of to_load) if (!failed.has(account)) latest.current.on_answered(account);
          if (target.account === UNIFIED_INBOX) {
            for (const failure of failures) latest.current.on_inbox_failed(failure.account, failure.error);
          }
          if (failures.length === to_load.length) {
            if (!still_shown()) return;
            const kept = remembered.current.get(key);
            set_list({
              loading: false,
              ...((kept && kept.length > 0) || !refresh ? { offline: true } : {}),
              ...(!refresh && !kept && failures[0] ? { error: failures[0].error } : {}),
            });
            return;
          }
          remembered.current.set(key, rows);
          if (!still_shown()) return;
          set_list({ shown: rows, offline: false, error: null, loading: false });
          const wanted = pending.current;
          if (!wanted) return;
          pending.current = null;
          const found = rows.find(
            (item) => item.acc === wanted.account && item.fld === wanted.folder && item.uid === wanted.uid,
          );
          if (found) {
            latest.current.open_in_reader(found);
            setTimeout(() => scroll_to(item_key(found)), 50);
          }
        },
        // The live step settles every call: it never fails.
        failed: () => undefined,
      },
    );
  };

  const update_folder = (account: string, folder: string, from_cache: boolean) => {
    const view = store.get().view;
    const accounts = store.get().accounts;
    const is_changed = ([acc, fld]: [string, string]) => acc === account && fld === folder;
    const shown = view !== null && view_folders(view, accounts).some(is_changed);
    const key_now = view ? view_key(view.account, view.folder) : null;
    const stale = [view_key(account, folder), ...(folder === 'INBOX' ? [view_key(UNIFIED_INBOX, 'INBOX')] : [])];
    for (const key of stale) if (key !== key_now) remembered.current.delete(key);
    if (!view || !shown) return;
    const key = view_key(view.account, view.folder);
    const known = remembered.current.get(key);
    // Still loading, or never loaded: the whole view, as at its start.
    if (!known) return load_list(view, true);
    const mine = (item: ListItem) => item.acc === account && item.fld === folder;
    const fresh_rows = async (): Promise<ListItem[] | null> => {
      if (from_cache) {
        const have = known.filter(mine);
        const seen = new Set(have.map((item) => item.uid));
        const top = have.reduce((highest, item) => Math.max(highest, item.uid), 0);
        const added = (await cached_items(account, folder)).filter((item) => item.uid > top && !seen.has(item.uid));
        if (added.length > 0) return [...have, ...added];
      }
      try {
        const rows = as_items(account, folder, await mailApi.messages(account, folder));
        latest.current.on_answered(account);
        return rows;
      } catch {
        return null;
      }
    };
    void fresh_rows().then((rows) => {
      if (!rows) return;
      const merged = newest_first([(remembered.current.get(key) ?? known).filter((item) => !mine(item)), rows]);
      remembered.current.set(key, merged);
      if (shown_key() === key) set_list({ shown: merged });
    });
  };

  // A change of view starts afresh, its list asked before the next paint.
  useLayoutEffect(() => {
    const current = store.get().view;
    if (current) load_list(current, false);
  }, [view?.account, view?.folder]);

  return useMemo<ListOps>(
    () => ({
      list_ref,
      load_list: (target, refresh) => load_list(target, refresh),
      refresh_folder: (account, path) => {
        if (path === '') return;
        remembered.current.delete(view_key(account, path));
        const current = store.get().view;
        if (current && current.account === account && current.folder === path) load_list(current, true);
      },
      forget: (account, folder) => remembered.current.delete(view_key(account, folder)),
      update_folder: (account, folder, from_cache) => update_folder(account, folder, from_cache),
      open_when_listed: (where) => (pending.current = where),
      scroll_to: (key) => scroll_to(key),
      change_remembered: (change) => {
        for (const [key, rows] of remembered.current) remembered.current.set(key, apply_change(rows, change));
      },
      accounts_changed: (list) => {
        for (const key of early_lists.current.keys()) {
          if (!list.some((account) => key === view_key(account.id, 'INBOX'))) early_lists.current.delete(key);
        }
      },
    }),
    [],
  );
}
