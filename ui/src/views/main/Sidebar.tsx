// The left column: brand, new message, update and recovery banners, the unified inbox and each account's
// folders.
import { Icon, folder_icon_name } from '../../components/Icon';
import { MESSAGE_DRAG_TYPE, UNIFIED_INBOX } from '../../lib/keys';
import type { Folder } from '../../lib/types';
import { inbox_unread } from './list_logic';
import type { MainState, MainView } from './store';
import { UpdateBanner } from './UpdateBanner';

interface SidebarProps {
  state: MainState;
  unread_total: number;
  on_settings: () => void;
  on_account_settings: () => void;
  on_new_message: () => void;
  on_install_update: () => void;
  on_later_update: () => void;
  on_resume: () => void;
  on_ignore: () => void;
  on_view: (view: MainView) => void;
  on_toggle: (account: string) => void;
  on_expand_for_drop: (account: string) => void;
  on_folder_menu: (event: MouseEvent, account: string, folder: Folder) => void;
  on_drag_over: (event: DragEvent, target: string) => void;
  on_drag_leave: (target: string) => void;
  on_drop: (event: DragEvent, account: string, path: string) => void;
}

function Count({ n }: { n: number }) {
  return n > 0 ? <span class="count">{n}</span> : null;
}

export function Sidebar(props: SidebarProps) {
  const { state } = props;
  const { expanded } = state;
  const { accounts, folders, view } = state;
  const n = state.recovery.length;
  return (
    <aside class="sidebar">
      <div class="brand">
        <span class="mark">OV</span>
        <span>ORVELO Mail</span>
        {state.version && <span class="tag">v{state.version}</span>}
        <button type="button" class="gear" title="Réglages" onClick={props.on_settings}>
          <Icon name="gear" />
        </button>
      </div>
      <button type="button" class="new-mail" onClick={props.on_new_message}>
        <Icon name="compose" /> Nouveau message
      </button>
      <UpdateBanner update={state.update} on_install={props.on_install_update} on_later={props.on_later_update} />
      {n > 0 && (
        <div class="recover">
          <strong>{n > 1 ? `${n} messages non envoyés` : '1 message non envoyé'}</strong>
          <div>retrouvé{n > 1 ? 's' : ''} après la dernière fermeture.</div>
          <div class="recover-buttons">
            <button type="button" onClick={props.on_resume}>
              Reprendre
            </button>
            <button type="button" onClick={props.on_ignore}>
              Ignorer
            </button>
          </div>
        </div>
      )}
      <div class="accounts">
        {accounts.length > 1 && (
          <button
            type="button"
            class={view?.account === UNIFIED_INBOX ? 'folder unified active' : 'folder unified'}
            onClick={() => props.on_view({ account: UNIFIED_INBOX, folder: 'INBOX' })}
          >
            <Icon name="inbox" />
            <span class="folder-name">Toutes les boîtes de réception</span>
            <Count n={props.unread_total} />
          </button>
        )}
        {accounts.map((account) => {
          const open = expanded[account.id] === true;
          const list = folders[account.id];
          const failure = state.failures[account.id];
          return (
            <section class="account" key={account.id} style={{ '--acc': account.color }}>
              <button
                type="button"
                class={open ? 'account-head open' : 'account-head'}
                aria-expanded={open}
                title={`${account.email} · cliquer pour ${open ? 'replier' : 'déplier'}`}
                onClick={() => props.on_toggle(account.id)}
                onDragOver={(event) => {
                  if (!open && event.dataTransfer?.types.includes(MESSAGE_DRAG_TYPE)) props.on_expand_for_drop(account.id);
                }}
              >
                <span class="chev">›</span>
                <span class="dot" />
                <span class="account-name">{account.name}</span>
                {failure !== undefined && (
                  <span class="failing" title={failure}>
                    <Icon name="warn" />
                  </span>
                )}
                {!open && Array.isArray(list) && <Count n={inbox_unread(list)} />}
              </button>
              {failure !== undefined && (
                <div class="account-error" role="alert">
                  <span class="failed-text" title={failure}>
                    {failure}
                  </span>
                  <button type="button" onClick={props.on_account_settings}>
                    Réglages du compte
                  </button>
                </div>
              )}
              {open && list === undefined && <div class="muted small">Connexion…</div>}
              {open && failure === undefined && list !== undefined && !Array.isArray(list) && (
                <div class="error small">{list.error}</div>
              )}
              {open &&
                Array.isArray(list) &&
                list.map((folder) => {
                  const target = `${account.id}|${folder.path}`;
                  const active = view?.account === account.id && view.folder === folder.path;
                  const classes = ['folder', active ? 'active' : '', state.drop_target === target ? 'drop' : '']
                    .filter(Boolean)
                    .join(' ');
                  return (
                    <button
                      type="button"
                      key={folder.path}
                      class={classes}
                      title={folder.path}
                      style={{ paddingLeft: `${14 + 14 * folder.depth}px` }}
                      onClick={() => props.on_view({ account: account.id, folder: folder.path })}
                      onContextMenu={(event) => props.on_folder_menu(event, account.id, folder)}
                      onDragOver={(event) => props.on_drag_over(event, target)}
                      onDragLeave={() => props.on_drag_leave(target)}
                      onDrop={(event) => props.on_drop(event, account.id, folder.path)}
                    >
                      <Icon name={folder_icon_name(folder.role)} />
                      <span class="folder-name">{folder.name}</span>
                      <Count n={folder.unread} />
                    </button>
                  );
                })}
            </section>
          );
        })}
      </div>
    </aside>
  );
}
