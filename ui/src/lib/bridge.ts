/*
 * The page's only way to the back-end and to the desktop: commands, events and window
 * operations. The transport is chosen at run time, on every call: the desktop bridge
 * (transport/desktop.ts) when the host installed it, the loopback web host
 * (transport/web.ts) otherwise. Events reach listeners through the event bus (event_bus.ts).
 * Views use the typed layer on top (api.ts, events.ts), never this module directly.
 */
import { add_listener, dispatch, type EventHandler } from './event_bus';
import { DesktopTransport, type DesktopHandler } from './transport/desktop';
import { WebTransport } from './transport/web';
import { error_text, type DragOut, type MessageBox, type Transport, type WindowSpec } from './transport/transport';

export type { EventHandler } from './event_bus';
export { on_stream_restored } from './event_bus';
export { error_text } from './transport/transport';
export type { DragOut, MessageBox, WindowSpec } from './transport/transport';

// The host may send events before the page's first call: take them from the start.
if (window.webkit?.messageHandlers?.ovmail) window.__ovmailEvent = dispatch;

let web: WebTransport | null = null;
let desktop: { handler: DesktopHandler; transport: DesktopTransport } | null = null;

function transport(): Promise<Transport> {
  const handler = window.webkit?.messageHandlers?.ovmail;
  if (!handler) {
    // Bundled, not loaded on demand: loading it first held every command for a round trip.
    web ??= new WebTransport();
    return Promise.resolve(web);
  }
  if (desktop?.handler !== handler) desktop = { handler, transport: new DesktopTransport(handler) };
  return Promise.resolve(desktop.transport);
}

/**
 * Sends one back-end command. Resolves with its JSON result; rejects with the
 * back-end's error text, a string the views show as it comes.
 */
export function invoke_command<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return transport().then(
    (chosen) => chosen.invoke(name, args) as Promise<T>,
    (error: unknown) => Promise.reject(error_text(error)),
  );
}

/** Listens to an event by name; the answer stops listening. */
export function listen_event(name: string, handler: EventHandler): () => void {
  const unlisten = add_listener(name, handler);
  transport().then(
    (chosen) => chosen.subscribe(name),
    (error: unknown) => console.error(error),
  );
  return unlisten;
}

/** Sends an event of the page to every window. */
export function emit_event(name: string, payload: unknown): Promise<void> {
  return transport().then((chosen) => chosen.emit(name, payload));
}

/** Window and desktop operations of the framework, by the same transport. */
export const framework = {
  create_window: (spec: WindowSpec) => transport().then((chosen) => chosen.create_window(spec)),
  focus_window: (label: string) => transport().then((chosen) => chosen.focus_window(label)),
  window_exists: (label: string) => transport().then((chosen) => chosen.window_exists(label)),
  close_window: () => transport().then((chosen) => chosen.close_window()),
  destroy_window: () => transport().then((chosen) => chosen.destroy_window()),
  intercept_close: (on: boolean) => transport().then((chosen) => chosen.intercept_close(on)),
  set_title: (title: string) => transport().then((chosen) => chosen.set_title(title)),
  message_box: (box: MessageBox) => transport().then((chosen) => chosen.message_box(box)),
  open_external: (url: string) => transport().then((chosen) => chosen.open_external(url)),
  start_drag_out: (drag: DragOut) => transport().then((chosen) => chosen.start_drag_out(drag)),
  app_version: () => transport().then((chosen) => chosen.app_version()),
};
