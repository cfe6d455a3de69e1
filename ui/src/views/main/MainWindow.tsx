// The main window: accounts and folders, the message list and the reader. Its state is one store;
// each hook owns one concern over it (folders, the list, the reader, the search, the actions on
// messages, the mail events), and Sidebar, MessageList, ReaderPane and the menus draw it.
import { useMemo, useState } from 'preact/hooks';
import { useMenuDismiss } from '../../components/FloatingMenu';
import { PromptDialog } from '../../components/PromptDialog';
import { ReaderPane } from '../../components/ReaderPane';
import { AgendaPanel } from '../calendar/AgendaPanel';
import '../../components/pieces.css';
import { mailApi, settingsApi } from '../../lib/api';
import { error_text } from '../../lib/bridge';
import { MESSAGE_DRAG_TYPE, UNIFIED_INBOX } from '../../lib/keys';
import {
  agenda_shown,
  expanded_accounts,
  recovery_keys,
  save_agenda_shown,
  save_expanded_accounts,
  storage_remove,
} from '../../lib/storage';
import { useStore } from '../../lib/store';
import { open_compose_window } from '../../lib/windows';
import { folder_list, item_key, key_range, role_of, type ListItem } from './list_logic';
import './MainWindow.css';
import { FolderMenu, MessageMenu } from './menus';
import { MessageList } from './MessageList';
import { ask_block_sender, ask_sort_sender, folder_commands, open_row, rule_from_message } from './sender_actions';
import { useSentWarning } from './sent_warning';
import { Sidebar } from './Sidebar';
import { first_state, take_start } from './start';
import { filtered_rows, type MainState } from './store';
import { unread_total, useFolders, useUnreadTotal } from './use_folders';
import { useMailEvents } from './use_mail_events';
import { useMessageActions } from './use_message_actions';
import { useMessageList } from './use_message_list';
import { useReader } from './use_reader';
import { useSearch } from './use_search';
import { useUpdateCheck } from './use_update';
import { useMainWindow } from './use_window';

const whole = (state: MainState) => state;

export function MainWindow(_props: { query: URLSearchParams }) {
  // Shown unless the user hid it; its days are worked out again each time it is shown.
  const [agenda, set_agenda] = useState(agenda_shown);
  // The answers asked as the page started make the first frame when they came in time.
  const start = useMemo(() => {
    const taken = take_start();
    const first = first_state(taken);
    const state: MainState = {
      ...first.state,
      list: { ...first.state.list, shown: first.rows ?? [], loading: first.state.view !== null },
      expanded: expanded_accounts(),
      recovery: recovery_keys(),
    };
    return { taken, rows: first.rows, state };
  }, []);
  const base = useMainWindow(start.state);
  const { store, show_toast } = base;
  useSentWarning(show_toast);
  const state = useStore(store, whole);
  const { accounts, folders, view, reader } = state;

  const reader_ops = useReader(base, (item) => !item.seen && actions.mark_seen([item], true));
  const list = useMessageList(
    base,
    view,
    start,
    reader_ops.open_in_reader,
    (account, error) => store.dispatch({ type: 'account-failed', account, error }),
    (account) => store.dispatch({ type: 'account-answered', account }),
  );
  const folder_ops = useFolders(base, start.taken?.accounts ?? null, list.accounts_changed);
  const actions = useMessageActions(base, folder_ops, list, reader_ops);
  const search = useSearch(base, view);
  useMailEvents(base, folder_ops, list);
  const update = useUpdateCheck(base);
  useMenuDismiss(state.menu !== null, () => store.dispatch({ type: 'menu', menu: null }));
  const total = unread_total(state);
  useUnreadTotal(total, base.painted);

  const filtered = useMemo(() => filtered_rows(state), [state.search, state.list.shown, state.filter]);

  if (state.fatal !== null) return <div class="fatal">{state.fatal}</div>;

  const toggle_account = (id: string) => {
    const next = { ...store.get().expanded, [id]: !store.get().expanded[id] };
    save_expanded_accounts(next);
    store.dispatch({ type: 'expanded', expanded: next });
  };

  const reader_item = reader.item;
  const unified = view?.account === UNIFIED_INBOX;
  const reader_account = reader_item
    ? (accounts.find((account) => account.id === reader_item.acc) ?? null)
    : unified
      ? null
      : (accounts.find((account) => account.id === view?.account) ?? null);
  const reader_folders = reader_item
    ? (folder_list(folders[reader_item.acc]) ?? []).filter((folder) => folder.path !== reader_item.fld)
    : [];
  const new_message_account = () =>
    reader_item?.acc ?? (unified ? accounts[0]?.id : view?.account) ?? accounts[0]?.id ?? '';
  const on_reader = (act: (item: ListItem) => void) => () => reader_item && act(reader_item);
  const menu = state.menu;
  const agenda_account = reader_item?.acc ?? (unified ? null : (view?.account ?? null));

  return (
    <div class={agenda ? 'app with-agenda' : 'app'} onClick={() => menu && store.dispatch({ type: 'menu', menu: null })}>
      <Sidebar
        state={state}
        unread_total={total}
        on_settings={() => settingsApi.open(null).catch((error: unknown) => show_toast(error_text(error)))}
        on_account_settings={() => settingsApi.open('accounts').catch((error: unknown) => show_toast(error_text(error)))}
        on_new_message={() => void open_compose_window([['mode', 'new'], ['account', new_message_account()]])}
        on_install_update={update.install}
        on_later_update={update.later}
        on_resume={() => {
          for (const key of state.recovery) void open_compose_window([['mode', 'recover'], ['key', key]]);
          store.dispatch({ type: 'recovery', keys: [] });
        }}
        on_ignore={() => {
          for (const key of state.recovery) storage_remove(key);
          store.dispatch({ type: 'recovery', keys: [] });
        }}
        on_view={(next) => store.dispatch({ type: 'view', view: next })}
        on_toggle={toggle_account}
        on_expand_for_drop={(id) => !store.get().expanded[id] && toggle_account(id)}
        on_folder_menu={(event, account, folder) => {
          event.preventDefault();
          event.stopPropagation();
          store.dispatch({ type: 'menu', menu: { kind: 'folder', x: event.clientX, y: event.clientY, account, folder } });
        }}
        on_drag_over={(event, target) => {
          if (!event.dataTransfer?.types.includes(MESSAGE_DRAG_TYPE)) return;
          event.preventDefault();
          event.dataTransfer.dropEffect = 'move';
          store.dispatch({ type: 'drop-target', target });
        }}
        on_drag_leave={(target) => store.get().drop_target === target && store.dispatch({ type: 'drop-target', target: null })}
        on_drop={actions.drop_on_folder}
      />
      <MessageList
        state={state}
        unread_total={total}
        list_ref={list.list_ref}
        filtered={filtered}
        on_account_settings={() => settingsApi.open('accounts').catch((error: unknown) => show_toast(error_text(error)))}
        on_filter={search.type_filter}
        on_search={search.run_search}
        on_clear={search.clear_search}
        on_refresh={() => view && list.load_list(view, true)}
        agenda_shown={agenda}
        on_toggle_agenda={() => {
          save_agenda_shown(!agenda);
          set_agenda(!agenda);
        }}
        on_row_click={(event, item) => {
          const key = item_key(item);
          const { selection, anchor } = store.get();
          if (event.ctrlKey || event.metaKey) {
            const keys = selection.includes(key) ? selection.filter((k) => k !== key) : [...selection, key];
            store.dispatch({ type: 'select', keys, anchor: key });
            return;
          }
          if (event.shiftKey && anchor) {
            const range = key_range(filtered, anchor, key);
            if (range) {
              store.dispatch({ type: 'select', keys: range });
              return;
            }
          }
          reader_ops.open_in_reader(item);
        }}
        on_row_double={(item) => open_row(base, item)}
        on_row_menu={(event, item) => {
          event.preventDefault();
          const key = item_key(item);
          const selection = store.get().selection;
          const keys = selection.includes(key) ? selection : [key];
          if (!selection.includes(key)) store.dispatch({ type: 'select', keys: [key] });
          store.dispatch({ type: 'menu', menu: { kind: 'message', x: event.clientX, y: event.clientY, keys } });
        }}
        on_star={(item) => actions.toggle_flag([item])}
        on_drag_start={actions.start_row_drag}
        on_key={(event) => {
          if (event.key === 'Delete') {
            event.preventDefault();
            void actions.delete_items(actions.selected_items());
          } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'a') {
            event.preventDefault();
            store.dispatch({ type: 'select', keys: filtered.map(item_key) });
          } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            if (filtered.length === 0) return;
            const index = filtered.findIndex((item) => item_key(item) === store.get().reader.key);
            const next = Math.min(Math.max(index + (event.key === 'ArrowDown' ? 1 : -1), 0), filtered.length - 1);
            const item = filtered[next]!;
            reader_ops.open_in_reader(item);
            list.scroll_to(item_key(item));
          }
        }}
        on_bulk_seen={(seen) => actions.mark_seen(actions.selected_items(), seen)}
        on_bulk_delete={() => void actions.delete_items(actions.selected_items())}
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
        onToggleSeen={on_reader((item) => actions.mark_seen([item], !item.seen))}
        onToggleFlag={on_reader((item) => actions.toggle_flag([item]))}
        onDelete={on_reader((item) => void actions.delete_items([item]))}
        onMove={(path) => reader_item && actions.move_to([reader_item], path)}
        onOpenAttachment={(index) =>
          reader_item &&
          mailApi
            .openAttachment(reader_item.acc, reader_item.fld, reader_item.uid, index)
            .catch((error: unknown) => show_toast(error_text(error)))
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
      {agenda && <AgendaPanel defaultAccount={agenda_account} />}
      {menu?.kind === 'folder' && (
        <FolderMenu
          menu={menu}
          on_close={() => store.dispatch({ type: 'menu', menu: null })}
          on_prompt={(prompt) => store.dispatch({ type: 'prompt', prompt })}
          commands={folder_commands(base, folder_ops, list, menu.account, menu.folder)}
        />
      )}
      {menu?.kind === 'message' && (
        <MessageMenu
          menu={menu}
          items={filtered.filter((item) => menu.keys.includes(item_key(item)))}
          folders={folders}
          on_close={() => store.dispatch({ type: 'menu', menu: null })}
          on_compose_draft={(item) => open_row(base, item)}
          on_seen={actions.mark_seen}
          on_flag={actions.toggle_flag}
          on_move={actions.move_to}
          on_sort={(item) => ask_sort_sender(base, folder_ops, list, item)}
          on_rule={(item) => rule_from_message(base, item)}
          on_block={(item) => ask_block_sender(base, folder_ops, list, item)}
          on_delete={(items) => void actions.delete_items(items)}
        />
      )}
      {state.prompt && <PromptDialog spec={state.prompt} onClose={() => store.dispatch({ type: 'prompt', prompt: null })} />}
      {state.toast && <div class="toast">{state.toast}</div>}
    </div>
  );
}
