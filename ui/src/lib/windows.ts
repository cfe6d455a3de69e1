// The windows that the page opens. Labels of composer, message and print
// windows carry the creation time in milliseconds; the window permissions
// match on their prefixes.
import { framework } from './bridge';

type Kind = 'compose' | 'message' | 'print' | 'calendar';

// Title at creation, inner size and minimum size, and whether the host reports dropped files.
const KINDS: Record<Kind, { title: string; size: [number, number]; min: [number, number]; fileDrop: boolean }> = {
  compose: { title: 'Nouveau message', size: [900, 740], min: [620, 480], fileDrop: true },
  message: { title: 'Message', size: [960, 760], min: [560, 420], fileDrop: false },
  print: { title: 'Imprimer', size: [860, 900], min: [600, 500], fileDrop: false },
  calendar: { title: 'Agenda', size: [1180, 800], min: [760, 520], fileDrop: false },
};

let last_stamp = 0;

/** The creation time in milliseconds, made distinct for windows opened within one millisecond. */
export function window_stamp(now: number = Date.now()): number {
  last_stamp = Math.max(now, last_stamp + 1);
  return last_stamp;
}

/** Opens the page in a new window; its query starts with the kind's word, then `entries` in order. */
async function open_window(kind: Kind, label: string, entries: [string, string | number][] = []): Promise<string> {
  const { title, size, min, fileDrop } = KINDS[kind];
  const query = new URLSearchParams([[kind, '1'], ...entries.map(([k, v]): [string, string] => [k, String(v)])]);
  await framework.create_window({
    label,
    url: `index.html?${query.toString()}`,
    title,
    width: size[0],
    height: size[1],
    minWidth: min[0],
    minHeight: min[1],
    fileDrop,
  });
  return label;
}

const flag = (on: boolean) => (on ? 1 : 0);

/**
 * A new composer. Entries by caller: mode "new" and account; mode "reply",
 * "replyAll", "forward" or "draft" with account, folder and uid; mode
 * "recover" with the autosave's key.
 */
export function open_compose_window(entries: [string, string | number][]): Promise<string> {
  return open_window('compose', `compose-${window_stamp()}`, entries);
}

export interface MessageWindowRef {
  account: string;
  folder: string;
  uid: number;
  seen: boolean;
  flagged: boolean;
}

export function open_message_window(ref: MessageWindowRef): Promise<string> {
  return open_window('message', `message-${window_stamp()}`, [
    ['account', ref.account],
    ['folder', ref.folder],
    ['uid', ref.uid],
    ['seen', flag(ref.seen)],
    ['flagged', flag(ref.flagged)],
  ]);
}

export interface PrintWindowRef {
  account: string;
  folder: string;
  uid: number;
  remote: boolean;
}

export function open_print_window(ref: PrintWindowRef): Promise<string> {
  return open_window('print', `print-${window_stamp()}`, [
    ['account', ref.account],
    ['folder', ref.folder],
    ['uid', ref.uid],
    ['remote', flag(ref.remote)],
  ]);
}

/** The one calendar window: focused when open, created otherwise. */
export async function open_calendar_window(): Promise<string> {
  if (await framework.focus_window('calendar')) return 'calendar';
  return open_window('calendar', 'calendar');
}
