// Records that cross the command layer, as the back-end answers them.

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
  duplicateOf: string | null;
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
  category: number;
}

export interface AttachmentInfo {
  name: string;
  mime: string;
  size: number;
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
  theme: string;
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
