// The main window: accounts and folders, the message list and the reader. This file holds the
// window's state and operations; Sidebar, MessageList and the menus draw them.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ReaderPane } from '../../components/ReaderPane';
import '../../components/pieces.css';
import { mailApi, settingsApi } from '../../lib/api';
import { error_text, framework } from '../../lib/bridge';
import { useEvent } from '../../lib/events';
import { MESSAGE_DRAG_TYPE, UNIFIED_INBOX, view_key } from '../../lib/keys';
import { after_paint } from '../../lib/frames';
import { FRAME_POINTERDOWN } from '../../lib/message_frame';
import {
  expanded_accounts,
  recovery_keys,
  save_expanded_accounts,
  save_start_accounts,
  storage_remove,
  storage_write_json,
  NEW_RULE_KEY,
} from '../../lib/storage';
import { useStore } from '../../lib/store';
import { confirm_dialog } from '../../lib/system';
import type { AccountInfo, Folder, MessageView } from '../../lib/types';
import { open_compose_window, open_message_window } from '../../lib/windows';
import {
  apply_change,
  as_items,
  filter_items,
  folder_list,
  folder_name,
  group_by_folder,
  inbox_unread,
  item_key,
  key_range,
  newest_first,
  plural,
  role_of,
  type ItemChange,
  type ListItem,
  view_folders,
} from './list_logic';
import './MainWindow.css';
import { FolderMenu, MessageMenu, type OpenMenu } from './menus';
import { MessageCache } from './message_cache';
import { MessageList, scroll_row_into_view } from './MessageList';
import { PromptDialog, type PromptSpec } from '../../components/PromptDialog';
import { Sidebar } from './Sidebar';
import { cached_items, first_state, start_view, take_start } from './start';
import { create_main_store, type MainState, type MainView } from './store';
import { useSentWarning } from './sent_warning';

const TOAST_MS = 4000;
const REFRESH_MS = 300000;
const CROSS_ACCOUNT = 'Déplacer vers un autre compte : pas encore possible';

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

const NO_READER: ReaderState = { item: null, key: null, view: null, loading: false, error: null };

const select_all = (state: MainState) => state;

function is_unified(view: MainView | null): boolean {
  return view?.account === UNIFIED_INBOX;
}

export function MainWindow(_props: { query: URLSearchParams }) {
  // The answers asked as the page started make the first frame when they came in time.
  const start = useMemo(() => {
    const taken = take_start();
    return { taken, ...first_state(taken) };
  }, []);
  const store = useMemo(() => create_main_store(start.state), []);
  const state = useStore(store, select_all);
  const { accounts, folders, view } = state;

  const [expanded, set_expanded] = useState<Record<string, boolean>>(() => expanded_accounts());
  const [menu, set_menu] = useState<OpenMenu | null>(null);
  const [drop_target, set_drop_target] = useState<string | null>(null);
  const [prompt, set_prompt] = useState<PromptSpec | null>(null);
  const [recovery, set_recovery] = useState<string[]>(() => recovery_keys());

  const [shown, set_shown] = useState<ListItem[]>(() => start.rows ?? []);
  // A view's live list is asked as it opens.
  const [loading, set_loading] = useState(start.state.view !== null);
  const [list_error, set_list_error] = useState<string | null>(null);
  const [offline, set_offline] = useState(false);
  const [filter, set_filter] = useState('');
  const [search, set_search] = useState<SearchResult | null>(null);
  const [selection, set_selection] = useState<string[]>([]);
  const [anchor, set_anchor] = useState<string | null>(null);
  const [reader, set_reader] = useState<ReaderState>(NO_READER);

  // What answers arriving later compare with: the view and the reader's key of now.
  const remembered = useRef(new Map<string, ListItem[]>());
  const messages = useRef(new MessageCache());
  const loads = useRef(new Map<string, number>());
  // The cached inboxes of the accounts shown last time, asked with the account list.
  const early_lists = useRef(new Map<string, Promise<ListItem[]>>());
  // The rows of the first view, when they came with the first state.
  const first_rows = useRef(start.rows);
  // The reader's key as of the last change, for answers that arrive before the next render.
  const reader_key = useRef<string | null>(null);
  const pending = useRef<{ account: string; folder: string; uid: number } | null>(null);
  const filtered = search ? search.items : filter_items(shown, filter);
  const now = useRef({ view, reader, search, shown, filtered, folders, accounts, filter });
  now.current = { view, reader, search, shown, filtered, folders, accounts, filter };
  const list_element = useRef<HTMLDivElement>(null);
  // What the first frame does not show waits until it is painted: its requests and their
  // answers would otherwise hold it.
  const [first_paint] = useState(() => {
    let cancel = () => {};
    const painted = new Promise<void>((resolve) => (cancel = after_paint(resolve)));
    return { painted, cancel };
  });
  useLayoutEffect(() => first_paint.cancel, []);
  const after_first_paint = (work: () => void) => void first_paint.painted.then(work);

  const current_key = () => (now.current.view ? view_key(now.current.view.account, now.current.view.folder) : null);

  // Toasts: each text hides itself 4 s later unless another replaced it.
  const show_toast = (text: string) => {
    store.dispatch({ type: 'toast', text });
    setTimeout(() => {
      if (store.get().toast === text) store.dispatch({ type: 'toast', text: null });
    }, TOAST_MS);
  };

  const load_folders = (account: string) => {
    mailApi.folders(account).then(
      (list) => Array.isArray(list) && store.dispatch({ type: 'folders-live', account, folders: list }),
      (error: unknown) => store.dispatch({ type: 'folders-failed', account, error: error_text(error) }),
    );
  };

  const set_view = (next: MainView | null) => store.dispatch({ type: 'view', view: next });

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
    const keep = current !== null && (is_unified(current) || list.some((account) => account.id === current.account));
    if (!keep) set_view(start_view(list));
    // The inbox's cached rows need no folder list: they come first, then every account's cached
    // folders, and the live folders after those.
    if (starting) await first_paint.painted;
    save_start_accounts(list.map((account) => account.id));
    for (const key of early_lists.current.keys()) {
      if (!list.some((account) => key === view_key(account.id, 'INBOX'))) early_lists.current.delete(key);
    }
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
    if (start.taken) early_lists.current = new Map(start.taken.inboxes);
    after_first_paint(() =>
      framework.app_version().then(
        (version) => store.dispatch({ type: 'version', version }),
        () => undefined,
      ),
    );
    void reload_accounts(true, start.taken?.accounts);
  }, []);

  useEvent('settings-changed', (section) => {
    if (section === 'accounts') void reload_accounts(false);
  });

  // The unread total goes to the tray and the taskbar, from its first value on.
  const unread_total = accounts.reduce((sum, account) => sum + inbox_unread(folders[account.id]), 0);
  useEffect(() => {
    after_first_paint(() => mailApi.setUnread(unread_total).catch(() => undefined));
  }, [unread_total]);

  // ---- The list ----

  const cached_list = (account: string, folder: string): Promise<ListItem[]> => {
    const key = view_key(account, folder);
    const early = early_lists.current.get(key);
    if (!early) return cached_items(account, folder);
    early_lists.current.delete(key);
    return early;
  };

  const load_list = (target: MainView, refresh: boolean) => {
    const key = view_key(target.account, target.folder);
    const still_shown = () => current_key() === key;
    const generation = (loads.current.get(key) ?? 0) + 1;
    loads.current.set(key, generation);
    const latest = () => loads.current.get(key) === generation;
    const known = remembered.current.get(key);
    const shown_first = first_rows.current !== null;
    first_rows.current = null;
    if (!refresh && !shown_first) {
      set_shown(known ?? []);
      set_list_error(null);
      set_offline(false);
    }
    const to_load = view_folders(target, now.current.accounts);
    if (shown_first) {
      for (const [account, folder] of to_load) early_lists.current.delete(view_key(account, folder));
    } else if (!known) {
      void Promise.all(to_load.map(([account, folder]) => cached_list(account, folder))).then((lists) => {
        if (!remembered.current.has(key) && still_shown() && latest()) set_shown(newest_first(lists));
      });
    }
    set_loading(true);
    const live = first_paint.painted.then(() =>
      Promise.allSettled(to_load.map(([account, folder]) => mailApi.messages(account, folder))),
    );
    void live.then((answers) => {
      const succeeded = answers.some((answer) => answer.status === 'fulfilled');
      if (!succeeded) {
        if (still_shown() && latest()) {
          const kept = remembered.current.get(key);
          if ((kept && kept.length > 0) || !refresh) set_offline(true);
          const failure = answers.find((answer): answer is PromiseRejectedResult => answer.status === 'rejected');
          if (!refresh && !kept && failure) set_list_error(error_text(failure.reason));
        }
      } else {
        const lists = answers.map((answer, index) =>
          answer.status === 'fulfilled' ? as_items(to_load[index]![0], to_load[index]![1], answer.value) : [],
        );
        const merged = newest_first(lists);
        if (latest()) remembered.current.set(key, merged);
        if (still_shown() && latest()) {
          set_offline(false);
          set_list_error(null);
          set_shown(merged);
          const wanted = pending.current;
          if (wanted) {
            pending.current = null;
            const found = merged.find((item) => item.acc === wanted.account && item.fld === wanted.folder && item.uid === wanted.uid);
            if (found) {
              open_in_reader(found);
              setTimeout(() => scroll_to(item_key(found)), 50);
            }
          }
        }
      }
      if (still_shown() && latest()) set_loading(false);
    });
  };

  const refresh_folder = (account: string, path: string) => {
    if (path === '') return;
    remembered.current.delete(view_key(account, path));
    const current = now.current.view;
    if (current && current.account === account && current.folder === path) load_list(current, true);
  };

  // A change of view starts afresh, its list asked before the next paint.
  useLayoutEffect(() => {
    set_selection((before) => (before.length === 0 ? before : []));
    set_anchor(null);
    reader_key.current = null;
    set_reader(NO_READER);
    set_filter('');
    set_search(null);
    set_menu(null);
    if (view) load_list(view, false);
    else set_shown([]);
  }, [view?.account, view?.folder]);

  const scroll_to = (key: string) => {
    const list = list_element.current;
    const index = now.current.filtered.findIndex((item) => item_key(item) === key);
    if (list && index >= 0) scroll_row_into_view(list, index);
  };

  const selected_items = (): ListItem[] => {
    if (selection.length === 0) {
      return reader.key && filtered.some((item) => item_key(item) === reader.key) && reader.item ? [reader.item] : [];
    }
    const keys = new Set(selection);
    return filtered.filter((item) => keys.has(item_key(item)));
  };

  const open_in_reader = (item: ListItem) => {
    const key = item_key(item);
    reader_key.current = key;
    set_selection([key]);
    set_anchor(key);
    const known = messages.current.get(key);
    if (known) {
      set_reader({ item, key, view: known, loading: false, error: null });
      if (!item.seen) mark_seen([item], true);
      return;
    }
    set_reader((before) => ({ ...before, item, key, loading: true, error: null }));
    mailApi.message(item.acc, item.fld, item.uid).then(
      (message) => {
        messages.current.set(key, message);
        if (reader_key.current !== key) return;
        set_reader((before) => (before.key === key ? { ...before, view: message, loading: false } : before));
        if (!item.seen) mark_seen([item], true);
      },
      (error: unknown) => {
        set_reader((before) => (before.key === key ? { ...before, loading: false, error: error_text(error) } : before));
      },
    );
  };

  // ---- Message actions ----

  const update_everywhere = (change: ItemChange) => {
    for (const [key, list] of remembered.current) remembered.current.set(key, apply_change(list, change));
    set_shown((list) => apply_change(list, change));
    set_search((result) => (result ? { ...result, items: apply_change(result.items, change) } : result));
    set_reader((before) => {
      if (!before.item || !change.keys.has(item_key(before.item))) return before;
      if (change.remove) return { ...before, item: null };
      return { ...before, item: apply_change([before.item], change)[0] ?? null };
    });
  };

  const adjust_unread = (account: string, path: string, by: number) =>
    store.dispatch({ type: 'adjust-unread', account, path, by });

  const mark_seen = (items: ListItem[], seen: boolean) => {
    for (const group of group_by_folder(items)) {
      const changing = group.items.filter((item) => item.seen !== seen).length;
      adjust_unread(group.account, group.folder, seen ? -changing : changing);
      mailApi.setFlags(group.account, group.folder, group.uids, 'seen', seen).catch((error: unknown) => show_toast(error_text(error)));
    }
    update_everywhere({ keys: new Set(items.map(item_key)), seen });
  };

  const toggle_flag = (items: ListItem[]) => {
    const flagged = !items.every((item) => item.flagged);
    for (const group of group_by_folder(items)) {
      mailApi.setFlags(group.account, group.folder, group.uids, 'flagged', flagged).catch((error: unknown) => show_toast(error_text(error)));
    }
    update_everywhere({ keys: new Set(items.map(item_key)), flagged });
  };

  const remove_from_view = (items: ListItem[]) => {
    const keys = new Set(items.map(item_key));
    const base = now.current.search ? now.current.search.items : now.current.shown;
    const position = base.findIndex((item) => keys.has(item_key(item)));
    const remaining = base.filter((item) => !keys.has(item_key(item)));
    for (const group of group_by_folder(items)) {
      adjust_unread(group.account, group.folder, -group.items.filter((item) => !item.seen).length);
    }
    const reader_removed = reader_key.current !== null && keys.has(reader_key.current);
    update_everywhere({ keys, remove: true });
    set_selection((list) => list.filter((key) => !keys.has(key)));
    if (reader_removed) {
      if (remaining.length === 0) {
        reader_key.current = null;
        set_reader(NO_READER);
      } else {
        const next = remaining[Math.min(Math.max(position, 0), remaining.length - 1)]!;
        open_in_reader(next);
      }
    }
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
    remove_from_view(kept);
    remembered.current.delete(view_key(account, target));
    void Promise.all(group_by_folder(kept).map((group) => mailApi.move(group.account, group.folder, group.uids, target))).then(
      () => {
        const what = plural(kept.length, 'messages déplacés', 'Message déplacé');
        show_toast(`${what} vers « ${folder_name(now.current.folders[account], target)} »`);
        load_folders(account);
      },
      (error: unknown) => {
        show_toast(error_text(error));
        if (now.current.view) load_list(now.current.view, true);
      },
    );
  };

  const delete_items = async (items: ListItem[]) => {
    if (items.length === 0) return;
    const permanent = items.every((item) => role_of(now.current.folders[item.acc], item.fld) === 'trash');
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
    remove_from_view(items);
    try {
      await Promise.all(group_by_folder(items).map((group) => mailApi.remove(group.account, group.folder, group.uids)));
    } catch (error) {
      show_toast(error_text(error));
      if (now.current.view) load_list(now.current.view, true);
      return;
    }
    show_toast(
      permanent ? 'Supprimé définitivement' : plural(items.length, 'messages mis à la corbeille', 'Message mis à la corbeille'),
    );
    for (const account of new Set(items.map((item) => item.acc))) load_folders(account);
  };

  const start_row_drag = (event: DragEvent, item: ListItem) => {
    const key = item_key(item);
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
    set_drop_target(null);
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
    const items = filtered.filter((item) => wanted.has(item_key(item)));
    if (items.some((item) => item.acc !== account)) {
      show_toast(CROSS_ACCOUNT);
      return;
    }
    move_to(items, path);
  };

  const open_row = (item: ListItem) => {
    if (role_of(folders[item.acc], item.fld) === 'drafts') {
      void open_compose_window([
        ['mode', 'draft'],
        ['account', item.acc],
        ['folder', item.fld],
        ['uid', item.uid],
      ]);
    } else {
      void open_message_window({ account: item.acc, folder: item.fld, uid: item.uid, seen: item.seen, flagged: item.flagged });
    }
  };

  const ask_block_sender = (item: ListItem) => {
    const at = item.fromAddress.indexOf('@');
    const domain = at >= 0 ? item.fromAddress.slice(at + 1) : '';
    set_prompt({
      title: "Bloquer l'expéditeur",
      text: 'Ses messages actuels de la boîte de réception vont à la corbeille, et les suivants y iront directement (règle de tri).',
      choices: [
        ['address', `Cette adresse : ${item.fromAddress}`],
        ['domain', `Tout le domaine : @${domain}`],
      ],
      ok: 'Bloquer',
      danger: true,
      onOk: (_text, choice) => {
        mailApi.blockSender(item.acc, item.fromAddress, choice === 'domain').then(
          (n) => {
            show_toast(`Expéditeur bloqué · ${n} message${n > 1 ? 's' : ''} mis à la corbeille`);
            load_folders(item.acc);
            refresh_folder(item.acc, 'INBOX');
          },
          (error: unknown) => show_toast(error_text(error)),
        );
      },
    });
  };

  const ask_sort_sender = (item: ListItem) => {
    const local = item.fromAddress.split('@')[0] ?? '';
    set_prompt({
      title: 'Ranger les messages de cet expéditeur',
      text: `Les messages de ${item.fromAddress} vont dans ce dossier, maintenant et à leur arrivée (règle de tri).`,
      value: item.fromName || local,
      placeholder: 'Nom du dossier',
      ok: 'Ranger',
      onOk: (name) => {
        mailApi.sortSender(item.acc, item.fromAddress, name).then(
          (n) => {
            const s = n > 1 ? 's' : '';
            show_toast(`${n} message${s} rangé${s} dans « ${name} »`);
            load_folders(item.acc);
            refresh_folder(item.acc, 'INBOX');
          },
          (error: unknown) => show_toast(error_text(error)),
        );
      },
    });
  };

  const rule_from_message = (item: ListItem) => {
    storage_write_json(NEW_RULE_KEY, {
      accountId: item.acc,
      conditions: [{ kind: 'FROM', op: 'EQUALS', value: item.fromAddress }],
      name: `Messages de ${item.fromName || item.fromAddress}`,
    });
    settingsApi.open('rules').catch((error: unknown) => show_toast(error_text(error)));
  };

  // ---- Search ----

  const run_search = (everywhere: boolean) => {
    const target = now.current.view;
    const text = now.current.filter.trim();
    if (!target || text === '') {
      set_search(null);
      return;
    }
    const key = view_key(target.account, target.folder);
    const all = everywhere || is_unified(target);
    set_loading(true);
    const asked: Promise<ListItem[]> = all
      ? mailApi.searchAll(text).then((hits) => hits.map((hit) => ({ ...hit, acc: hit.account, fld: hit.folder })))
      : mailApi.search(target.account, target.folder, text).then((hits) => as_items(target.account, target.folder, hits));
    asked.then(
      (items) => {
        if (current_key() === key) set_search({ items, everywhere: all });
      },
      (error: unknown) => show_toast(error_text(error)),
    ).finally(() => {
      if (current_key() === key) set_loading(false);
    });
  };

  const clear_search = () => {
    set_filter('');
    set_search(null);
  };

  // ---- Events and the periodic refresh ----

  useEvent('mail-changed', ({ account, folder }) => {
    remembered.current.delete(view_key(account, folder));
    if (folder === 'INBOX') remembered.current.delete(view_key(UNIFIED_INBOX, 'INBOX'));
    load_folders(account);
    const current = now.current.view;
    if (!current) return;
    if ((current.account === account && current.folder === folder) || (is_unified(current) && folder === 'INBOX')) {
      load_list(current, true);
    }
  });

  useEvent('mail-sent', (account) => {
    show_toast('Message envoyé');
    load_folders(account);
    const drafts = folder_list(now.current.folders[account])?.find((folder) => folder.role === 'drafts');
    if (drafts) refresh_folder(account, drafts.path);
  });

  useSentWarning(show_toast);

  useEvent('draft-saved', ([account, drafts]) => refresh_folder(account, drafts));

  useEvent('open-message', (where) => {
    const current = now.current.view;
    const target =
      now.current.accounts.length > 1 && is_unified(current)
        ? { account: UNIFIED_INBOX, folder: 'INBOX' }
        : { account: where.account, folder: where.folder };
    pending.current = where;
    remembered.current.delete(view_key(target.account, target.folder));
    if (current && current.account === target.account && current.folder === target.folder) load_list(current, true);
    else set_view(target);
  });

  useEffect(() => {
    const timer = setInterval(() => {
      for (const account of now.current.accounts) load_folders(account.id);
      if (now.current.view && !now.current.search) load_list(now.current.view, true);
    }, REFRESH_MS);
    return () => clearInterval(timer);
  }, [search]);

  // ---- Menus close on any press, key or resize elsewhere ----

  useEffect(() => {
    if (!menu) return;
    const close = () => set_menu(null);
    const on_press = (event: Event) => {
      if (!(event.target instanceof Element) || !event.target.closest('.menu')) close();
    };
    const on_key = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('pointerdown', on_press, true);
    window.addEventListener(FRAME_POINTERDOWN, close);
    window.addEventListener('keydown', on_key);
    window.addEventListener('blur', close);
    window.addEventListener('resize', close);
    return () => {
      window.removeEventListener('pointerdown', on_press, true);
      window.removeEventListener(FRAME_POINTERDOWN, close);
      window.removeEventListener('keydown', on_key);
      window.removeEventListener('blur', close);
      window.removeEventListener('resize', close);
    };
  }, [menu]);

  if (state.fatal !== null) return <div class="fatal">{state.fatal}</div>;

  const toggle_account = (id: string) => {
    set_expanded((before) => {
      const next = { ...before, [id]: !before[id] };
      save_expanded_accounts(next);
      return next;
    });
  };

  const reader_item = reader.item;
  const reader_account = reader_item
    ? accounts.find((account) => account.id === reader_item.acc) ?? null
    : is_unified(view)
      ? null
      : accounts.find((account) => account.id === view?.account) ?? null;
  const reader_folders: Folder[] = reader_item
    ? (folder_list(folders[reader_item.acc]) ?? []).filter((folder) => folder.path !== reader_item.fld)
    : [];

  const new_message_account = () =>
    reader_item?.acc ?? (is_unified(view) ? accounts[0]?.id : view?.account) ?? accounts[0]?.id ?? '';

  const folder_command = (account: string, folder: Folder) => ({
    run: (command: () => Promise<unknown>, success: string) => {
      command().then(
        () => {
          show_toast(success);
          load_folders(account);
          refresh_folder(account, folder.path);
        },
        (error: unknown) => show_toast(error_text(error)),
      );
    },
    leave_view: () => {
      const current = store.get().view;
      if (current && current.account === account && current.folder === folder.path) set_view({ account, folder: 'INBOX' });
    },
  });

  return (
    <div class="app" onClick={() => menu && set_menu(null)}>
      <Sidebar
        state={state}
        expanded={expanded}
        unread_total={unread_total}
        drop_target={drop_target}
        recovery={recovery}
        on_settings={() => settingsApi.open(null).catch((error: unknown) => show_toast(error_text(error)))}
        on_new_message={() => void open_compose_window([['mode', 'new'], ['account', new_message_account()]])}
        on_resume={() => {
          for (const key of recovery) void open_compose_window([['mode', 'recover'], ['key', key]]);
          set_recovery([]);
        }}
        on_ignore={() => {
          for (const key of recovery) storage_remove(key);
          set_recovery([]);
        }}
        on_view={set_view}
        on_toggle={toggle_account}
        on_expand_for_drop={(id) => !expanded[id] && toggle_account(id)}
        on_folder_menu={(event, account, folder) => {
          event.preventDefault();
          event.stopPropagation();
          set_menu({ kind: 'folder', x: event.clientX, y: event.clientY, account, folder });
        }}
        on_drag_over={(event, target) => {
          if (!event.dataTransfer?.types.includes(MESSAGE_DRAG_TYPE)) return;
          event.preventDefault();
          event.dataTransfer.dropEffect = 'move';
          set_drop_target(target);
        }}
        on_drag_leave={(target) => set_drop_target((before) => (before === target ? null : before))}
        on_drop={drop_on_folder}
      />
      <MessageList
        state={state}
        unread_total={unread_total}
        list_ref={list_element}
        shown={shown}
        filtered={filtered}
        loading={loading}
        list_error={list_error}
        offline={offline}
        filter={filter}
        search={search}
        selection={selection}
        reader_key={reader.key}
        reader_item={reader_item}
        on_filter={(text) => {
          set_filter(text);
          if (text === '') set_search(null);
        }}
        on_search={run_search}
        on_clear={clear_search}
        on_refresh={() => view && load_list(view, true)}
        on_row_click={(event, item) => {
          const key = item_key(item);
          if (event.ctrlKey || event.metaKey) {
            set_selection((list) => (list.includes(key) ? list.filter((k) => k !== key) : [...list, key]));
            set_anchor(key);
            return;
          }
          if (event.shiftKey && anchor) {
            const range = key_range(filtered, anchor, key);
            if (range) {
              set_selection(range);
              return;
            }
          }
          open_in_reader(item);
        }}
        on_row_double={open_row}
        on_row_menu={(event, item) => {
          event.preventDefault();
          const key = item_key(item);
          const keys = selection.includes(key) ? selection : [key];
          if (!selection.includes(key)) set_selection([key]);
          set_menu({ kind: 'message', x: event.clientX, y: event.clientY, keys });
        }}
        on_star={(item) => toggle_flag([item])}
        on_drag_start={start_row_drag}
        on_key={(event) => {
          if (event.key === 'Delete') {
            event.preventDefault();
            void delete_items(selected_items());
          } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'a') {
            event.preventDefault();
            set_selection(filtered.map(item_key));
          } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            if (filtered.length === 0) return;
            const index = filtered.findIndex((item) => item_key(item) === reader.key);
            const next = Math.min(Math.max(index + (event.key === 'ArrowDown' ? 1 : -1), 0), filtered.length - 1);
            const item = filtered[next]!;
            open_in_reader(item);
            scroll_to(item_key(item));
          }
        }}
        on_bulk_seen={(seen) => mark_seen(selected_items(), seen)}
        on_bulk_delete={() => void delete_items(selected_items())}
      />
      <ReaderPane
        view={reader.view}
        account={reader_account}
        loading={reader.loading}
        error={reader.error}
        item={reader_item}
        folders={reader_folders}
        isDraft={reader_item !== null && role_of(folders[reader_item.acc], reader_item.fld) === 'drafts'}
        where={reader_item && { account: reader_item.acc, folder: reader_item.fld, uid: reader_item.uid }}
        onCompose={(mode) =>
          reader_item &&
          void open_compose_window([
            ['mode', mode],
            ['account', reader_item.acc],
            ['folder', reader_item.fld],
            ['uid', reader_item.uid],
          ])
        }
        onToggleSeen={() => reader_item && mark_seen([reader_item], !reader_item.seen)}
        onToggleFlag={() => reader_item && toggle_flag([reader_item])}
        onDelete={() => reader_item && void delete_items([reader_item])}
        onMove={(path) => reader_item && move_to([reader_item], path)}
        onOpenAttachment={(index) =>
          reader_item &&
          mailApi.openAttachment(reader_item.acc, reader_item.fld, reader_item.uid, index).catch((error: unknown) =>
            show_toast(error_text(error)),
          )
        }
        onSaveAttachment={(index) =>
          reader_item &&
          mailApi.saveAttachment(reader_item.acc, reader_item.fld, reader_item.uid, index).then(
            (saved) => saved && show_toast('Pièce jointe enregistrée'),
            (error: unknown) => show_toast(error_text(error)),
          )
        }
        onInfo={show_toast}
      />
      {menu?.kind === 'folder' && (
        <FolderMenu
          menu={menu}
          on_close={() => set_menu(null)}
          on_prompt={set_prompt}
          commands={folder_command(menu.account, menu.folder)}
        />
      )}
      {menu?.kind === 'message' && (
        <MessageMenu
          menu={menu}
          items={filtered.filter((item) => menu.keys.includes(item_key(item)))}
          folders={folders}
          on_close={() => set_menu(null)}
          on_compose_draft={(item) =>
            void open_compose_window([
              ['mode', 'draft'],
              ['account', item.acc],
              ['folder', item.fld],
              ['uid', item.uid],
            ])
          }
          on_seen={mark_seen}
          on_flag={toggle_flag}
          on_move={move_to}
          on_sort={ask_sort_sender}
          on_rule={rule_from_message}
          on_block={ask_block_sender}
          on_delete={(items) => void delete_items(items)}
        />
      )}
      {prompt && <PromptDialog spec={prompt} onClose={() => set_prompt(null)} />}
      {state.toast && <div class="toast">{state.toast}</div>}
    </div>
  );
}
