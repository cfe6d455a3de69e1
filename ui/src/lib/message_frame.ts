// The document of a message body's frame, and the page's handlers inside it. Mail HTML is
// hostile: the frame's own policy blocks every remote load (the choice to load remote images
// only widens its image, style, font and media sources) and names no script source, so no
// script of the mail runs; the sandbox refuses forms, pop-ups and the top window. Scripts stay
// allowed in the sandbox because WebKitGTK runs no handler at all in a frame without them,
// not even the page's own, which it installs in the frame document (same origin). A refresh
// of the mail would navigate the frame away from the message: it is dropped, and the page's
// own policy keeps frames on its origin in any case.
import { context_menu_guard } from './context_menu';
import { open_external, reader_link_allowed } from './system';

/** Sandbox of every message frame: the page may reach the document, the mail runs nothing. */
export const MESSAGE_FRAME_SANDBOX = 'allow-same-origin allow-scripts';

/** Page event dispatched on the window when the frame receives a pointer press. */
export const FRAME_POINTERDOWN = 'ovmail-frame-pointerdown';

const FRAME_STYLE = `html { color-scheme: light; }
body { margin: 20px 28px; font-family: "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif; font-size: 14px; line-height: 1.5; color: #1b1d22; overflow-wrap: anywhere; }
img { max-width: 100%; height: auto; }
table img { max-width: none; }
pre { white-space: pre-wrap; }
blockquote { margin-left: 0; padding-left: 12px; border-left: 3px solid #d6dae1; color: #555b66; }`;

const HIDE_REMOTE_IMAGES = `
img[src^=http], img[src^='//'] { visibility: hidden; }`;

/** The content policy of the frame; remote sources only when allowed. */
export function frame_policy(allow_remote: boolean): string {
  const remote = allow_remote ? ' https: http:' : '';
  return `default-src 'none'; img-src data: cid:${remote}; style-src 'unsafe-inline'${remote}; font-src data:${remote}; media-src data:${remote}`;
}

function attribute_text(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

/**
 * The mail without its refresh instructions. Read by an inert parser: nothing of the mail
 * runs or loads while it is read.
 */
export function without_refresh(html: string): string {
  if (!/refresh/i.test(html)) return html;
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const refreshes = Array.from(doc.querySelectorAll('meta[http-equiv]')).filter(
    (meta) => (meta.getAttribute('http-equiv') ?? '').trim().toLowerCase() === 'refresh',
  );
  if (refreshes.length === 0) return html;
  for (const meta of refreshes) meta.remove();
  return doc.documentElement.outerHTML;
}

/** The frame document of a message body. */
export function message_frame_html(html: string, allow_remote: boolean): string {
  const body = without_refresh(html.replace(/^\s*<!doctype[^>]*>/i, ''));
  return (
    '<!DOCTYPE html>' +
    `<meta http-equiv="Content-Security-Policy" content="${attribute_text(frame_policy(allow_remote))}">` +
    '<meta charset="utf-8">' +
    '<base target="_blank">\n' +
    `<style>${FRAME_STYLE}${allow_remote ? '' : HIDE_REMOTE_IMAGES}</style>` +
    body
  );
}

export interface FrameHandlers {
  /** Ctrl+P (or Cmd+P) inside the frame. */
  print?: () => void;
}

/**
 * Installs the page's handlers in a loaded frame document: the context-menu guard, the
 * pointer press told to the page, Ctrl+P, and links handed to the system (the frame itself
 * never navigates).
 */
export function install_frame_handlers(frame: HTMLIFrameElement, handlers: FrameHandlers): void {
  const doc = frame.contentDocument;
  if (!doc) return;
  context_menu_guard(doc);
  doc.addEventListener('pointerdown', () => window.dispatchEvent(new Event(FRAME_POINTERDOWN)));
  doc.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'p') {
      event.preventDefault();
      handlers.print?.();
    }
  });
  doc.addEventListener('click', (event) => {
    const target = event.target as Element | null;
    const link = target && typeof target.closest === 'function' ? target.closest('a[href], area[href]') : null;
    if (!link) return;
    event.preventDefault();
    const href = link.getAttribute('href') ?? '';
    if (reader_link_allowed(href)) open_external(href).catch(() => undefined);
  });
}
