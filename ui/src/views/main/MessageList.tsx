// The middle column: title, search box, notices, the rows and the bulk bar.
import type { RefObject } from 'preact';
import { useLayoutEffect, useState } from 'preact/hooks';
import { Icon } from '../../components/Icon';
import { list_date } from '../../lib/format';
import { after_paint } from '../../lib/frames';
import { UNIFIED_INBOX } from '../../lib/keys';
import { folder_list, folder_name, item_key, rows_in_view, scroll_top_showing, view_blocks, type ListItem } from './list_logic';
import type { MainState } from './store';

interface MessageListProps {
  state: MainState;
  unread_total: number;
  list_ref: RefObject<HTMLDivElement | null>;
  filtered: ListItem[];
  on_account_settings: () => void;
  on_filter: (text: string) => void;
  on_search: (everywhere: boolean) => void;
  on_clear: () => void;
  on_refresh: () => void;
  agenda_shown: boolean;
  on_toggle_agenda: () => void;
  on_row_click: (event: MouseEvent, item: ListItem) => void;
  on_row_double: (item: ListItem) => void;
  on_row_menu: (event: MouseEvent, item: ListItem) => void;
  on_star: (item: ListItem) => void;
  on_drag_start: (event: DragEvent, item: ListItem) => void;
  on_key: (event: KeyboardEvent) => void;
  on_bulk_seen: (seen: boolean) => void;
  on_bulk_delete: () => void;
}

// A folder holds thousands of messages: only the rows in view and a block or two around them are
// drawn, all of one height, so a row's place follows from its index. The window's first frame
// draws the rows in view and one more on each side; the spare blocks come once it is painted.
const ROW_HEIGHT = 54;
const SPARE_ROWS = 10;
const FIRST_FRAME_SPARE = 1;

/** Scrolls the list so that row `index` shows whole, moving as little as possible. */
/**
 * What the unified inbox says after an account's name about its failure: a login the server
 * refused is no server out of reach. The failure's text names the account first; it is said once.
 */
export function failure_line(name: string, failure: string): string {
  const detail = failure.startsWith(`${name} : `) ? failure.slice(name.length + 3) : failure;
  return detail.startsWith('identification refusée') ? `: ${detail}` : `injoignable : ${detail}`;
}

export function scroll_row_into_view(list: HTMLElement, index: number): void {
  list.scrollTop = scroll_top_showing(list.scrollTop, list.clientHeight, index, ROW_HEIGHT);
}

export function MessageList(props: MessageListProps) {
  const { state, filtered } = props;
  const { search, selection, filter } = state;
  const { shown, error: list_error, offline } = state.list;
  const loading = state.list.loading || state.searching;
  const reader_key = state.reader.key;
  const reader_item = state.reader.item;
  const [port, set_port] = useState(() => ({ top: 0, height: window.innerHeight, spare: FIRST_FRAME_SPARE }));
  useLayoutEffect(() => {
    const list = props.list_ref.current;
    if (!list) return;
    // Only a move to other blocks of rows draws again.
    const measure = (spare?: number) =>
      set_port((before) => {
        const next = { top: list.scrollTop, height: list.clientHeight, spare: spare ?? before.spare };
        const [a, b] = view_blocks(before.top, before.height, ROW_HEIGHT, before.spare);
        const [c, d] = view_blocks(next.top, next.height, ROW_HEIGHT, next.spare);
        return a === c && b === d && before.spare === next.spare ? before : next;
      });
    const moved = () => measure();
    const resized = new ResizeObserver(moved);
    resized.observe(list);
    list.addEventListener('scroll', moved, { passive: true });
    const cancel_spare = after_paint(() => measure(SPARE_ROWS));
    return () => {
      cancel_spare();
      resized.disconnect();
      list.removeEventListener('scroll', moved);
    };
  }, []);
  const { start, end } = rows_in_view(port.top, port.height, filtered.length, ROW_HEIGHT, port.spare);
  const { accounts, folders, view } = state;
  const unified = view?.account === UNIFIED_INBOX;
  const mixed = unified || (search?.everywhere ?? false);
  const view_account = accounts.find((account) => account.id === view?.account);
  const view_folders = view && !unified ? folder_list(folders[view.account]) : null;
  const view_folder = view_folders?.find((folder) => folder.path === view?.folder);
  const color_of = (id: string) => accounts.find((account) => account.id === id)?.color;
  const name_of = (id: string) => accounts.find((account) => account.id === id)?.name ?? '';

  let title: string;
  let subtitle: string;
  if (search) {
    const n = search.items.length;
    title = search.everywhere ? 'Résultats partout' : 'Résultats';
    subtitle = `${n} trouvé${n > 1 ? 's' : ''}${search.everywhere ? ' dans tous les comptes' : ` dans « ${view_folder?.name ?? ''} »`}`;
  } else if (unified) {
    title = 'Boîtes de réception';
    subtitle = `${accounts.length} comptes · ${shown.length} messages${props.unread_total ? ` · ${props.unread_total} non lus` : ''}`;
  } else {
    title = view_folder?.name ?? '…';
    const account_name = reader_item ? name_of(reader_item.acc) : (view_account?.name ?? '');
    subtitle = `${account_name}${shown.length ? ` · ${shown.length} messages` : ''}${view_folder?.unread ? ` · ${view_folder.unread} non lus` : ''}`;
  }

  const n_selected = selection.length;
  const pane_color = unified ? 'var(--accent)' : (view_account?.color ?? 'var(--accent)');

  return (
    <section class="list-pane" style={{ '--acc': pane_color }}>
      <div class="list-head">
        <div class="list-titles">
          <h2 class="list-title">{title}</h2>
          <div class="muted small">{subtitle}</div>
        </div>
        <button type="button" class="icon-btn" title="Actualiser" onClick={props.on_refresh}>
          <Icon name="refresh" extra={loading ? 'spin' : undefined} />
        </button>
        <button
          type="button"
          class={props.agenda_shown ? 'icon-btn on' : 'icon-btn'}
          title={props.agenda_shown ? "Masquer l'agenda" : "Afficher l'agenda"}
          onClick={props.on_toggle_agenda}
        >
          <Icon name="calendar" />
        </button>
      </div>
      <div class="search">
        <Icon name="search" />
        <input
          type="text"
          value={filter}
          placeholder={unified ? 'Filtrer… (Entrée : chercher partout)' : 'Filtrer… (Entrée : chercher sur le serveur)'}
          onInput={(event) => props.on_filter(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === 'Enter') {
              event.preventDefault();
              props.on_search(event.shiftKey);
            } else if (event.key === 'Escape') {
              event.preventDefault();
              props.on_clear();
            }
          }}
        />
        {filter.trim() !== '' && !unified && (
          <button
            type="button"
            class="everywhere"
            title="Chercher dans tous les comptes et tous les dossiers (Maj+Entrée)"
            onClick={() => props.on_search(true)}
          >
            Partout
          </button>
        )}
        {(filter !== '' || search) && (
          <button type="button" class="clear" title="Effacer" onClick={props.on_clear}>
            ×
          </button>
        )}
      </div>
      {loading && <div class="progress" />}
      {offline && <div class="offline">Hors connexion : liste enregistrée sur l'ordinateur</div>}
      {unified &&
        accounts
          .filter((account) => state.failures[account.id] !== undefined)
          .map((account) => (
            <div class="account-failed" key={account.id} style={{ '--acc': account.color }} role="alert">
              <Icon name="warn" />
              <span class="failed-text">
                <strong>{account.name}</strong> {failure_line(account.name, state.failures[account.id]!)}
              </span>
              <button type="button" onClick={props.on_account_settings}>
                Réglages du compte
              </button>
            </div>
          ))}
      <div
        class="list"
        tabIndex={0}
        ref={props.list_ref}
        onKeyDown={props.on_key}
        style={{ '--row-height': `${ROW_HEIGHT}px` }}
      >
        {list_error && <div class="error pad">{list_error}</div>}
        {!loading && !list_error && filtered.length === 0 && (
          <div class="muted pad">
            {filter !== ''
              ? 'Aucun message ne correspond. Entrée pour chercher sur le serveur.'
              : 'Aucun message dans ce dossier'}
          </div>
        )}
        {start > 0 && <div style={{ height: `${start * ROW_HEIGHT}px` }} />}
        {filtered.slice(start, end).map((item) => {
          const key = item_key(item);
          const classes = [
            'row',
            item.seen ? '' : 'unread',
            selection.includes(key) ? 'selected' : '',
            reader_key === key ? 'current' : '',
          ]
            .filter(Boolean)
            .join(' ');
          return (
            <div
              key={key}
              class={classes}
              data-key={key}
              draggable
              style={mixed ? { '--acc': color_of(item.acc) } : undefined}
              onClick={(event) => props.on_row_click(event, item)}
              onDblClick={() => props.on_row_double(item)}
              onContextMenu={(event) => props.on_row_menu(event, item)}
              onDragStart={(event) => props.on_drag_start(event, item)}
            >
              <div class="row-top">
                {mixed && <span class="acc-pip" title={name_of(item.acc)} />}
                <span class="sender">{item.fromName || item.fromAddress}</span>
                <time>{list_date(item.date)}</time>
              </div>
              <div class="row-bottom">
                <span class="subject">{item.subject || '(sans objet)'}</span>
                {search?.everywhere && <span class="where">{folder_name(folders[item.acc], item.fld)}</span>}
                {item.hasAttachment && (
                  <span class="clip" title="Pièce jointe">
                    <Icon name="clip" />
                  </span>
                )}
                {item.answered && (
                  <span class="badge" title="Répondu">
                    ↩
                  </span>
                )}
                <button
                  type="button"
                  class={item.flagged ? 'star on' : 'star'}
                  title={item.flagged ? 'Ne plus suivre' : 'Suivre'}
                  onClick={(event) => {
                    event.stopPropagation();
                    props.on_star(item);
                  }}
                  onDblClick={(event) => event.stopPropagation()}
                >
                  ★
                </button>
              </div>
            </div>
          );
        })}
        {end < filtered.length && <div style={{ height: `${(filtered.length - end) * ROW_HEIGHT}px` }} />}
      </div>
      {n_selected > 1 && (
        <div class="bulk">
          <span>{n_selected} sélectionnés</span>
          <span class="grow" />
          <button type="button" onClick={() => props.on_bulk_seen(true)}>
            Marquer lus
          </button>
          <button type="button" onClick={() => props.on_bulk_seen(false)}>
            Non lus
          </button>
          <button type="button" class="danger" onClick={props.on_bulk_delete}>
            Supprimer
          </button>
        </div>
      )}
    </section>
  );
}
