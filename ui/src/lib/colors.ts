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

/** The palette entry of a colour index, negative and large indexes included. */
export function account_color(color_index: number): string {
  const slot = ((Math.trunc(color_index) % 8) + 8) % 8;
  return ACCOUNT_COLORS[slot] ?? ACCOUNT_COLORS[0];
}
