// The named operations through which views reach the back-end; arguments are
// filled in the order the commands take them.
import { invoke_command } from './bridge';
import type {
  AccountCfg,
  AccountInfo,
  AiForm,
  DraftContext,
  DragItem,
  FileInfo,
  Folder,
  MessageView,
  Prefs,
  ReplyContext,
  ReplyMode,
  RulesForm,
  SettingsView,
  Summary,
} from './types';

export const mailApi = {
  accounts: () => invoke_command<AccountInfo[]>('accounts'),
  folders: (account: string) => invoke_command<Folder[]>('folders', { account }),
  messages: (account: string, folder: string) => invoke_command<Summary[]>('messages', { account, folder }),
  message: (account: string, folder: string, uid: number) =>
    invoke_command<MessageView>('message', { account, folder, uid }),
  openAttachment: (account: string, folder: string, uid: number, index: number) =>
    invoke_command<null>('open_attachment', { account, folder, uid, index }),
  attachmentForDrag: (account: string, folder: string, uid: number, index: number) =>
    invoke_command<DragItem>('attachment_for_drag', { account, folder, uid, index }),
  saveAttachment: (account: string, folder: string, uid: number, index: number) =>
    invoke_command<boolean>('save_attachment', { account, folder, uid, index }),
  cachedFolders: (account: string) => invoke_command<Folder[] | null>('cached_folders', { account }),
  cachedMessages: (account: string, folder: string) =>
    invoke_command<Summary[] | null>('cached_messages', { account, folder }),
  setUnread: (count: number) => invoke_command<null>('set_unread', { count }),
};

export const composeApi = {
  replyContext: (account: string, folder: string, uid: number, mode: ReplyMode) =>
    invoke_command<ReplyContext>('reply_context', { account, folder, uid, mode }),
  draftContext: (account: string, folder: string, uid: number) =>
    invoke_command<DraftContext>('draft_context', { account, folder, uid }),
  pickFiles: () => invoke_command<FileInfo[]>('pick_files'),
  fileInfos: (paths: string[]) => invoke_command<FileInfo[]>('file_infos', { paths }),
};

export const settingsApi = {
  get: () => invoke_command<SettingsView>('settings_get'),
  saveAccount: (account: AccountCfg) => invoke_command<string>('account_save', { account }),
  deleteAccount: (id: string) => invoke_command<null>('account_delete', { id }),
  orderAccounts: (ids: string[]) => invoke_command<null>('accounts_order', { ids }),
  savePrefs: (prefs: Prefs) => invoke_command<null>('prefs_save', { prefs }),
  autostart: () => invoke_command<boolean>('autostart_get'),
  setAutostart: (on: boolean) => invoke_command<null>('autostart_set', { on }),
  saveAi: (ai: AiForm) => invoke_command<null>('ai_settings_save', { ai }),
  saveRules: (form: RulesForm) => invoke_command<null>('rules_save', { form }),
  open: (tab: string | null) => invoke_command<null>('open_settings', { tab }),
};

export const backupApi = {
  defaultRoot: () => invoke_command<string>('backup_default_root'),
  pickFolder: (start: string | null) => invoke_command<string | null>('pick_folder', { start }),
};
