// Recipient texts as the address fields keep them: a bare address, or a name (quoted or
// not) followed by an address in angle brackets. Nothing here rewrites what the user typed.

const NAMED = /^\s*"?(.*?)"?\s*<[^>]*>\s*$/s;
const ADDRESS = /^[^\s@<>]+@[^\s@<>]+\.[^\s@<>]+$/;
const SEPARATORS = /[;,\r\n]+/;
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

/** Splits typed or pasted text into recipients and appends those not yet in `list`. */
export function add_recipients(list: readonly string[], typed: string): string[] {
  const next = [...list];
  for (const piece of typed.split(SEPARATORS)) {
    const recipient = piece.trim();
    if (recipient !== '' && !next.includes(recipient)) next.push(recipient);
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
