// Dialogs, links and drags that go to the desktop.
import { framework } from './bridge';

export interface ConfirmOptions {
  title: string;
  kind?: 'warning' | 'info';
  okLabel: string;
  cancelLabel: string;
}

/** Asks with a native message box; true exactly when the OK button was pressed. */
export async function confirm_dialog(message: string, options: ConfirmOptions): Promise<boolean> {
  try {
    const answer = await framework.message_box({
      message,
      title: options.title,
      kind: options.kind ?? '',
      okLabel: options.okLabel,
      cancelLabel: options.cancelLabel,
    });
    return answer === options.okLabel;
  } catch {
    return false;
  }
}

// The system opener's scope: each pattern covers the whole address. Schemes
// are compared without case, as addresses treat them.
const OPENER_SCHEMES = ['mailto:', 'tel:', 'http://', 'https://'];

export function opener_allows(url: string): boolean {
  const lower = url.toLowerCase();
  return OPENER_SCHEMES.some((scheme) => lower.startsWith(scheme));
}

/** Links of a mail that the reader hands to the system. */
export function reader_link_allowed(href: string): boolean {
  return /^(https?|mailto):/i.test(href);
}

/** Opens an address with the system's default handler. */
export async function open_external(url: string): Promise<void> {
  if (!opener_allows(url)) throw `Adresse refusée : ${url}`;
  await framework.open_external(url);
}

export interface DragOutRequest {
  item: string[];
  icon: string;
  mode: 'copy';
}

/** Drags files out to other applications; `on_event` hears how the drag ended. */
export async function start_drag_out(request: DragOutRequest, on_event?: (outcome: string) => void): Promise<void> {
  const outcome = await framework.start_drag_out({ items: request.item, icon: request.icon, mode: request.mode });
  on_event?.(outcome);
}
