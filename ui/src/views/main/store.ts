// The state the regions of the main window share, and the one reducer that changes it.
import { create_store } from '../../lib/store';
import type { AccountInfo, Folder } from '../../lib/types';

/** A list shown in the list pane: an account and a folder, or the unified inbox. */
export interface MainView {
  account: string;
  folder: string;
}

/** An account's folders: the list, or the text of the failure that left it without one. */
export type FolderList = Folder[] | { error: string };

export interface MainState {
  version: string;
  accounts: AccountInfo[];
  folders: Readonly<Record<string, FolderList>>;
  view: MainView | null;
  toast: string | null;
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
  | { type: 'adjust-unread'; account: string; path: string; by: number }
  | { type: 'view'; view: MainView | null }
  | { type: 'toast'; text: string | null };

export const MAIN_START: MainState = {
  version: '',
  accounts: [],
  folders: {},
  view: null,
  toast: null,
  fatal: null,
};

function with_folders(state: MainState, account: string, list: FolderList): MainState {
  return { ...state, folders: { ...state.folders, [account]: list } };
}

/**
 * Answers may come in any order: a cached list never replaces a stored list, a live list
 * always replaces what is stored, and a live failure replaces only nothing or an earlier
 * failure, so that a list once shown stays.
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
      return with_folders(state, action.account, action.folders);
    case 'folders-failed':
      return Array.isArray(state.folders[action.account])
        ? state
        : with_folders(state, action.account, { error: action.error });
    case 'adjust-unread': {
      const list = state.folders[action.account];
      if (action.by === 0 || !Array.isArray(list)) return state;
      const changed = list.map((folder) =>
        folder.path === action.path ? { ...folder, unread: Math.max(0, folder.unread + action.by) } : folder,
      );
      return with_folders(state, action.account, changed);
    }
    case 'view':
      return { ...state, view: action.view };
    case 'toast':
      return { ...state, toast: action.text };
  }
}

export function create_main_store(start: MainState = MAIN_START) {
  return create_store(main_reducer, start);
}
