// The back-end's mail events and the periodic refresh: which lists they make the window read
// again.
import { useEffect } from 'preact/hooks';
import { useEvent, useStreamRestored } from '../../lib/events';
import { UNIFIED_INBOX } from '../../lib/keys';
import { folder_list } from './list_logic';
import type { FolderOps } from './use_folders';
import type { ListOps } from './use_message_list';
import type { MainWindowBase } from './use_window';

const REFRESH_MS = 300000;

export function useMailEvents(base: MainWindowBase, folders: FolderOps, list: ListOps): void {
  const { store } = base;

  // Only the account named changes: its folders' counts, and the rows of the folders named
  // that are on screen. The event's own folder's new rows are first looked for in the cache,
  // where the new-mail watcher puts what it read.
  useEvent('mail-changed', ({ account, folder, folders: named }) => {
    folders.load_folders(account);
    for (const path of named ?? [folder]) list.update_folder(account, path, path === folder);
  });

  useEvent('mail-sent', (account) => {
    base.show_toast('Message envoyé');
    folders.load_folders(account);
    const drafts = folder_list(store.get().folders[account])?.find((folder) => folder.role === 'drafts');
    if (drafts) list.refresh_folder(account, drafts.path);
  });

  useEvent('draft-saved', ([account, drafts]) => list.refresh_folder(account, drafts));

  useEvent('open-message', (where) => {
    const { view: current, accounts } = store.get();
    const target =
      accounts.length > 1 && current?.account === UNIFIED_INBOX
        ? { account: UNIFIED_INBOX, folder: 'INBOX' }
        : { account: where.account, folder: where.folder };
    list.open_when_listed(where);
    list.forget(target.account, target.folder);
    if (current && current.account === target.account && current.folder === target.folder) list.load_list(current, true);
    else store.dispatch({ type: 'view', view: target });
  });

  // The view's list unless it shows search results.
  const refresh_list = () => {
    const { view, search } = store.get();
    if (view && !search) list.load_list(view, true);
  };
  // The list's events sent while the stream was lost never came (the folders are read again
  // with the accounts).
  useStreamRestored(refresh_list);

  // Every 5 minutes the folders and the list.
  useEffect(() => {
    const timer = setInterval(() => {
      for (const account of store.get().accounts) folders.load_folders(account.id);
      refresh_list();
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, []);
}
