// What the user does to listed messages: read marks, flags, moves, deletions and drags. The
// lists change at once and the command follows; a failed move or deletion reloads the list.
import { useMemo, useRef } from 'preact/hooks';
import { mailApi } from '../../lib/api';
import { error_text } from '../../lib/bridge';
import { MESSAGE_DRAG_TYPE } from '../../lib/keys';
import { confirm_dialog } from '../../lib/system';
import { folder_name, group_by_folder, item_key, plural, role_of, type FolderGroup, type ItemChange, type ListItem } from './list_logic';
import { filtered_rows } from './store';
import type { FolderOps } from './use_folders';
import type { ListOps } from './use_message_list';
import type { ReaderOps } from './use_reader';
import type { MainWindowBase } from './use_window';

const CROSS_ACCOUNT = 'Déplacer vers un autre compte : pas encore possible';

export interface MessageActions {
  mark_seen: (items: ListItem[], seen: boolean) => void;
  toggle_flag: (items: ListItem[]) => void;
  move_to: (items: ListItem[], target: string) => void;
  delete_items: (items: ListItem[]) => Promise<void>;
  /** The selected rows, else the reader's row when it is listed. */
  selected_items: () => ListItem[];
  start_row_drag: (event: DragEvent, item: ListItem) => void;
  drop_on_folder: (event: DragEvent, account: string, path: string) => void;
}

export function useMessageActions(base: MainWindowBase, folders: FolderOps, list: ListOps, reader: ReaderOps): MessageActions {
  const { store, show_toast } = base;
  const deps = useRef({ folders, list, reader });
  deps.current = { folders, list, reader };

  return useMemo<MessageActions>(() => {
    /** New flags or a removal, in the lists shown and in those the window remembers. */
    const change_items = (change: ItemChange) => {
      deps.current.list.change_remembered(change);
      store.dispatch({ type: 'change-items', change });
    };

    const reload_view = () => {
      const view = store.get().view;
      if (view) deps.current.list.load_list(view, true);
    };

    /** Changes unread counts at once; `write` is the command that makes the change on the server. */
    const adjust_unread = (account: string, path: string, by: number, write: Promise<unknown>) => {
      store.dispatch({ type: 'adjust-unread', account, path, by });
      if (by !== 0) deps.current.folders.counts_changed(account, write);
    };

    const mark_seen = (items: ListItem[], seen: boolean) => {
      for (const group of group_by_folder(items)) {
        const changing = group.items.filter((item) => item.seen !== seen).length;
        const write = mailApi.setFlags(group.account, group.folder, group.uids, 'seen', seen);
        write.catch((error: unknown) => show_toast(error_text(error)));
        adjust_unread(group.account, group.folder, seen ? -changing : changing, write);
      }
      change_items({ keys: new Set(items.map(item_key)), seen });
    };

    const toggle_flag = (items: ListItem[]) => {
      const flagged = !items.every((item) => item.flagged);
      for (const group of group_by_folder(items)) {
        mailApi
          .setFlags(group.account, group.folder, group.uids, 'flagged', flagged)
          .catch((error: unknown) => show_toast(error_text(error)));
      }
      change_items({ keys: new Set(items.map(item_key)), flagged });
    };

    /** Takes the items out of every list; the reader moves on to the next row. */
    const remove_from_view = (items: ListItem[], write: (group: FolderGroup) => Promise<unknown>) => {
      const keys = new Set(items.map(item_key));
      const state = store.get();
      const base_rows = state.search ? state.search.items : state.list.shown;
      const position = base_rows.findIndex((item) => keys.has(item_key(item)));
      const remaining = base_rows.filter((item) => !keys.has(item_key(item)));
      const writes = group_by_folder(items).map((group) => {
        const done = write(group);
        adjust_unread(group.account, group.folder, -group.items.filter((item) => !item.seen).length, done);
        return done;
      });
      const reader_key = state.reader.key;
      change_items({ keys, remove: true });
      if (reader_key !== null && keys.has(reader_key)) {
        if (remaining.length === 0) deps.current.reader.close_reader();
        else deps.current.reader.open_in_reader(remaining[Math.min(Math.max(position, 0), remaining.length - 1)]!);
      }
      return Promise.all(writes);
    };

    const move_to = (items: ListItem[], target: string) => {
      if (items.length === 0) return;
      if (new Set(items.map((item) => item.acc)).size > 1) {
        show_toast(CROSS_ACCOUNT);
        return;
      }
      const kept = items.filter((item) => item.fld !== target);
      if (kept.length === 0) return;
      const account = kept[0]!.acc;
      deps.current.list.forget(account, target);
      remove_from_view(kept, (group) => mailApi.move(group.account, group.folder, group.uids, target)).then(
        () => {
          const what = plural(kept.length, 'messages déplacés', 'Message déplacé');
          show_toast(`${what} vers « ${folder_name(store.get().folders[account], target)} »`);
          deps.current.folders.load_folders(account);
        },
        (error: unknown) => {
          show_toast(error_text(error));
          reload_view();
        },
      );
    };

    const delete_items = async (items: ListItem[]) => {
      if (items.length === 0) return;
      const permanent = items.every((item) => role_of(store.get().folders[item.acc], item.fld) === 'trash');
      if (permanent) {
        const what = items.length > 1 ? `ces ${items.length} messages` : 'ce message';
        const ok = await confirm_dialog(`Supprimer définitivement ${what} ? Cette action ne peut pas être annulée.`, {
          title: 'Corbeille',
          kind: 'warning',
          okLabel: 'Supprimer',
          cancelLabel: 'Annuler',
        });
        if (!ok) return;
      }
      try {
        await remove_from_view(items, (group) => mailApi.remove(group.account, group.folder, group.uids));
      } catch (error) {
        show_toast(error_text(error));
        reload_view();
        return;
      }
      show_toast(
        permanent ? 'Supprimé définitivement' : plural(items.length, 'messages mis à la corbeille', 'Message mis à la corbeille'),
      );
      for (const account of new Set(items.map((item) => item.acc))) deps.current.folders.load_folders(account);
    };

    const selected_items = (): ListItem[] => {
      const state = store.get();
      const rows = filtered_rows(state);
      if (state.selection.length === 0) {
        const current = state.reader.item;
        return current && rows.some((item) => item_key(item) === state.reader.key) ? [current] : [];
      }
      const keys = new Set(state.selection);
      return rows.filter((item) => keys.has(item_key(item)));
    };

    const start_row_drag = (event: DragEvent, item: ListItem) => {
      const key = item_key(item);
      const selection = store.get().selection;
      const keys = selection.includes(key) ? selection : [key];
      const data = event.dataTransfer;
      if (!data) return;
      data.setData(MESSAGE_DRAG_TYPE, JSON.stringify(keys));
      data.effectAllowed = 'move';
      const ghost = document.createElement('div');
      ghost.className = 'drag-ghost';
      ghost.textContent = keys.length > 1 ? `${keys.length} messages` : '1 message';
      document.body.append(ghost);
      data.setDragImage(ghost, 12, 12);
      setTimeout(() => ghost.remove(), 0);
    };

    const drop_on_folder = (event: DragEvent, account: string, path: string) => {
      event.preventDefault();
      store.dispatch({ type: 'drop-target', target: null });
      const text = event.dataTransfer?.getData(MESSAGE_DRAG_TYPE);
      if (!text) return;
      let keys: unknown;
      try {
        keys = JSON.parse(text);
      } catch {
        return;
      }
      if (!Array.isArray(keys)) return;
      const wanted = new Set(keys.filter((key): key is string => typeof key === 'string'));
      const items = filtered_rows(store.get()).filter((item) => wanted.has(item_key(item)));
      if (items.some((item) => item.acc !== account)) {
        show_toast(CROSS_ACCOUNT);
        return;
      }
      move_to(items, path);
    };

    return { mark_seen, toggle_flag, move_to, delete_items, selected_items, start_row_drag, drop_on_folder };
  }, []);
}
