// The messages between the page and a message frame, which lives on an origin of its own.

/** The key under which both sides put their messages. */
export const FRAME_MESSAGE = 'ovmail-frame';

/** From the page: the frame document to show. */
export interface FrameShow {
  kind: 'show';
  html: string;
}

/** From the frame: it is ready for a document, or shows it; a press, Ctrl+P or a link in it. */
export type FrameReport =
  | { kind: 'ready' }
  | { kind: 'shown' }
  | { kind: 'pointerdown' }
  | { kind: 'print' }
  | { kind: 'link'; href: string };

/** A report of the frame, or null for anything else a frame could post. */
export function frame_report(data: unknown): FrameReport | null {
  if (typeof data !== 'object' || data === null || !(FRAME_MESSAGE in data)) return null;
  const report: unknown = (data as Record<string, unknown>)[FRAME_MESSAGE];
  if (typeof report !== 'object' || report === null) return null;
  const kind = (report as { kind?: unknown }).kind;
  if (kind === 'ready' || kind === 'shown' || kind === 'pointerdown' || kind === 'print') return { kind };
  if (kind === 'link') {
    const href = (report as { href?: unknown }).href;
    return typeof href === 'string' ? { kind, href } : null;
  }
  return null;
}
