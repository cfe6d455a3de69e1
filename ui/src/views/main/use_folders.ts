// The accounts and their folder lists: the cached lists first, then the live ones, reloaded when
// the accounts change; the unread total handed to the tray.
import { useEffect, useLayoutEffect, useMemo } from 'preact/hooks';
import { mailApi, settingsApi } from '../../lib/api';
import { error_text } from '../../lib/bridge';
import { useEvent, useStreamRestored } from '../../lib/events';
import { UNIFIED_INBOX } from '../../lib/keys';
import { save_start_accounts } from '../../lib/storage';
import type { AccountInfo } from '../../lib/types';
import { FolderLoads } from './folder_loads';
import { inbox_unread } from './list_logic';
import { start_view } from './start';
import type { MainState } from './store';
import type { MainWindowBase } from './use_window';

export interface FolderOps {
  load_folders: (account: string) => void;
  /** A local change of the account's counts, written by `write`: older lists no longer apply. */
  counts_changed: (account: string, write: Promise<unknown>) => void;
}

export function useFolders(
  base: MainWindowBase,
  early_accounts: Promise<AccountInfo[]> | null,
  on_accounts: (list: AccountInfo[]) => void,
): FolderOps {
  const { store } = base;
  const loads = useMemo(
    () =>
      new FolderLoads((account) => mailApi.folders(account).then((list) => (Array.isArray(list) ? list : [])), {
        live: (account, folders) => store.dispatch({ type: 'folders-live', account, folders }),
        failed: (account, error) => store.dispatch({ type: 'folders-failed', account, error }),
      }),
    [],
  );
  useEffect(() => () => loads.stop(), []);

  const load_folders = (account: string) => loads.load(account);

  const reload_accounts = async (starting: boolean, asked: Promise<AccountInfo[]> | null = null) => {
    let list: AccountInfo[];
    try {
      const answer = await (asked ?? mailApi.accounts());
      list = Array.isArray(answer) ? answer : [];
    } catch (error) {
      store.dispatch({ type: 'accounts-failed', error: error_text(error) });
      return;
    }
    store.dispatch({ type: 'accounts', accounts: list });
    const current = store.get().view;
    const keep =
      current !== null && (current.account === UNIFIED_INBOX || list.some((account) => account.id === current.account));
    if (!keep) store.dispatch({ type: 'view', view: start_view(list) });
    on_accounts(list);
    // The inbox's cached rows need no folder list: they come first, then every account's cached
    // folders, and the live folders after those.
    if (starting) await base.painted;
    save_start_accounts(list.map((account) => account.id));
    await Promise.all(
      list.map(async (account) => {
        try {
          const cached = await mailApi.cachedFolders(account.id);
          if (Array.isArray(cached)) store.dispatch({ type: 'folders-cached', account: account.id, folders: cached });
        } catch {
          // The live list follows.
        }
      }),
    );
    for (const account of list) load_folders(account.id);
    if (starting && list.length === 0) settingsApi.open('accounts').catch(() => undefined);
  };

  // Before the first paint: the answers asked at the start are applied in the first frame.
  useLayoutEffect(() => {
    void reload_accounts(true, early_accounts);
  }, []);

  useEvent('settings-changed', (section) => {
    if (section === 'accounts') void reload_accounts(false);
  });
  // The events sent while the stream was lost never came: the accounts and every folder list
  // are read again.
  useStreamRestored(() => void reload_accounts(false));

  return { load_folders, counts_changed: (account, write) => loads.changed(account, write) };
}

/** The unread messages of every account's inbox. */
export function unread_total(state: MainState): number {
  return state.accounts.reduce((sum, account) => sum + inbox_unread(state.folders[account.id]), 0);
}

/** Hands the unread total to the tray and the taskbar, from its first value on. */
export function useUnreadTotal(total: number, painted: Promise<void>): void {
  useEffect(() => {
    void painted.then(() => mailApi.setUnread(total).catch(() => undefined));
  }, [total]);
}
