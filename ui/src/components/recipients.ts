// Recipient texts as the address fields keep them: a bare address, or a name (quoted or
// not) followed by an address in angle brackets. Nothing here rewrites what the user typed.

const NAMED = /^\s*"?(.*?)"?\s*<[^>]*>\s*$/s;
const ADDRESS = /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/;
const SEPARATORS = /[;,\r\n]/;
/** Words alone: what may begin, before a comma, the name of the bracketed address after it. */
const BARE_WORDS = /^[^@<>"(),;]*[^\s@<>"(),;][^@<>"(),;]*$/;
const MAX_SUGGESTIONS = 8;

/** The address part: inside the first angle brackets, else the whole text. */
function address_of(recipient: string): string {
  const inside = /<([^>]*)>/.exec(recipient);
  return inside ? (inside[1] ?? '') : recipient;
}

export function recipient_valid(recipient: string): boolean {
  return ADDRESS.test(address_of(recipient));
}

/** What a chip shows: the name of a named recipient, else the whole text. */
export function recipient_label(recipient: string): string {
  const name = NAMED.exec(recipient)?.[1]?.trim();
  return name ? name : recipient;
}

interface Piece {
  text: string;
  /** The piece ended at a comma (not at ";", a line break or the end). */
  comma: boolean;
}

/** The pieces between separators: ";" and "," outside quotes and angle brackets, line breaks
 * anywhere. */
function pieces(typed: string): Piece[] {
  const found: Piece[] = [];
  let start = 0;
  let quoted = false;
  let angle = false;
  for (let i = 0; i < typed.length; i++) {
    const c = typed[i];
    if (quoted) {
      if (c === '\\') i++;
      else if (c === '"') quoted = false;
    } else if (c === '"') quoted = true;
    else if (c === '<') angle = true;
    else if (c === '>') angle = false;
    if (c === '\r' || c === '\n' || (!quoted && !angle && (c === ';' || c === ','))) {
      found.push({ text: typed.slice(start, i), comma: c === ',' });
      start = i + 1;
      quoted = false;
      angle = false;
    }
  }
  found.push({ text: typed.slice(start), comma: false });
  return found;
}

/** The recipients of typed or pasted text. Words alone before a comma begin the name of the
 * bracketed address that follows them, the unquoted comma many mailers write ("Dupont, Jean
 * <j@x.example>"); anywhere else a comma or ";" outside quotes and brackets separates two. */
export function split_recipients(typed: string): string[] {
  const all = pieces(typed);
  const found: string[] = [];
  for (let i = 0; i < all.length; i++) {
    let text = all[i]?.text ?? '';
    let end = i;
    while (BARE_WORDS.test(all[end]?.text ?? '') && all[end]?.comma && end + 1 < all.length) end++;
    if (end > i && (all[end]?.text ?? '').includes('<')) {
      for (let k = i + 1; k <= end; k++) text += ',' + (all[k]?.text ?? '');
      i = end;
    }
    if (text.trim() !== '') found.push(text.trim());
  }
  return found;
}

/** Whether a comma typed after `typed` ends a recipient: not within quotes or brackets, nor
 * after words alone, which may begin a name ("Dupont, Jean <j@x.example>"). */
export function comma_ends_recipient(typed: string): boolean {
  const all = pieces(typed + ',');
  const last = all[all.length - 2];
  return all.length >= 2 && last !== undefined && last.comma && last.text.trim() !== '' && !BARE_WORDS.test(last.text);
}

/** Splits typed or pasted text into recipients and appends those not yet in `list`. */
export function add_recipients(list: readonly string[], typed: string): string[] {
  const next = [...list];
  for (const recipient of split_recipients(typed)) {
    if (!next.includes(recipient)) next.push(recipient);
  }
  return next;
}

/** Appends a chosen contact whole: a quoted name may hold a comma. */
export function add_contact(list: readonly string[], contact: string): string[] {
  return list.includes(contact) ? [...list] : [...list, contact];
}

/** Whether a pasted text holds several recipients (and so is split rather than pasted). */
export function holds_separator(text: string): boolean {
  return SEPARATORS.test(text);
}

/** Contacts holding the typed text, once it has two characters, that are not recipients yet. */
export function suggestions(contacts: readonly string[], list: readonly string[], typed: string): string[] {
  const query = typed.trim().toLowerCase();
  if ([...query].length < 2) return [];
  const found: string[] = [];
  for (const contact of contacts) {
    if (found.length === MAX_SUGGESTIONS) break;
    if (contact.toLowerCase().includes(query) && !list.includes(contact)) found.push(contact);
  }
  return found;
}
