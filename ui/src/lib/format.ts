// Dates, sizes and initials as the views show them: local time, French usage.
// Month and day names are ours rather than the web view's locale data, so that
// every window and every test writes them the same way.

const MONTHS = [
  'janvier',
  'février',
  'mars',
  'avril',
  'mai',
  'juin',
  'juillet',
  'août',
  'septembre',
  'octobre',
  'novembre',
  'décembre',
];
const MONTHS_SHORT = [
  'janv.',
  'févr.',
  'mars',
  'avr.',
  'mai',
  'juin',
  'juil.',
  'août',
  'sept.',
  'oct.',
  'nov.',
  'déc.',
];
const WEEKDAYS = ['dimanche', 'lundi', 'mardi', 'mercredi', 'jeudi', 'vendredi', 'samedi'];

function two(n: number): string {
  return String(n).padStart(2, '0');
}

function as_date(instant: Date | number): Date {
  return instant instanceof Date ? instant : new Date(instant);
}

/** Hours and minutes, two digits each: 14:05. */
export function time_text(instant: Date | number): string {
  const d = as_date(instant);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** Whether two instants fall on the same local calendar day. */
export function same_day(a: Date | number, b: Date | number): boolean {
  const x = as_date(a);
  const y = as_date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

/** The date column of message lists. */
export function list_date(epoch_ms: number | null | undefined, now: Date = new Date()): string {
  if (!epoch_ms) return '';
  const d = new Date(epoch_ms);
  if (same_day(d, now)) return time_text(d);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (same_day(d, yesterday)) return 'Hier';
  if (d.getFullYear() === now.getFullYear()) return `${d.getDate()} ${MONTHS_SHORT[d.getMonth()]}`;
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${two(d.getFullYear() % 100)}`;
}

/** vendredi 5 janvier 2024 à 14:05 */
export function full_date(epoch_ms: number | null | undefined): string {
  if (!epoch_ms) return '';
  const d = new Date(epoch_ms);
  return `${WEEKDAYS[d.getDay()]} ${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()} à ${time_text(d)}`;
}

/** Sizes of attachments and files: 512 o, 2 Ko, 1,5 Mo. */
export function size_text(bytes: number): string {
  const n = Math.max(0, Math.floor(bytes));
  if (n < 1024) return `${n} o`;
  if (n < 1048576) return `${Math.floor((n + 512) / 1024)} Ko`;
  // Whole tenths in integers, so that a half always rounds up.
  const tenths = Math.floor((n * 10 + 524288) / 1048576);
  return `${Math.floor(tenths / 10)},${tenths % 10} Mo`;
}

/** A number in its shortest decimal form, with a point: 14.2, 42, 0.0000001 (never 1e-7). */
export function decimal_text(value: number): string {
  const text = String(value);
  const parts = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!parts) return text;
  const [, sign, first, rest = '', power] = parts;
  const digits = first! + rest;
  // Where the point falls among the digits: before them (below 1e-6) or past them (1e21 and up).
  const point = 1 + Number(power);
  return point <= 0 ? `${sign}0.${'0'.repeat(-point)}${digits}` : `${sign}${digits.padEnd(point, '0')}`;
}

/** An attachment's badge: up to four characters of its extension (of the whole name without
 * one), in capitals. */
export function attachment_badge(name: string): string {
  const dot = name.lastIndexOf('.');
  const source = dot >= 0 ? name.slice(dot + 1) : name;
  // By code points, so that a character outside the basic plane is never cut in two.
  return Array.from(source).slice(0, 4).join('').toUpperCase();
}

/** The two letters of a sender's avatar. */
export function initials(name: string | null | undefined, address: string | null | undefined): string {
  const source = name ? name : (address ?? '');
  const parts = source
    .replace(/["']/g, '')
    .trim()
    .split(/[\s.@_-]+/u)
    .filter((part) => part !== '');
  const first = (part: string | undefined) => (part ? Array.from(part)[0] ?? '' : '');
  const letters = (first(parts[0]) + first(parts[1])).toUpperCase();
  return letters === '' ? '?' : letters;
}
