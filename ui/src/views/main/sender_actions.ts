// Actions that ask first or hand over to another window: sorting and blocking a sender, a rule
// from a message, opening a row in its own window, and the folder menu's commands.
import { mailApi, settingsApi } from '../../lib/api';
import { error_text } from '../../lib/bridge';
import { NEW_RULE_KEY, storage_write_json } from '../../lib/storage';
import type { Folder } from '../../lib/types';
import { open_compose_window, open_message_window } from '../../lib/windows';
import { role_of, type ListItem } from './list_logic';
import type { FolderOps } from './use_folders';
import type { ListOps } from './use_message_list';
import type { MainWindowBase } from './use_window';

/** A row opened by a double click: a draft in the composer, any other message in its window. */
export function open_row(base: MainWindowBase, item: ListItem): void {
  if (role_of(base.store.get().folders[item.acc], item.fld) === 'drafts') {
    void open_compose_window([
      ['mode', 'draft'],
      ['account', item.acc],
      ['folder', item.fld],
      ['uid', item.uid],
    ]);
  } else {
    void open_message_window({ account: item.acc, folder: item.fld, uid: item.uid, seen: item.seen, flagged: item.flagged });
  }
}

export function ask_block_sender(base: MainWindowBase, folders: FolderOps, list: ListOps, item: ListItem): void {
  const at = item.fromAddress.indexOf('@');
  const domain = at >= 0 ? item.fromAddress.slice(at + 1) : '';
  base.store.dispatch({
    type: 'prompt',
    prompt: {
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
            base.show_toast(`Expéditeur bloqué · ${n} message${n > 1 ? 's' : ''} mis à la corbeille`);
            folders.load_folders(item.acc);
            list.refresh_folder(item.acc, 'INBOX');
          },
          (error: unknown) => base.show_toast(error_text(error)),
        );
      },
    },
  });
}

export function ask_sort_sender(base: MainWindowBase, folders: FolderOps, list: ListOps, item: ListItem): void {
  const local = item.fromAddress.split('@')[0] ?? '';
  base.store.dispatch({
    type: 'prompt',
    prompt: {
      title: 'Ranger les messages de cet expéditeur',
      text: `Les messages de ${item.fromAddress} vont dans ce dossier, maintenant et à leur arrivée (règle de tri).`,
      value: item.fromName || local,
      placeholder: 'Nom du dossier',
      ok: 'Ranger',
      onOk: (name) => {
        mailApi.sortSender(item.acc, item.fromAddress, name).then(
          (n) => {
            const s = n > 1 ? 's' : '';
            base.show_toast(`${n} message${s} rangé${s} dans « ${name} »`);
            folders.load_folders(item.acc);
            list.refresh_folder(item.acc, 'INBOX');
          },
          (error: unknown) => base.show_toast(error_text(error)),
        );
      },
    },
  });
}

export function rule_from_message(base: MainWindowBase, item: ListItem): void {
  storage_write_json(NEW_RULE_KEY, {
    accountId: item.acc,
    conditions: [{ kind: 'FROM', op: 'EQUALS', value: item.fromAddress }],
    name: `Messages de ${item.fromName || item.fromAddress}`,
  });
  settingsApi.open('rules').catch((error: unknown) => base.show_toast(error_text(error)));
}

/** The folder menu's way to run a command on a folder, and to leave it before it goes. */
export function folder_commands(base: MainWindowBase, folders: FolderOps, list: ListOps, account: string, folder: Folder) {
  return {
    run: (command: () => Promise<unknown>, success: string) => {
      command().then(
        () => {
          base.show_toast(success);
          folders.load_folders(account);
          list.refresh_folder(account, folder.path);
        },
        (error: unknown) => base.show_toast(error_text(error)),
      );
    },
    leave_view: () => {
      const current = base.store.get().view;
      if (current && current.account === account && current.folder === folder.path) {
        base.store.dispatch({ type: 'view', view: { account, folder: 'INBOX' } });
      }
    },
  };
}
