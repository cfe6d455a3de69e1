// The named operations through which views reach the back-end, in groups; each fills the
// command's arguments in the order the back-end reads them. Typed by the contract: a wrong
// command name, argument or result does not compile.
import { invoke_command } from './bridge';
import type { ArgsOf, CallArgs, CommandName, ResultOf } from './contract';
import type {
  AccountCfg,
  AiForm,
  AiWrite,
  CalendarEvent,
  Draft,
  Partstat,
  Prefs,
  ReplyMode,
  RestoreItem,
  RulesForm,
  SettingsTab,
} from './types';

/** Sends one command of the contract; rejects with the back-end's error text. */
export function call<N extends CommandName>(name: N, ...[args]: CallArgs<N>): Promise<ResultOf<N>> {
  return invoke_command<ResultOf<N>>(name, (args ?? {}) as ArgsOf<N>);
}

export const mailApi = {
  accounts: () => call('accounts'),
  folders: (account: string) => call('folders', { account }),
  messages: (account: string, folder: string) => call('messages', { account, folder }),
  message: (account: string, folder: string, uid: number) => call('message', { account, folder, uid }),
  setFlags: (account: string, folder: string, uids: number[], flag: string, on: boolean) =>
    call('set_flags', { account, folder, uids, flag, on }),
  move: (account: string, folder: string, uids: number[], target: string) =>
    call('move_messages', { account, folder, uids, target }),
  remove: (account: string, folder: string, uids: number[]) => call('delete_messages', { account, folder, uids }),
  search: (account: string, folder: string, text: string) => call('search', { account, folder, text }),
  openAttachment: (account: string, folder: string, uid: number, index: number) =>
    call('open_attachment', { account, folder, uid, index }),
  attachmentForDrag: (account: string, folder: string, uid: number, index: number) =>
    call('attachment_for_drag', { account, folder, uid, index }),
  saveAttachment: (account: string, folder: string, uid: number, index: number) =>
    call('save_attachment', { account, folder, uid, index }),
  cachedFolders: (account: string) => call('cached_folders', { account }),
  cachedMessages: (account: string, folder: string) => call('cached_messages', { account, folder }),
  searchAll: (text: string) => call('search_all', { text }),
  folderCreate: (account: string, name: string, parent: string | null) =>
    call('folder_create', { account, name, parent }),
  folderRename: (account: string, path: string, name: string) => call('folder_rename', { account, path, name }),
  folderDelete: (account: string, path: string) => call('folder_delete', { account, path }),
  folderMerge: (account: string, path: string, role: string) => call('folder_merge', { account, path, role }),
  folderMarkRead: (account: string, folder: string) => call('folder_mark_read', { account, folder }),
  folderEmpty: (account: string, folder: string) => call('folder_empty', { account, folder }),
  folderTrashAll: (account: string, folder: string) => call('folder_trash_all', { account, folder }),
  blockSender: (account: string, address: string, domain: boolean) =>
    call('block_sender', { account, address, domain }),
  sortSender: (account: string, address: string, folderName: string) =>
    call('sort_sender', { account, address, folderName }),
  setUnread: (count: number) => call('set_unread', { count }),
};

export const composeApi = {
  contacts: () => call('contacts'),
  replyContext: (account: string, folder: string, uid: number, mode: ReplyMode) =>
    call('reply_context', { account, folder, uid, mode }),
  draftContext: (account: string, folder: string, uid: number) => call('draft_context', { account, folder, uid }),
  pickFiles: () => call('pick_files'),
  fileInfos: (paths: string[]) => call('file_infos', { paths }),
  send: (draft: Draft) => call('send_mail', { draft }),
  saveDraft: (draft: Draft) => call('save_draft', { draft }),
  quitSaved: () => call('quit_saved'),
};

export const aiApi = {
  status: () => call('ai_status'),
  write: (req: AiWrite) => call('ai_write', {req}),
  summarize: (requestId: string, account: string, folder: string, uid: number) =>
      call('ai_summarize', {requestId, account, folder, uid}),
  cancel: (requestId: string) => call('ai_cancel', {requestId}),
};

export const calendarApi = {
  /** `from` and `to` in milliseconds since the epoch. */
  between: (from: number, to: number) => call('cal_between', { from, to }),
  /** The whole stored event (an occurrence's may be cut), or null when it is gone. */
  event: (uid: string, recurrenceId: string | null) => call('cal_event', { uid, recurrenceId }),
  /**
   * `occurrence`: the start of the occurrence of a series the editor was opened at, whose new
   * times `event` carries (null: its first).
   */
  save: (event: CalendarEvent, notify: boolean, occurrence: string | null = null) =>
    call('cal_save', { event, notify, occurrence }),
  remove: (uid: string, notify: boolean) => call('cal_delete', { uid, notify }),
  invitation: (account: string, folder: string, uid: number) => call('invitation', { account, folder, uid }),
  respond: (account: string, folder: string, uid: number, partstat: Partstat) =>
    call('respond_invitation', { account, folder, uid, partstat }),
};

export const updateApi = {
  check: () => call('update_check'),
  install: () => call('update_install'),
};

export const settingsApi = {
  get: () => call('settings_get'),
  saveAccount: (account: AccountCfg) => call('account_save', { account }),
  deleteAccount: (id: string) => call('account_delete', { id }),
  orderAccounts: (ids: string[]) => call('accounts_order', { ids }),
  testAccount: (account: AccountCfg) => call('account_test', { account }),
  savePrefs: (prefs: Prefs) => call('prefs_save', { prefs }),
  autostart: () => call('autostart_get'),
  setAutostart: (on: boolean) => call('autostart_set', { on }),
  saveAi: (ai: AiForm) => call('ai_settings_save', { ai }),
  ollamaModels: (url: string) => call('ollama_models', { url }),
  saveRules: (form: RulesForm) => call('rules_save', { form }),
  open: (tab: SettingsTab | null) => call('open_settings', { tab }),
  applyRules: () => call('rules_apply_now'),
  rulesLog: () => call('rules_log'),
};

export const backupApi = {
  defaultRoot: () => call('backup_default_root'),
  pickFolder: (start: string | null) => call('pick_folder', { start }),
  start: (accounts: string[], dest: string) => call('backup_start', { accounts, dest }),
  cancel: () => call('backup_cancel'),
  list: (root: string) => call('backup_list', { root }),
  restore: (items: RestoreItem[]) => call('restore_start', { items }),
};
