// Line icons on a 24 by 24 grid, drawn with the current colour (Icon.css).
import './Icon.css';

export const FOLDER_ICONS = {
  inbox: 'M3 13h5l2 3h4l2-3h5M5 5h14l2 8v6H3v-6z',
  sent: 'M4 12 20 4l-6 16-3-7z',
  drafts: 'M4 20h4L19 9l-4-4L4 16zM14 6l4 4',
  trash: 'M5 7h14M9 7V4h6v3M7 7l1 13h8l1-13',
  junk: 'M12 3 3 20h18zM12 10v4M12 17v.5',
  archive: 'M4 5h16v4H4zM6 9v10h12V9M10 13h4',
  flagged: 'M6 21V4h11l-2 4 2 4H6',
  folder: 'M3 6h7l2 2h9v11H3z',
  refresh: 'M20 11a8 8 0 0 0-14.5-4.5L4 8M4 4v4h4M4 13a8 8 0 0 0 14.5 4.5L20 16M20 20v-4h-4',
  search: 'M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13zM15.5 15.5 20 20',
  star: 'M12 3.5l2.6 5.3 5.9.9-4.3 4.1 1 5.8-5.2-2.7-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z',
  mail: 'M3 6h18v12H3zM3 7l9 6 9-6',
  mailOpen: 'M3 10l9-6 9 6v9H3zM3 10l9 6 9-6',
  move: 'M3 6h7l2 2h9v11H3zM10 13.5h6M13.5 11l2.5 2.5-2.5 2.5',
  download: 'M12 4v11M7.5 10.5 12 15l4.5-4.5M5 19h14',
  print: 'M7 9V4h10v5M7 17H4v-8h16v8h-3M7 14h10v6H7z',
  open: 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
  reply: 'M10 8V5l-6 6 6 6v-3c5 0 8 1 10 5-1-6-4-10-10-11z',
  replyAll: 'M13 8V5l-6 6 6 6v-3c4 0 6.5 1 8 4-.8-5-3.5-8.5-8-10zM7 5l-5 6 5 6',
  forward: 'M14 8V5l6 6-6 6v-3c-5 0-8 1-10 5 1-6 4-10 10-11z',
  compose: 'M4 20h4L19 9l-4-4L4 16zM14 6l4 4M13 20h7',
  clip: 'M20 11.5l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4L15 7',
  bullets: 'M9 6h11M9 12h11M9 18h11M4.5 6h.01M4.5 12h.01M4.5 18h.01',
  numbers: 'M10 6h10M10 12h10M10 18h10M4 5l1.5-1V9M3.5 14.5a1.5 1.5 0 0 1 3 .5L3.5 19h3',
  quote: 'M5 17c0-4 1-7 4-9M5 17h4v-5H5M13 17c0-4 1-7 4-9M13 17h4v-5h-4',
  link: 'M10 14a4 4 0 0 0 6 0l3-3a4 4 0 0 0-6-6l-1 1M14 10a4 4 0 0 0-6 0l-3 3a4 4 0 0 0 6 6l1-1',
  alignLeft: 'M4 6h16M4 10h10M4 14h16M4 18h10',
  alignCenter: 'M4 6h16M7 10h10M4 14h16M7 18h10',
  clear: 'M6 5h12M12 5l-4 14M5 19h6M15 14l5 5M20 14l-5 5',
  undo: 'M9 14 4 9l5-5M4 9h11a5 5 0 0 1 0 10h-4',
  redo: 'M15 14l5-5-5-5M20 9H9a5 5 0 0 0 0 10h4',
  gear:
    'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12l2-1.5-2-3.5-2.4.8a7 7 0 0 0-1.6-.9L14.5 4h-5L9 6.9a7 7 0 0 0-1.6.9L5 7l-2 3.5L5 12l-2 1.5L5 17l2.4-.8a7 7 0 0 0 1.6.9l.5 2.9h5l.5-2.9a7 7 0 0 0 1.6-.9l2.4.8 2-3.5z',
  calendar: 'M4 6h16v14H4zM4 10h16M8 3v5M16 3v5',
  warn: 'M12 3 2.5 20h19zM12 10v4.5M12 17.2v.3',
  more: 'M5 12h.01M12 12h.01M19 12h.01',
  spark: 'M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8zM19 16l.8 2.2L22 19l-2.2.8L19 22l-.8-2.2L16 19l2.2-.8z',
} as const;

export type IconName = keyof typeof FOLDER_ICONS;

function icon_path(name: string): string {
  return Object.hasOwn(FOLDER_ICONS, name) ? FOLDER_ICONS[name as IconName] : FOLDER_ICONS.folder;
}

/** A line icon; an unknown name draws the folder. */
export function Icon({ name, extra }: { name: string; extra?: string }) {
  return (
    <svg viewBox="0 0 24 24" class={extra ? `ico ${extra}` : 'ico'} aria-hidden="true">
      <path d={icon_path(name)} />
    </svg>
  );
}

/** The icon of a folder: named after its role, the plain folder without one. */
export function folder_icon_name(role: string | null | undefined): string {
  return role ? role : 'folder';
}
