// The rules of the message list that need no component: order, filter, selection ranges,
// groups of messages by folder, and changes applied to lists.
import { UNIFIED_INBOX, message_key } from '../../lib/keys';
import type { AccountInfo, Folder, FolderRole, Summary } from '../../lib/types';
import type { FolderList, MainView } from './store';

/** A message of a list, with the account and folder it comes from. */
export interface ListItem extends Summary {
  acc: string;
  fld: string;
}

export function item_key(item: ListItem): string {
  return message_key({ account: item.acc, folder: item.fld, uid: item.uid });
}

/** The folders whose lists a view shows, as [account, folder]: every inbox for the unified one. */
export function view_folders(view: MainView, accounts: AccountInfo[]): [string, string][] {
  return view.account === UNIFIED_INBOX
    ? accounts.map((account) => [account.id, 'INBOX'])
    : [[view.account, view.folder]];
}

export function as_items(account: string, folder: string, summaries: Summary[] | null): ListItem[] {
  if (!Array.isArray(summaries)) return [];
  return summaries.map((summary) => ({ ...summary, acc: account, fld: folder }));
}

/** Newest first: by date, then by UID, both descending. */
export function newest_first(lists: ListItem[][]): ListItem[] {
  return lists.flat().sort((a, b) => b.date - a.date || b.uid - a.uid);
}

function item_text(item: ListItem): string {
  return `${item.subject} ${item.fromName} ${item.fromAddress}`.toLowerCase();
}

/** The items whose subject or sender contains the filter text (all with a blank filter). */
export function filter_items(items: ListItem[], filter: string): ListItem[] {
  const wanted = filter.trim().toLowerCase();
  if (wanted === '') return items;
  return items.filter((item) => item_text(item).includes(wanted));
}

/** Every key from `anchor` to `key` in the list, both included; null when either is absent. */
export function key_range(items: ListItem[], anchor: string, key: string): string[] | null {
  const keys = items.map(item_key);
  const from = keys.indexOf(anchor);
  const to = keys.indexOf(key);
  if (from < 0 || to < 0) return null;
  return keys.slice(Math.min(from, to), Math.max(from, to) + 1);
}

/**
 * The rows to draw of a list scrolled to `top` in a view `height` high, in blocks of `spare`
 * rows: those in view and at least `spare` more on each side. The rows stay the same while the
 * view moves within its blocks (`view_blocks`).
 */
export function rows_in_view(
  top: number,
  height: number,
  count: number,
  row_height: number,
  spare: number,
): { start: number; end: number } {
  const [first, last] = view_blocks(top, height, row_height, spare);
  const start = Math.min(count, Math.max(0, (first - 1) * spare));
  const end = Math.min(count, Math.max(start, (last + 1) * spare));
  return { start, end };
}

/** The blocks of `spare` rows where the view begins and ends. */
export function view_blocks(top: number, height: number, row_height: number, spare: number): [number, number] {
  return [Math.floor(Math.floor(top / row_height) / spare), Math.ceil(Math.ceil((top + height) / row_height) / spare)];
}

/** The scroll position that brings row `index` into view, moving as little as possible. */
export function scroll_top_showing(top: number, height: number, index: number, row_height: number): number {
  const row_top = index * row_height;
  if (row_top < top) return row_top;
  if (row_top + row_height > top + height) return Math.max(0, row_top + row_height - height);
  return top;
}

export interface FolderGroup {
  account: string;
  folder: string;
  uids: number[];
  items: ListItem[];
}

/** Items grouped by account and folder, in the order each pair first occurs. */
export function group_by_folder(items: ListItem[]): FolderGroup[] {
  const groups = new Map<string, FolderGroup>();
  for (const item of items) {
    const id = JSON.stringify([item.acc, item.fld]);
    let group = groups.get(id);
    if (!group) {
      group = { account: item.acc, folder: item.fld, uids: [], items: [] };
      groups.set(id, group);
    }
    group.uids.push(item.uid);
    group.items.push(item);
  }
  return [...groups.values()];
}

/** A change of some items: new flags, or their removal. */
export type ItemChange = { keys: Set<string>; seen?: boolean; flagged?: boolean; remove?: boolean };

/** The list with the change applied; the same list when it touches none of its items. */
export function apply_change(items: ListItem[], change: ItemChange): ListItem[] {
  if (!items.some((item) => change.keys.has(item_key(item)))) return items;
  if (change.remove) return items.filter((item) => !change.keys.has(item_key(item)));
  return items.map((item) => {
    if (!change.keys.has(item_key(item))) return item;
    return {
      ...item,
      ...(change.seen === undefined ? {} : { seen: change.seen }),
      ...(change.flagged === undefined ? {} : { flagged: change.flagged }),
    };
  });
}

export function folder_list(list: FolderList | undefined): Folder[] | null {
  return Array.isArray(list) ? list : null;
}

/** The role of a folder in its account's stored list, "" when unknown. */
export function role_of(list: FolderList | undefined, path: string): FolderRole {
  return folder_list(list)?.find((folder) => folder.path === path)?.role ?? '';
}

/** The unread messages of the account's inbox, 0 when unknown. */
export function inbox_unread(list: FolderList | undefined): number {
  return folder_list(list)?.find((folder) => folder.role === 'inbox')?.unread ?? 0;
}

/** The name of the folder in the stored list, else its path. */
export function folder_name(list: FolderList | undefined, path: string): string {
  return folder_list(list)?.find((folder) => folder.path === path)?.name ?? path;
}

/** "{n} messages" for more than one, else `one`. */
export function plural(n: number, many: string, one: string): string {
  return n > 1 ? `${n} ${many}` : one;
}
