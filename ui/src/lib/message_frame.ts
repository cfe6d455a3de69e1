// The document of a message body's frame, and the page's side of the frame's messages. Mail
// HTML is hostile: the frame's own policy blocks every remote load (the choice to load remote
// images only widens its image, style, font and media sources) and allows only the frame
// origin's own script, so no script of the mail runs; the sandbox refuses forms, pop-ups and
// the top window. The frame document comes from an origin of its own, so that a script that
// got past the policy could reach neither the page's document nor the bridge; the page's
// handlers reach the frame by messages, its own script sending what the page handles. A
// refresh of the mail would navigate the frame away from the message: it is dropped.
import { FRAME_MESSAGE, frame_report, type FrameShow } from './frame_protocol';
import { open_external, reader_link_allowed } from './system';

/** Sandbox of every message frame: its own origin's script runs, the mail's does not. */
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
 * The address of the frame document, on the frame's own origin: the page's document names that
 * origin (the desktop program's second scheme, or the web host's second port).
 */
export function message_frame_url(): string {
  const origin = document.querySelector('meta[name="ovmail-frame"]')?.getAttribute('content') ?? 'ovmail-frame://message';
  return `${origin}/frame.html`;
}

/**
 * Shows `html` in a frame loaded from message_frame_url and handles what the frame reports:
 * a press closes the page's menus, Ctrl+P prints, a link goes to the system (the frame itself
 * never navigates). Only messages of this frame's window count. Answers the disconnection.
 */
export function connect_frame(frame: HTMLIFrameElement, html: string, handlers: FrameHandlers): () => void {
  const target = (() => {
    try {
      const origin = new URL(frame.src).origin;
      return origin === 'null' ? '*' : origin;
    } catch {
      return '*';
    }
  })();
  const on_message = (event: MessageEvent) => {
    if (event.source === null || event.source !== frame.contentWindow) return;
    const report = frame_report(event.data);
    if (!report) return;
    switch (report.kind) {
      case 'ready':
        frame.contentWindow?.postMessage({ [FRAME_MESSAGE]: { kind: 'show', html } satisfies FrameShow }, target);
        break;
      case 'shown':
        // What tests wait for: the frame's own document cannot be read from here.
        frame.dataset.shown = 'true';
        break;
      case 'pointerdown':
        window.dispatchEvent(new Event(FRAME_POINTERDOWN));
        break;
      case 'print':
        handlers.print?.();
        break;
      case 'link':
        if (reader_link_allowed(report.href)) open_external(report.href).catch(() => undefined);
        break;
    }
  };
  window.addEventListener('message', on_message);
  return () => window.removeEventListener('message', on_message);
}
