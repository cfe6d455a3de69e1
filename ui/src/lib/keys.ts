// Keys that name messages and views across lists, selections, menus and drags.

/** The account of the merged inbox of every account; its folder is "INBOX". */
export const UNIFIED_INBOX = '*';

/** Data type of dragged message rows: a JSON array of message keys. */
export const MESSAGE_DRAG_TYPE = 'application/x-orvelo-mail';

export function message_key(item: { account: string; folder: string; uid: number }): string {
  return `${item.account}|${item.folder}|${item.uid}`;
}

export function view_key(account: string, folder: string): string {
  return `${account}|${folder}`;
}
