// The one contract between the page and the back-end: every command with its arguments (name,
// and how the back-end reads each, in reading order) and its result, and every event with its
// payload. The command layer and useEvent are typed by it; a test checks it against the
// back-end's command table, so neither side can rename a command or an argument alone.
import type { WindowSpec } from './transport/transport';
import type {
  AccountCfg,
  AccountInfo,
  AiForm,
  AiPartial,
  AiStatus,
  AiWrite,
  BackupEntry,
  BackupProgress,
  CalendarEvent,
  Draft,
  DraftContext,
  DragItem,
  FileDrop,
  FileInfo,
  Folder,
  InvitationInfo,
  MailChanged,
  MessageAddress,
  MessageView,
  Occurrence,
  Prefs,
  ReplyContext,
  RestoreItem,
  RulesForm,
  SearchHit,
  SettingsSection,
  SettingsTab,
  SettingsView,
  Summary,
  UpdateInfo,
} from './types';

/** How the back-end reads an argument; the names of the dispatcher's reading kinds. */
export type ArgKind =
  | 'text'
  | 'optional_text'
  | 'boolean'
  | 'u32'
  | 'optional_u32'
  | 'u64'
  | 'i64'
  | 'texts'
  | 'u32s'
  | 'record';

/** One argument: its reading kind at run time, its page type for the compiler only. */
export interface Arg<K extends ArgKind, T> {
  readonly kind: K;
  readonly type?: T;
}

const text: Arg<'text', string> = { kind: 'text' };
const optional_text: Arg<'optional_text', string> = { kind: 'optional_text' };
const boolean: Arg<'boolean', boolean> = { kind: 'boolean' };
const u32: Arg<'u32', number> = { kind: 'u32' };
const optional_u32: Arg<'optional_u32', number> = { kind: 'optional_u32' };
const u64: Arg<'u64', number> = { kind: 'u64' };
const i64: Arg<'i64', number> = { kind: 'i64' };
const texts: Arg<'texts', string[]> = { kind: 'texts' };
const u32s: Arg<'u32s', number[]> = { kind: 'u32s' };
const record = <T>(): Arg<'record', T> => ({ kind: 'record' });

type AnyArg = Arg<ArgKind, unknown>;
type ArgList = Readonly<Record<string, AnyArg>>;

export interface CommandSpec<A extends ArgList, R> {
  /** The arguments in the order the back-end reads them (object keys keep their order). */
  readonly args: A;
  /** False while the back-end has no such command yet: calling it fails with "not found". */
  readonly built: boolean;
  readonly result?: R;
}

/** A command of the back-end's table, answering R. */
const built =
  <R>() =>
  <A extends ArgList>(args: A): CommandSpec<A, R> => ({ args, built: true });
/** A command the page will need, still to be built in the back-end. */
const planned =
  <R>() =>
  <A extends ArgList>(args: A): CommandSpec<A, R> => ({ args, built: false });

const message_ref = { account: text, folder: text, uid: u32 } as const;
const attachment_ref = { ...message_ref, index: u64 } as const;

export const COMMANDS = {
  // Application shell
  accounts: built<AccountInfo[]>()({}),
  set_unread: built<null>()({ count: u32 }),
  open_settings: built<null>()({ tab: optional_text }),
  pick_folder: built<string | null>()({ start: optional_text }),
  open_folder: built<null>()({ path: text }),
  print_window: built<null>()({}),
  quit_saved: built<null>()({}),

  // Settings
  settings_get: built<SettingsView>()({}),
  account_save: built<string>()({ account: record<AccountCfg>() }),
  account_delete: built<null>()({ id: text }),
  accounts_order: built<null>()({ ids: texts }),
  prefs_save: built<null>()({ prefs: record<Prefs>() }),
  rules_save: built<null>()({ form: record<RulesForm>() }),
  ai_settings_save: built<null>()({ ai: record<AiForm>() }),
  autostart_get: built<boolean>()({}),
  autostart_set: built<null>()({ on: boolean }),

  // Mailbox access and sorting rules
  folders: built<Folder[]>()({ account: text }),
  cached_folders: built<Folder[] | null>()({ account: text }),
  messages: built<Summary[]>()({ account: text, folder: text, limit: optional_u32 }),
  cached_messages: built<Summary[] | null>()({ account: text, folder: text }),
  set_flags: built<null>()({ account: text, folder: text, uids: u32s, flag: text, on: boolean }),
  move_messages: built<null>()({ account: text, folder: text, uids: u32s, target: text }),
  delete_messages: built<null>()({ account: text, folder: text, uids: u32s }),
  folder_create: built<string>()({ account: text, name: text, parent: optional_text }),
  folder_rename: built<string>()({ account: text, path: text, name: text }),
  folder_delete: built<null>()({ account: text, path: text }),
  folder_merge: built<number>()({ account: text, path: text, role: text }),
  folder_empty: built<number>()({ account: text, folder: text }),
  folder_mark_read: built<null>()({ account: text, folder: text }),
  folder_trash_all: built<number>()({ account: text, folder: text }),
  search: built<Summary[]>()({ account: text, folder: text, text }),
  search_all: built<SearchHit[]>()({ text }),
  rules_apply_now: built<string>()({}),
  rules_log: built<string[]>()({}),
  sort_sender: built<number>()({ account: text, address: text, folderName: text }),
  block_sender: built<number>()({ account: text, address: text, domain: boolean }),

  // Reading and composing mail
  message: built<MessageView>()(message_ref),
  open_attachment: built<null>()(attachment_ref),
  save_attachment: built<boolean>()(attachment_ref),
  attachment_for_drag: built<DragItem>()(attachment_ref),
  reply_context: built<ReplyContext>()({ ...message_ref, mode: text }),
  draft_context: built<DraftContext>()(message_ref),
  send_mail: built<string | null>()({ draft: record<Draft>() }),
  save_draft: built<null>()({ draft: record<Draft>() }),
  account_test: built<string>()({ account: record<AccountCfg>() }),
  pick_files: built<FileInfo[]>()({}),
  file_infos: built<FileInfo[]>()({ paths: texts }),
  contacts: built<string[]>()({}),

  // Calendar
  cal_between: built<Occurrence[]>()({ from: i64, to: i64 }),
  cal_event: built<CalendarEvent | null>()({ uid: text, recurrenceId: optional_text }),
  cal_save: built<null>()({ event: record<CalendarEvent>(), notify: boolean, occurrence: optional_text }),
  cal_delete: built<null>()({ uid: text, notify: boolean }),
  invitation: built<InvitationInfo | null>()(message_ref),
  respond_invitation: built<null>()({ ...message_ref, partstat: text }),

  // AI assistant
  ai_status: built<AiStatus>()({}),
  ai_summarize: built<string>()({ requestId: text, ...message_ref }),
  ai_write: built<string>()({ req: record<AiWrite>() }),
  ai_cancel: built<null>()({ requestId: text }),
  ollama_models: built<string[]>()({ url: text }),

  // Backup, restore and updates
  backup_default_root: built<string>()({}),
  backup_list: built<BackupEntry[]>()({ root: text }),
  backup_start: built<string>()({ accounts: texts, dest: text }),
  backup_cancel: built<null>()({}),
  restore_start: built<null>()({ items: record<RestoreItem[]>() }),
  update_check: built<UpdateInfo | null>()({}),
  update_install: built<null>()({}),
} as const;

type Commands = typeof COMMANDS;
export type CommandName = keyof Commands;

type Value<A> = A extends Arg<ArgKind, infer T> ? T : never;
type IsOptional<A> = A extends Arg<'optional_text' | 'optional_u32', unknown> ? true : false;
type Flat<T> = { [K in keyof T]: T[K] };

type RequiredArgs<A> = { -readonly [K in keyof A as IsOptional<A[K]> extends true ? never : K]: Value<A[K]> };
type OptionalArgs<A> = { -readonly [K in keyof A as IsOptional<A[K]> extends true ? K : never]?: Value<A[K]> | null };

/** The arguments object of a command: optional arguments may be left out or null; a command
 * without arguments takes an empty object. */
export type ArgsOf<N extends CommandName> = [keyof Commands[N]['args']] extends [never]
  ? Record<string, never>
  : Flat<RequiredArgs<Commands[N]['args']> & OptionalArgs<Commands[N]['args']>>;

export type ResultOf<N extends CommandName> = Commands[N] extends CommandSpec<ArgList, infer R> ? R : never;

/** The arguments of a call: none to give for a command without required ones. */
export type CallArgs<N extends CommandName> = {} extends ArgsOf<N> ? [args?: ArgsOf<N>] : [args: ArgsOf<N>];

/** A message left, and what should have followed failed (its copy in the Sent folder). */
export interface SentWarning {
  account: string;
  text: string;
}

/** Every event the page hears or sends, with its payload as the page reads it. */
export interface Events {
  'settings-changed': SettingsSection;
  'mail-changed': MailChanged;
  'mail-sent': string;
  'mail-sent-warning': SentWarning;
  'draft-saved': [account: string, drafts: string];
  'open-message': MessageAddress;
  'calendar-changed': null;
  'ai-partial': AiPartial;
  'settings-tab': SettingsTab;
  'backup-progress': BackupProgress;
  // To each composer before the program stops: save what was typed, then call quit_saved.
  'save-before-quit': null;
  // Events of the hosts themselves.
  'open-window': Omit<WindowSpec, 'fileDrop'>;
  'window-close-requested': null;
  'window-file-drop': FileDrop;
}

export type EventName = keyof Events;

/** The one event the page sends itself. */
export type PageEventName = 'mail-changed';
