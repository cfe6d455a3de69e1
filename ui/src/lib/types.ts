// Records that cross the command layer, as the back-end writes and reads them: a key that the
// back-end may write as null is typed so, an optional key is marked optional.

export interface AccountInfo {
  id: string;
  name: string;
  email: string;
  displayName: string;
  signature: string;
  color: string;
}

export type FolderRole = 'inbox' | 'sent' | 'drafts' | 'trash' | 'junk' | 'archive' | 'flagged' | '';

export interface Folder {
  path: string;
  name: string;
  depth: number;
  role: FolderRole;
  unread: number;
  /** The role of the special folder this one duplicates, "" for none. */
  duplicateOf: FolderRole;
}

export interface Summary {
  uid: number;
  subject: string;
  fromName: string;
  fromAddress: string;
  date: number;
  seen: boolean;
  flagged: boolean;
  answered: boolean;
  size: number;
  to: string;
  hasAttachment: boolean;
  /** 0 ordinary mail, 1 newsletters and promotions, 2 notifications. */
  category: number;
}

/** One result of the search over every account. */
export interface SearchHit extends Summary {
  account: string;
  folder: string;
}

export interface AttachmentInfo {
  name: string;
  mime: string;
  size: number;
  /** A text the body shows: it keeps its index but is not listed. */
  inBody?: boolean;
}

export interface MessageView {
  subject: string;
  fromName: string;
  fromAddress: string;
  to: string;
  cc: string;
  date: number;
  html: string;
  remoteImages: boolean;
  attachments: AttachmentInfo[];
}

export interface DragItem {
  path: string;
  icon: string;
}

export type ReplyMode = 'reply' | 'replyAll' | 'forward';

export interface ReplyContext {
  to: string[];
  cc: string[];
  subject: string;
  quoteHtml: string;
  inReplyTo: string | null;
  references: string | null;
  /** For a forward: [index, name, size] of each attachment of the stored message. */
  attachments: [number, string, number][];
}

export interface FileInfo {
  path: string;
  name: string;
  size: number;
}

export interface DraftContext {
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  html: string;
  messageId: string | null;
  inReplyTo: string | null;
  references: string | null;
  attachments: FileInfo[];
}

export interface AccountCfg {
  id: string;
  name: string;
  email: string;
  displayName: string;
  username: string;
  password: string;
  imapHost: string;
  imapPort: number;
  imapSsl: boolean;
  smtpHost: string;
  smtpPort: number;
  smtpSecurity: 'SSL' | 'STARTTLS' | 'NONE';
  signature: string;
  colorIndex: number;
}

export interface Condition {
  kind: string;
  op: string;
  value: string;
}

export interface Rule {
  id: string;
  name: string;
  enabled: boolean;
  accountId: string;
  scope: 'INBOX' | 'SPAM' | 'TRASH';
  matchAll: boolean;
  conditions: Condition[];
  action: 'MOVE' | 'DELETE' | 'FLAG' | 'MARK_READ';
  targetFolder: string;
}

export type ThemeName = 'light' | 'dark' | 'system';

export interface Prefs {
  theme: ThemeName;
  notifications: boolean;
  sound: boolean;
  closeToTray: boolean;
}

export interface RulesForm {
  rules: Rule[];
  protectFlagged: boolean;
  protectWritten: boolean;
}

export interface AiForm {
  provider: string;
  claudeKey: string;
  claudeModel: string;
  openaiKey: string;
  openaiModel: string;
  ollamaUrl: string;
  ollamaModel: string;
  style: string;
}

export interface SettingsView {
  accounts: AccountCfg[];
  hasPassword: boolean[];
  theme: ThemeName;
  notifications: boolean;
  sound: boolean;
  closeToTray: boolean;
  ai: {
    provider: string;
    hasClaudeKey: boolean;
    claudeModel: string;
    hasOpenaiKey: boolean;
    openaiModel: string;
    ollamaUrl: string;
    ollamaModel: string;
    style: string;
  };
  rules: Rule[];
  protectFlagged: boolean;
  protectWritten: boolean;
  version: string;
}

/** The stored message a draft or an AI request answers. */
export interface Origin {
  folder: string;
  uid: number;
}

/** An attachment still to be read: a local file, or an attachment of a stored message. */
export type AttachSrc = { kind: 'file'; path: string } | { kind: 'message'; folder: string; uid: number; index: number };

/** The message being written, as the composer hands it to sending and saving. */
export interface Draft {
  account: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  html: string;
  attachments: AttachSrc[];
  messageId: string;
  inReplyTo?: string | null;
  references?: string | null;
  replyOf?: Origin | null;
}

export interface Attendee {
  email: string;
  name: string;
  /** "NEEDS-ACTION", "ACCEPTED", "DECLINED", "TENTATIVE", or another PARTSTAT as read. */
  partstat: string;
}

/** A calendar event; instants are RFC 3339 texts in UTC. */
export interface CalendarEvent {
  uid: string;
  summary: string;
  location: string;
  description: string;
  start: string;
  end: string;
  allDay: boolean;
  organizerEmail: string;
  organizerName: string;
  attendees: Attendee[];
  status: string;
  sequence: number;
  /** Minutes before the start; negative: no reminder. */
  reminderMinutes: number;
  accountId?: string | null;
  rrule?: string | null;
  exdates: string[];
  /** Only on a moved or changed single occurrence of a series: the start it stands for. */
  recurrenceId?: string | null;
  /**
   * Only on the event of an occurrence whose texts (or lists) were cut: the whole event comes
   * from `cal_event` before it is edited, and the back-end refuses to save this one.
   */
  cut?: boolean;
}

/** One occurrence of an event in a period. */
export interface Occurrence {
  event: CalendarEvent;
  start: string;
  end: string;
  /** Why later occurrences were left out of the answer (a bound against hostile calendars). */
  notice?: string;
}

export interface InvitationInfo {
  method: string;
  event: CalendarEvent;
  when: string;
  myStatus: string | null;
  inAgenda: boolean;
  /** The message carries an older revision than the calendar holds: answering it is refused. */
  outdated?: boolean;
}

export type Partstat = 'ACCEPTED' | 'DECLINED' | 'TENTATIVE';

export interface AiStatus {
  /** "claude", "openai", "ollama", or "" when no provider is usable. */
  provider: string;
  label: string;
  local: boolean;
  consent: boolean;
}

export interface AiWrite {
  requestId: string;
  account: string;
  instruction: string;
  to: string;
  subject: string;
  draft: string;
  hasSignature: boolean;
  origin?: Origin | null;
}

export interface BackupEntry {
  dir: string;
  name: string;
  folders: number;
  /** Folders the backup does not hold whole (part of their mail, or none): the first five. */
  incomplete?: string[];
  /** How many more such folders there are. */
  incompleteMore?: number;
}

export interface RestoreItem {
  dir: string;
  account: string;
}

export interface UpdateInfo {
  version: string;
  url: string;
  sizeMb: number;
  notes: string[];
}

// Payloads of the events the page listens to.

export type SettingsSection = 'accounts' | 'prefs' | 'ai' | 'rules';

export type SettingsTab = 'accounts' | 'general' | 'ai' | 'rules' | 'backup';

export interface MailChanged {
  account: string;
  folder: string;
  newMessages: number;
  /** Every folder of the account that changed with `folder` (it first), when there are others. */
  folders?: string[];
}

export interface MessageAddress {
  account: string;
  folder: string;
  uid: number;
}

export interface AiPartial {
  id: string;
  text: string;
}

export interface BackupProgress {
  account: string;
  folder: string;
  done: number;
  total: number;
  finished: string | null;
  error: boolean;
}

export interface FileDrop {
  type: 'enter' | 'over' | 'leave' | 'drop';
  paths: string[];
}
