/*
 * Desktop bridge (the GTK host), used when window.webkit.messageHandlers.ovmail
 * exists. It is a script message handler with reply, accepted only from the
 * application's own top-level pages, never from a frame. postMessage(body)
 * answers a Promise of a JSON text, always one of
 *     {"ok":true,"value":<JSON>}        {"ok":false,"error":"<text>"}
 * Bodies sent by the page (`args` and `payload` are JSON texts):
 *   {command: "<name>", args: "<JSON object>"}
 *       runs a back-end command; value: its JSON result, error: its error text.
 *   {emit: "<event>", payload: "<JSON>"}
 *       sends the event to every window and back-end listener; value: null.
 *   {window: "<operation>", ...fields}, operations and their fields:
 *       create         label, url (relative to the page, e.g. "index.html?compose=1&mode=new"),
 *                      title, width, height, minWidth, minHeight (logical pixels),
 *                      fileDrop (true: the host reports dropped files, see below);
 *                      value: null; an existing label fails.
 *       focus          label; shows and focuses that window; value: true, or false when
 *                      no window has the label.
 *       exists         label; value: true or false.
 *       close          the calling window, through its close request; value: null.
 *       destroy        the calling window, without a close request; value: null.
 *       set_title      title; of the calling window; value: null.
 *       intercept_close on (bool); while on, a close request of the calling window does not
 *                      close it but sends it "window-close-requested"; value: null.
 *       message_box    message, title, kind ("warning", "info" or ""), okLabel, cancelLabel;
 *                      value: the label of the button pressed (cancelLabel when dismissed).
 *       open_external  url; opens it with the system's default handler; the host refuses
 *                      every URL but those matching mailto:*, tel:*, http://*, https://*.
 *       start_drag_out items (file paths), icon (PNG data URL or image path), mode ("copy");
 *                      answers when the drag ends; value: "dropped" or "cancelled".
 *       app_version    value: the application's version text.
 * Events: the host calls window.__ovmailEvent(name, payloadJsonText) in every window for
 * each back-end or page event ("null" when the event has no payload). It sends two events
 * to one window only: "window-close-requested" (payload null, see intercept_close) and,
 * for windows created with fileDrop, "window-file-drop" {type: "enter" | "over" | "leave"
 * | "drop", paths: [...]}.
 */
import { dispatch } from '../event_bus';
import { error_text, type DragOut, type MessageBox, type Transport, type WindowSpec } from './transport';

export interface DesktopHandler {
  postMessage(body: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ovmail?: DesktopHandler } };
    __ovmailEvent?: (name: string, payload: string) => void;
  }
}

export class DesktopTransport implements Transport {
  constructor(private readonly handler: DesktopHandler) {
    window.__ovmailEvent = dispatch;
  }

  private async post(body: Record<string, unknown>): Promise<unknown> {
    let reply: unknown;
    try {
      reply = await this.handler.postMessage(body);
    } catch (error) {
      throw error_text(error);
    }
    if (typeof reply !== 'string') throw 'Réponse illisible du programme';
    let envelope: unknown;
    try {
      envelope = JSON.parse(reply);
    } catch {
      throw 'Réponse illisible du programme';
    }
    const answer = envelope as { ok?: unknown; value?: unknown; error?: unknown } | null;
    if (answer?.ok === true) return answer.value ?? null;
    if (answer?.ok === false) throw error_text(answer.error);
    throw 'Réponse illisible du programme';
  }

  private async window_op(op: string, fields: Record<string, unknown> = {}): Promise<unknown> {
    return this.post({ window: op, ...fields });
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    return this.post({ command: name, args: JSON.stringify(args) });
  }
  async emit(name: string, payload: unknown): Promise<void> {
    await this.post({ emit: name, payload: JSON.stringify(payload ?? null) });
  }
  subscribe(): void {
    // The host calls __ovmailEvent for every event; nothing to open.
  }
  async create_window(spec: WindowSpec): Promise<void> {
    await this.window_op('create', { ...spec });
  }
  async focus_window(label: string): Promise<boolean> {
    return (await this.window_op('focus', { label })) === true;
  }
  async window_exists(label: string): Promise<boolean> {
    return (await this.window_op('exists', { label })) === true;
  }
  async close_window(): Promise<void> {
    await this.window_op('close');
  }
  async intercept_close(on: boolean): Promise<void> {
    await this.window_op('intercept_close', { on });
  }
  async destroy_window(): Promise<void> {
    await this.window_op('destroy');
  }
  async set_title(title: string): Promise<void> {
    await this.window_op('set_title', { title });
  }
  async message_box(box: MessageBox): Promise<string> {
    return String(await this.window_op('message_box', { ...box }));
  }
  async open_external(url: string): Promise<void> {
    await this.window_op('open_external', { url });
  }
  async start_drag_out(drag: DragOut): Promise<string> {
    return String(await this.window_op('start_drag_out', { ...drag }));
  }
  async app_version(): Promise<string> {
    return String(await this.window_op('app_version'));
  }
}
