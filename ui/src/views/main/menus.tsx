// The folder menu and the message menu of the main window, opened at the pointer.
import { useState } from 'preact/hooks';
import { FloatingMenu, anchor_of } from '../../components/FloatingMenu';
import { Icon, folder_icon_name } from '../../components/Icon';
import type { MenuAnchor } from '../../lib/menu_place';
import { mailApi } from '../../lib/api';
import { confirm_dialog } from '../../lib/system';
import type { Folder } from '../../lib/types';
import { folder_list, role_of, type ListItem } from './list_logic';
import type { PromptSpec } from '../../components/PromptDialog';
import type { FolderList, OpenMenu } from './store';

export const ROLE_LABELS: Record<string, string> = {
  sent: 'Envoyés',
  drafts: 'Brouillons',
  trash: 'Corbeille',
  junk: 'Indésirables',
  archive: 'Archives',
};

// Room kept at a right click near the window's right and bottom edges, at least.
const FOLDER_MENU_ROOM = { keep_right: 240, keep_bottom: 260 };
const MESSAGE_MENU_ROOM = { keep_right: 240, keep_bottom: 380 };

interface FolderCommands {
  run: (command: () => Promise<unknown>, success: string) => void;
  leave_view: () => void;
}

interface FolderMenuProps {
  menu: Extract<OpenMenu, { kind: 'folder' }>;
  on_close: () => void;
  on_prompt: (spec: PromptSpec) => void;
  commands: FolderCommands;
}

export function FolderMenu({ menu, on_close, on_prompt, commands }: FolderMenuProps) {
  const { account, folder } = menu;
  const name = folder.name;
  const plain = folder.role === '';
  const target = folder.duplicateOf ? (ROLE_LABELS[folder.duplicateOf] ?? folder.duplicateOf) : '';
  const entry = (label: string, action: () => void, danger = false) => (
    <button
      type="button"
      class={danger ? 'danger' : undefined}
      onClick={() => {
        on_close();
        action();
      }}
    >
      {label}
    </button>
  );
  const confirm_then = (message: string, title: string, ok: string, warning: boolean, then: () => void) =>
    void confirm_dialog(message, { title, kind: warning ? 'warning' : undefined, okLabel: ok, cancelLabel: 'Annuler' }).then(
      (yes) => yes && then(),
    );
  const create = (parent: string | null, title: string) =>
    on_prompt({
      title,
      value: '',
      placeholder: 'Nom du dossier',
      ok: 'Créer',
      onOk: (text) => commands.run(() => mailApi.folderCreate(account, text, parent), `Dossier « ${text} » créé`),
    });
  const empty_label = folder.role === 'trash' ? 'Vider la corbeille…' : 'Vider les indésirables…';
  return (
    <FloatingMenu anchor={{ kind: 'point', x: menu.x, y: menu.y, ...FOLDER_MENU_ROOM }}>
      {entry('Nouveau dossier…', () => create(null, 'Nouveau dossier'))}
      {plain && entry('Sous-dossier…', () => create(folder.path, `Nouveau dossier dans « ${name} »`))}
      {plain &&
        entry('Renommer…', () =>
          on_prompt({
            title: 'Renommer le dossier',
            value: name,
            ok: 'Renommer',
            onOk: (text) => commands.run(() => mailApi.folderRename(account, folder.path, text), 'Dossier renommé'),
          }),
        )}
      {folder.duplicateOf &&
        entry(`Fusionner dans « ${target} »…`, () =>
          confirm_then(
            `Déplacer tous les messages de « ${name} » dans « ${target} », puis supprimer ce dossier devenu vide ?`,
            'Fusionner les dossiers',
            'Fusionner',
            false,
            () => {
              commands.leave_view();
              commands.run(() => mailApi.folderMerge(account, folder.path, folder.duplicateOf), `Dossiers fusionnés dans « ${target} »`);
            },
          ),
        )}
      {entry('Tout marquer comme lu', () =>
        commands.run(() => mailApi.folderMarkRead(account, folder.path), 'Tous les messages sont marqués lus'),
      )}
      {folder.role !== 'trash' &&
        folder.role !== 'junk' &&
        entry(
          'Supprimer tous les messages…',
          () =>
            confirm_then(`Mettre tous les messages de « ${name} » à la corbeille ? Le dossier est conservé.`, name, 'Tout supprimer', true, () =>
              commands.run(() => mailApi.folderTrashAll(account, folder.path), `Messages de « ${name} » mis à la corbeille`),
            ),
          true,
        )}
      {(folder.role === 'trash' || folder.role === 'junk') &&
        entry(
          empty_label,
          () =>
            confirm_then(
              `Supprimer définitivement tous les messages de « ${name} » ? Cette action ne peut pas être annulée.`,
              name,
              'Vider',
              true,
              () => commands.run(() => mailApi.folderEmpty(account, folder.path), `« ${name} » vidé`),
            ),
          true,
        )}
      {plain &&
        entry(
          'Supprimer le dossier…',
          () =>
            confirm_then(
              `Supprimer le dossier « ${name} » et tous ses messages ? Cette action ne peut pas être annulée.`,
              'Supprimer le dossier',
              'Supprimer',
              true,
              () => {
                commands.leave_view();
                commands.run(() => mailApi.folderDelete(account, folder.path), 'Dossier supprimé');
              },
            ),
          true,
        )}
    </FloatingMenu>
  );
}

interface MessageMenuProps {
  menu: Extract<OpenMenu, { kind: 'message' }>;
  items: ListItem[];
  folders: Readonly<Record<string, FolderList>>;
  on_close: () => void;
  on_compose_draft: (item: ListItem) => void;
  on_seen: (items: ListItem[], seen: boolean) => void;
  on_flag: (items: ListItem[]) => void;
  on_move: (items: ListItem[], path: string) => void;
  on_sort: (item: ListItem) => void;
  on_rule: (item: ListItem) => void;
  on_block: (item: ListItem) => void;
  on_delete: (items: ListItem[]) => void;
}

export function MessageMenu(props: MessageMenuProps) {
  const { items, menu } = props;
  // The submenu hangs from its entry, at the window's level: the menu's own scrolling never cuts it.
  const [sub_anchor, set_sub_anchor] = useState<MenuAnchor | null>(null);
  if (items.length === 0) return null;
  const one = items.length === 1 ? items[0]! : null;
  const accounts = new Set(items.map((item) => item.acc));
  const account = accounts.size === 1 ? items[0]!.acc : null;
  const targets = account ? (folder_list(props.folders[account]) ?? []) : [];
  const entry = (label: string, action: () => void, danger = false) => (
    <button
      type="button"
      class={danger ? 'danger' : undefined}
      onMouseEnter={() => set_sub_anchor(null)}
      onClick={() => {
        props.on_close();
        action();
      }}
    >
      {label}
    </button>
  );
  const open_sub = (event: Event) => set_sub_anchor(anchor_of('beside', event.currentTarget as Element));
  const any_unread = items.some((item) => !item.seen);
  const all_flagged = items.every((item) => item.flagged);
  return (
    <FloatingMenu anchor={{ kind: 'point', x: menu.x, y: menu.y, ...MESSAGE_MENU_ROOM }}>
      {one && role_of(props.folders[one.acc], one.fld) === 'drafts' && (
        <>
          {entry('Continuer le brouillon', () => props.on_compose_draft(one))}
          <div class="sep" />
        </>
      )}
      {any_unread
        ? entry('Marquer comme lu', () => props.on_seen(items, true))
        : entry('Marquer comme non lu', () => props.on_seen(items, false))}
      {entry(all_flagged ? 'Ne plus suivre' : 'Suivre', () => props.on_flag(items))}
      {account && (
        <button
          type="button"
          class={sub_anchor ? 'menu-sub open' : 'menu-sub'}
          aria-haspopup="menu"
          aria-expanded={sub_anchor !== null}
          onMouseEnter={open_sub}
          onClick={open_sub}
        >
          Déplacer vers <span class="chev">›</span>
        </button>
      )}
      {account && sub_anchor && (
        <FloatingMenu anchor={sub_anchor} extra="submenu">
          {targets.map((folder) => (
            <button
              type="button"
              key={folder.path}
              onClick={() => {
                props.on_close();
                props.on_move(items, folder.path);
              }}
            >
              <Icon name={folder_icon_name(folder.role)} />
              <span>{folder.name}</span>
            </button>
          ))}
        </FloatingMenu>
      )}
      {one && (
        <>
          <div class="sep" />
          {entry('Ranger les messages de cet expéditeur…', () => props.on_sort(one))}
          {entry('Créer une règle depuis ce message…', () => props.on_rule(one))}
          {entry("Bloquer l'expéditeur…", () => props.on_block(one), true)}
        </>
      )}
      <div class="sep" />
      {entry(items.length > 1 ? `Supprimer (${items.length})` : 'Supprimer', () => props.on_delete(items), true)}
    </FloatingMenu>
  );
}
