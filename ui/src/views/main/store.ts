// The state of the main window, and the one reducer that changes it. The window's hooks read it
// through the store (always the current state, never a render's copy) and change it only by
// actions; the components draw what they pick of it.
import type { PromptSpec } from '../../components/PromptDialog';
import { create_store } from '../../lib/store';
import type { AccountInfo, Folder, MessageView, UpdateInfo } from '../../lib/types';
import { apply_change, filter_items, item_key, type ItemChange, type ListItem } from './list_logic';

/** A list shown in the list pane: an account and a folder, or the unified inbox. */
export interface MainView {
  account: string;
  folder: string;
}

/** An account's folders: the list, or the text of the failure that left it without one. */
export type FolderList = Folder[] | { error: string };

export interface SearchResult {
  items: ListItem[];
  everywhere: boolean;
}

export interface ReaderState {
  item: ListItem | null;
  key: string | null;
  view: MessageView | null;
  loading: boolean;
  error: string | null;
}

export const NO_READER: ReaderState = { item: null, key: null, view: null, loading: false, error: null };

/** The rows of the view as loaded, and how their load stands. */
export interface ListState {
  shown: ListItem[];
  loading: boolean;
  error: string | null;
  offline: boolean;
}

/** The update banner: the last newer version announced, how its installation stands, and the
 * version the user put off for this run of the window. */
export interface UpdateState {
  info: UpdateInfo | null;
  status: string | null;
  dismissed: string | null;
}

export const NO_UPDATE: UpdateState = { info: null, status: null, dismissed: null };

export type OpenMenu =
  | { kind: 'folder'; x: number; y: number; account: string; folder: Folder }
  | { kind: 'message'; x: number; y: number; keys: string[] };

export interface MainState {
  version: string;
  accounts: AccountInfo[];
  folders: Readonly<Record<string, FolderList>>;
  /** Accounts whose server could not be reached or refused the login, with the failure's text. */
  failures: Readonly<Record<string, string>>;
  view: MainView | null;
  list: ListState;
  filter: string;
  search: SearchResult | null;
  searching: boolean;
  /** Message keys in the order they were selected, and the anchor of range selections. */
  selection: string[];
  anchor: string | null;
  reader: ReaderState;
  expanded: Readonly<Record<string, boolean>>;
  menu: OpenMenu | null;
  prompt: PromptSpec | null;
  /** "account|path" of the folder under a dragged message. */
  drop_target: string | null;
  recovery: string[];
  toast: string | null;
  update: UpdateState;
  /** Set when the accounts cannot be read: the window then shows only this text. */
  fatal: string | null;
}

export type MainAction =
  | { type: 'version'; version: string }
  | { type: 'accounts'; accounts: AccountInfo[] }
  | { type: 'accounts-failed'; error: string }
  | { type: 'folders-cached'; account: string; folders: Folder[] }
  | { type: 'folders-live'; account: string; folders: Folder[] }
  | { type: 'folders-failed'; account: string; error: string }
  | { type: 'account-failed'; account: string; error: string }
  | { type: 'account-answered'; account: string }
  | { type: 'adjust-unread'; account: string; path: string; by: number }
  | { type: 'view'; view: MainView | null }
  | { type: 'list'; list: Partial<ListState> }
  | { type: 'filter'; text: string }
  | { type: 'search'; result: SearchResult | null }
  | { type: 'searching'; on: boolean }
  | { type: 'select'; keys: string[]; anchor?: string | null }
  | { type: 'reader'; reader: ReaderState }
  | { type: 'reader-of'; key: string; reader: Partial<ReaderState> }
  | { type: 'change-items'; change: ItemChange }
  | { type: 'expanded'; expanded: Record<string, boolean> }
  | { type: 'menu'; menu: OpenMenu | null }
  | { type: 'prompt'; prompt: PromptSpec | null }
  | { type: 'drop-target'; target: string | null }
  | { type: 'recovery'; keys: string[] }
  | { type: 'toast'; text: string | null }
  | { type: 'update'; update: Partial<UpdateState> };

export const MAIN_START: MainState = {
  version: '',
  accounts: [],
  folders: {},
  failures: {},
  view: null,
  list: { shown: [], loading: false, error: null, offline: false },
  filter: '',
  search: null,
  searching: false,
  selection: [],
  anchor: null,
  reader: NO_READER,
  expanded: {},
  menu: null,
  prompt: null,
  drop_target: null,
  recovery: [],
  toast: null,
  update: NO_UPDATE,
  fatal: null,
};

function with_folders(state: MainState, account: string, list: FolderList): MainState {
  return { ...state, folders: { ...state.folders, [account]: list } };
}

function with_failure(state: MainState, account: string, error: string | null): MainState {
  if ((state.failures[account] ?? null) === error) return state;
  const failures = { ...state.failures };
  if (error === null) delete failures[account];
  else failures[account] = error;
  return { ...state, failures };
}

/** The rows the list shows: the search result, else the loaded rows under the filter. */
export function filtered_rows(state: MainState): ListItem[] {
  return state.search ? state.search.items : filter_items(state.list.shown, state.filter);
}

/**
 * Answers may come in any order: a cached list never replaces a stored list, a live list
 * always replaces what is stored, and a live failure replaces only nothing or an earlier
 * failure, so that a list once shown stays. A live failure still marks the account as failing.
 */
export function main_reducer(state: MainState, action: MainAction): MainState {
  switch (action.type) {
    case 'version':
      return { ...state, version: action.version };
    case 'accounts':
      return action.accounts === state.accounts ? state : { ...state, accounts: action.accounts };
    case 'accounts-failed':
      return { ...state, fatal: action.error };
    case 'folders-cached':
      return Array.isArray(state.folders[action.account]) ? state : with_folders(state, action.account, action.folders);
    case 'folders-live':
      return with_failure(with_folders(state, action.account, action.folders), action.account, null);
    case 'folders-failed': {
      const failing = with_failure(state, action.account, action.error);
      return Array.isArray(state.folders[action.account])
        ? failing
        : with_folders(failing, action.account, { error: action.error });
    }
    case 'account-failed':
      return with_failure(state, action.account, action.error);
    case 'account-answered':
      return with_failure(state, action.account, null);
    case 'adjust-unread': {
      const list = state.folders[action.account];
      if (action.by === 0 || !Array.isArray(list)) return state;
      const changed = list.map((folder) =>
        folder.path === action.path ? { ...folder, unread: Math.max(0, folder.unread + action.by) } : folder,
      );
      return with_folders(state, action.account, changed);
    }
    case 'view':
      // A new view starts afresh: nothing selected, nothing read, no filter, no menu.
      return {
        ...state,
        view: action.view,
        list: action.view ? state.list : { shown: [], loading: false, error: null, offline: false },
        selection: [],
        anchor: null,
        reader: NO_READER,
        filter: '',
        search: null,
        searching: false,
        menu: null,
      };
    case 'list':
      return { ...state, list: { ...state.list, ...action.list } };
    case 'filter':
      // A field emptied by typing also drops the search result.
      return { ...state, filter: action.text, search: action.text === '' ? null : state.search };
    case 'search':
      return { ...state, search: action.result };
    case 'searching':
      return state.searching === action.on ? state : { ...state, searching: action.on };
    case 'select':
      return {
        ...state,
        selection: action.keys,
        anchor: action.anchor === undefined ? state.anchor : action.anchor,
      };
    case 'reader':
      return { ...state, reader: action.reader };
    case 'reader-of':
      return state.reader.key === action.key ? { ...state, reader: { ...state.reader, ...action.reader } } : state;
    case 'change-items':
      return change_items(state, action.change);
    case 'expanded':
      return { ...state, expanded: action.expanded };
    case 'menu':
      return state.menu === action.menu ? state : { ...state, menu: action.menu };
    case 'prompt':
      return { ...state, prompt: action.prompt };
    case 'drop-target':
      return state.drop_target === action.target ? state : { ...state, drop_target: action.target };
    case 'recovery':
      return { ...state, recovery: action.keys };
    case 'toast':
      return { ...state, toast: action.text };
    case 'update':
      return { ...state, update: { ...state.update, ...action.update } };
  }
}

/** New flags or a removal, in every list of the state that holds the messages. */
function change_items(state: MainState, change: ItemChange): MainState {
  const reader = state.reader;
  let next_reader = reader;
  if (reader.item && change.keys.has(item_key(reader.item))) {
    next_reader = change.remove ? { ...reader, item: null } : { ...reader, item: apply_change([reader.item], change)[0] ?? null };
  }
  return {
    ...state,
    list: { ...state.list, shown: apply_change(state.list.shown, change) },
    search: state.search ? { ...state.search, items: apply_change(state.search.items, change) } : null,
    selection: change.remove ? state.selection.filter((key) => !change.keys.has(key)) : state.selection,
    reader: next_reader,
  };
}

export type MainStore = ReturnType<typeof create_main_store>;

export function create_main_store(start: MainState = MAIN_START) {
  return create_store(main_reducer, start);
}
