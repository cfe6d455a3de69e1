/** Account colours; the back-end picks from the same palette. */
export const ACCOUNT_COLORS = [
  '#E0A100',
  '#2B6CB0',
  '#2F855A',
  '#C53030',
  '#6B46C1',
  '#D53F8C',
  '#0F766E',
  '#9C4221',
] as const;

/** The palette position of a colour index, 0 to 7; a negative index counts from the end. */
export function color_slot(color_index: number): number {
  return ((Math.trunc(color_index) % 8) + 8) % 8;
}

/** The palette entry of a colour index, negative and large indexes included. */
export function account_color(color_index: number): string {
  return ACCOUNT_COLORS[color_slot(color_index)] ?? ACCOUNT_COLORS[0];
}
