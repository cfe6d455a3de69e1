// The message being written, apart from the view: what each way of opening the composer
// loads, the draft handed to sending and saving, its autosave record and its attachments.
import { size_text } from '../../lib/format';
import type { AccountInfo, AttachSrc, Draft, DraftContext, FileInfo, Origin, ReplyContext } from '../../lib/types';

export type ComposeMode = 'new' | 'reply' | 'replyAll' | 'forward' | 'draft' | 'recover';

export interface ComposeAttachment {
  /** The file path, or "m" and the index of an attachment of a stored message. */
  id: string;
  name: string;
  size: number;
  src: AttachSrc;
}

export interface Headers {
  messageId: string;
  inReplyTo: string | null;
  references: string | null;
  replyOf: Origin | null;
}

/** The autosave of one composer, in page-local storage; its key order is kept. */
export interface RecoveryDraft {
  account: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  body: string;
  quote: string;
  atts: ComposeAttachment[];
  messageId: string;
  inReplyTo: string | null;
  references: string | null;
  replyOf: Origin | null;
}

/** What the user edits, besides the body. */
export interface Message {
  account: string;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  quote: string;
  attachments: ComposeAttachment[];
}

/** Past this total many servers refuse the message. */
export const ATTACHMENT_WARNING_BYTES = 20971520;

export function compose_mode(query: URLSearchParams): ComposeMode {
  const mode = query.get('mode');
  switch (mode) {
    case 'reply':
    case 'replyAll':
    case 'forward':
    case 'draft':
    case 'recover':
      return mode;
    default:
      return 'new';
  }
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

/** "<" a random version-4 UUID "@orvelo-mail>". */
export function new_message_id(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = ((bytes[6] ?? 0) & 0x0f) | 0x40;
  bytes[8] = ((bytes[8] ?? 0) & 0x3f) | 0x80;
  const h = hex(bytes);
  return `<${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}@orvelo-mail>`;
}

export function fresh_headers(): Headers {
  return { messageId: new_message_id(), inReplyTo: null, references: null, replyOf: null };
}

/** The body a new message starts with: room to write above the signature. */
export function signature_body(signature: string): string {
  return signature === '' ? '<p></p>' : `<p></p><p></p>${signature}`;
}

export function account_signature(accounts: readonly AccountInfo[], id: string): string {
  return accounts.find((account) => account.id === id)?.signature ?? '';
}

/** How the sender choice lists an account. */
export function account_label(account: AccountInfo): string {
  return `${account.displayName === '' ? account.name : account.displayName} <${account.email}>`;
}

// What a draft and its autosave both carry, first and last in their key order.
const addressing = (message: Message) => ({
  account: message.account,
  to: message.to,
  cc: message.cc,
  bcc: message.bcc,
  subject: message.subject,
});
const threading = (headers: Headers): Headers => ({
  messageId: headers.messageId,
  inReplyTo: headers.inReplyTo,
  references: headers.references,
  replyOf: headers.replyOf,
});

export function build_draft(message: Message, body_html: string, headers: Headers): Draft {
  return {
    ...addressing(message),
    html: body_html + message.quote,
    attachments: message.attachments.map((attachment) => attachment.src),
    ...threading(headers),
  };
}

export function recovery_draft(message: Message, body_html: string, headers: Headers): RecoveryDraft {
  return { ...addressing(message), body: body_html, quote: message.quote, atts: message.attachments, ...threading(headers) };
}

const has_text = (body_text: string) => body_text.trim().length >= 3;

/** Not worth an autosave: nothing addressed, titled, attached or written (Cci aside). */
export function autosave_empty(message: Message, body_text: string): boolean {
  return (
    message.to.length === 0 &&
    message.cc.length === 0 &&
    message.subject.trim() === '' &&
    message.attachments.length === 0 &&
    !has_text(body_text)
  );
}

/** Closes without a question: no recipient of any kind, no subject, no attachment, no text. */
export function nothing_written(message: Message, body_text: string): boolean {
  return (
    message.to.length === 0 &&
    message.cc.length === 0 &&
    message.bcc.length === 0 &&
    message.subject.trim() === '' &&
    message.attachments.length === 0 &&
    !has_text(body_text)
  );
}

export interface AttachmentsLine {
  text: string;
  /** The total is past what many servers take. */
  tooLarge: boolean;
}

export function attachments_line(attachments: readonly ComposeAttachment[]): AttachmentsLine {
  const total = attachments.reduce((sum, attachment) => sum + attachment.size, 0);
  const noun = attachments.length >= 2 ? 'pièces jointes' : 'pièce jointe';
  return { text: `${attachments.length} ${noun} · ${size_text(total)}`, tooLarge: total > ATTACHMENT_WARNING_BYTES };
}

export function file_attachment(info: FileInfo): ComposeAttachment {
  return { id: info.path, name: info.name, size: info.size, src: { kind: 'file', path: info.path } };
}

/** Appends the files not attached yet, in their order. */
export function add_files(list: readonly ComposeAttachment[], files: readonly FileInfo[]): ComposeAttachment[] {
  const next = [...list];
  for (const info of files) {
    const known = next.some((attachment) => attachment.src.kind === 'file' && attachment.src.path === info.path);
    if (!known) next.push(file_attachment(info));
  }
  return next;
}

export function quote_toggle_label(shown: boolean, mode: ComposeMode): string {
  return `${shown ? 'Masquer' : 'Afficher'} le message ${mode === 'forward' ? 'transféré' : "d'origine"}`;
}

/**
 * The loaded message over what the user already wrote while it loaded: loaded recipients
 * and attachments first, then the user's; the user's subject when the loaded one is blank.
 */
export function merge_loaded(loaded: Message, typed: Message): Message {
  const union = (first: string[], then: string[]) => [...first, ...then.filter((item) => !first.includes(item))];
  return {
    ...loaded,
    to: union(loaded.to, typed.to),
    cc: union(loaded.cc, typed.cc),
    bcc: union(loaded.bcc, typed.bcc),
    subject: loaded.subject.trim() === '' ? typed.subject : loaded.subject,
    attachments: [
      ...loaded.attachments,
      ...typed.attachments.filter((attachment) => !loaded.attachments.some((other) => other.id === attachment.id)),
    ],
  };
}

/** What loading puts into the composer, besides the accounts. */
export interface Loaded {
  message: Message;
  headers: Headers;
  copiesShown: boolean;
  quoteShown: boolean;
  /** The editor's first content. */
  body: string;
  /** The signature the composer itself put into the body. */
  signature: string;
  error: string | null;
}

const text_list = (value: unknown): value is string[] =>
  Array.isArray(value) && value.every((item) => typeof item === 'string');
const text_or_null = (value: unknown): value is string | null => value === null || typeof value === 'string';

function is_origin(value: unknown): value is Origin {
  const origin = value as Partial<Origin> | null;
  return typeof origin === 'object' && origin !== null && typeof origin.folder === 'string' && typeof origin.uid === 'number';
}

function is_attach_src(value: unknown): value is AttachSrc {
  const src = value as Record<string, unknown> | null;
  if (typeof src !== 'object' || src === null) return false;
  if (src['kind'] === 'file') return typeof src['path'] === 'string';
  return (
    src['kind'] === 'message' &&
    typeof src['folder'] === 'string' &&
    typeof src['uid'] === 'number' &&
    typeof src['index'] === 'number'
  );
}

function is_attachment(value: unknown): value is ComposeAttachment {
  const attachment = value as Partial<ComposeAttachment> | null;
  return (
    typeof attachment === 'object' &&
    attachment !== null &&
    typeof attachment.id === 'string' &&
    typeof attachment.name === 'string' &&
    typeof attachment.size === 'number' &&
    is_attach_src(attachment.src)
  );
}

/** A stored autosave as this version writes it; anything else counts as no record. */
export function is_recovery_draft(value: unknown): value is RecoveryDraft {
  const r = value as Partial<Record<keyof RecoveryDraft, unknown>> | null;
  return (
    typeof r === 'object' &&
    r !== null &&
    typeof r.account === 'string' &&
    text_list(r.to) &&
    text_list(r.cc) &&
    text_list(r.bcc) &&
    typeof r.subject === 'string' &&
    typeof r.body === 'string' &&
    typeof r.quote === 'string' &&
    Array.isArray(r.atts) &&
    r.atts.every(is_attachment) &&
    typeof r.messageId === 'string' &&
    text_or_null(r.inReplyTo) &&
    text_or_null(r.references) &&
    (r.replyOf === null || is_origin(r.replyOf))
  );
}

const EMPTY: Message = { account: '', to: [], cc: [], bcc: [], subject: '', quote: '', attachments: [] };

export function from_recovery(record: RecoveryDraft | null): Loaded {
  if (record === null) {
    return { message: EMPTY, headers: fresh_headers(), copiesShown: false, quoteShown: false, body: '', signature: '', error: null };
  }
  return {
    message: {
      account: record.account,
      to: record.to,
      cc: record.cc,
      bcc: record.bcc,
      subject: record.subject,
      quote: record.quote,
      attachments: record.atts,
    },
    headers: {
      messageId: record.messageId,
      inReplyTo: record.inReplyTo,
      references: record.references,
      replyOf: record.replyOf,
    },
    copiesShown: record.cc.length > 0 || record.bcc.length > 0,
    quoteShown: false,
    body: record.body,
    signature: '',
    error: null,
  };
}

export function from_new(accounts: readonly AccountInfo[], account: string | null): Loaded {
  const id = account ? account : (accounts[0]?.id ?? '');
  const signature = account_signature(accounts, id);
  return {
    message: { ...EMPTY, account: id },
    headers: fresh_headers(),
    copiesShown: false,
    quoteShown: false,
    body: signature_body(signature),
    signature,
    error: null,
  };
}

export function from_draft(account: string, context: DraftContext | { error: string }): Loaded {
  if ('error' in context) {
    return { ...from_recovery(null), message: { ...EMPTY, account }, error: context.error };
  }
  return {
    message: {
      account,
      to: context.to,
      cc: context.cc,
      bcc: context.bcc,
      subject: context.subject,
      quote: '',
      attachments: context.attachments.map(file_attachment),
    },
    headers: {
      messageId: context.messageId ? context.messageId : new_message_id(),
      inReplyTo: context.inReplyTo,
      references: context.references,
      replyOf: null,
    },
    copiesShown: context.cc.length > 0 || context.bcc.length > 0,
    quoteShown: false,
    body: context.html === '' ? '<p></p>' : context.html,
    signature: '',
    error: null,
  };
}

export function from_reply(
  accounts: readonly AccountInfo[],
  origin: { account: string; folder: string; uid: number; mode: 'reply' | 'replyAll' | 'forward' },
  context: ReplyContext | { error: string },
): Loaded {
  const base = from_new(accounts, origin.account);
  if ('error' in context) return { ...base, error: context.error };
  return {
    ...base,
    message: {
      ...base.message,
      to: context.to,
      cc: context.cc,
      subject: context.subject,
      quote: context.quoteHtml,
      attachments: context.attachments.map(([index, name, size]) => ({
        id: `m${index}`,
        name,
        size,
        src: { kind: 'message', folder: origin.folder, uid: origin.uid, index },
      })),
    },
    headers: {
      ...base.headers,
      inReplyTo: context.inReplyTo,
      references: context.references,
      replyOf: origin.mode === 'forward' ? null : { folder: origin.folder, uid: origin.uid },
    },
    copiesShown: context.cc.length > 0,
    quoteShown: origin.mode === 'forward',
  };
}

/** A signature's text as it is displayed: line breaks at `br` elements and between blocks. */
export function signature_text(html: string): string {
  if (html.trim() === '') return '';
  const marked =
      html.replace(/<br\s*\/?>/gi, '\n').replace(/<\/(p|div|li|h[1-6]|blockquote|tr)>/gi, '$&\n');
  const text = new DOMParser().parseFromString(marked, 'text/html').body.textContent ?? '';
  return text.trim();
}

/** The body's text without the signature: cut at the last place its first line stands. */
export function draft_without_signature(body: string, signature: string): string {
  const first = signature.split('\n')[0] ?? '';
  if (signature === '' || first === '') return body.trim();
  const at = body.lastIndexOf(first);
  return (at >= 0 ? body.slice(0, at) : body).trim();
}
