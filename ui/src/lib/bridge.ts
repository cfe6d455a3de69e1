/*
 * The page's only way to the back-end and to the desktop: commands, events and
 * window operations. The transport is chosen at run time, on every call.
 *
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
 *
 * Loopback web host, used otherwise: the token comes from the first address's ?token=
 * and is kept in sessionStorage; the window's label from ?window= ("main" without one).
 * Commands are POST /ipc/<name>?window=<label> with the header X-Ovmail-Token and the
 * JSON arguments (200: the result; other statuses: the error text as a JSON string);
 * events come from EventSource /events?token=T&window=<label> as named events with JSON
 * data; the page emits with POST /emit/<event> and a JSON payload. Windows are browser
 * windows opened with window.open(address, label), the address carrying token and label.
 * A window that the back-end opens (the settings) arrives as the event "open-window"
 * {label, url, title, width, height, minWidth, minHeight}, which the page opens so.
 */

export type EventHandler = (payload: unknown) => void;

interface DesktopHandler {
  postMessage(body: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { ovmail?: DesktopHandler } };
    __ovmailEvent?: (name: string, payload: string) => void;
  }
}

export interface WindowSpec {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
  fileDrop: boolean;
}

export interface MessageBox {
  message: string;
  title: string;
  kind: string;
  okLabel: string;
  cancelLabel: string;
}

export interface DragOut {
  items: string[];
  icon: string;
  mode: string;
}

interface Transport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  emit(name: string, payload: unknown): Promise<void>;
  subscribe(name: string): void;
  create_window(spec: WindowSpec): Promise<void>;
  focus_window(label: string): Promise<boolean>;
  window_exists(label: string): Promise<boolean>;
  close_window(): Promise<void>;
  destroy_window(): Promise<void>;
  set_title(title: string): Promise<void>;
  message_box(box: MessageBox): Promise<string>;
  open_external(url: string): Promise<void>;
  start_drag_out(drag: DragOut): Promise<string>;
  app_version(): Promise<string>;
}

/** Turns whatever a failed call produced into the text the views show. */
export function error_text(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

function parse_payload(text: string | undefined | null): unknown {
  if (text === undefined || text === null || text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const listeners = new Map<string, Set<EventHandler>>();

function dispatch(name: string, payload_text: string | undefined | null): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  const payload = parse_payload(payload_text);
  for (const handler of [...handlers]) {
    try {
      handler(payload);
    } catch (error) {
      // One view's failing handler must not keep the event from the others.
      console.error(error);
    }
  }
}

function add_listener(name: string, handler: EventHandler): () => void {
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  // Each call registers anew, so that one unlisten never removes another's.
  const entry: EventHandler = (payload) => handler(payload);
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
  };
}

class DesktopTransport implements Transport {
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

const TOKEN_KEY = 'ovmail.webhost.token';

class WebTransport implements Transport {
  readonly token: string;
  readonly label: string;
  private source: EventSource | null = null;
  private readonly subscribed = new Set<string>();
  private readonly windows = new Map<string, Window>();

  constructor() {
    this.token = WebTransport.read_token();
    this.label = new URLSearchParams(window.location.search).get('window') || 'main';
    add_listener('open-window', (spec) => {
      if (spec && typeof spec === 'object') this.create_window(spec as WindowSpec).catch(() => undefined);
    });
    this.subscribe('open-window');
  }

  private static read_token(): string {
    const from_query = new URLSearchParams(window.location.search).get('token');
    try {
      if (from_query) {
        window.sessionStorage.setItem(TOKEN_KEY, from_query);
        return from_query;
      }
      return window.sessionStorage.getItem(TOKEN_KEY) ?? '';
    } catch {
      return from_query ?? '';
    }
  }

  private async post(path: string, body: unknown): Promise<unknown> {
    let response: Response;
    try {
      response = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Ovmail-Token': this.token },
        body: JSON.stringify(body ?? null),
      });
    } catch (error) {
      throw error_text(error);
    }
    const text = await response.text();
    if (response.ok) return parse_payload(text);
    const message = parse_payload(text);
    throw typeof message === 'string' ? message : `${response.status} ${response.statusText}`.trim();
  }

  /** The address of a window of this page, carrying the token and its label on to it. */
  window_url(url: string, label: string): string {
    const target = new URL(url, window.location.href);
    target.searchParams.set('window', label);
    if (this.token) target.searchParams.set('token', this.token);
    return target.pathname + target.search;
  }

  invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    return this.post(`/ipc/${encodeURIComponent(name)}?window=${encodeURIComponent(this.label)}`, args);
  }
  async emit(name: string, payload: unknown): Promise<void> {
    await this.post(`/emit/${encodeURIComponent(name)}`, payload);
  }
  subscribe(name: string): void {
    if (this.subscribed.has(name)) return;
    this.subscribed.add(name);
    this.source ??= new EventSource(
      `/events?token=${encodeURIComponent(this.token)}&window=${encodeURIComponent(this.label)}`,
    );
    this.source.addEventListener(name, (event) => dispatch(name, (event as MessageEvent<string>).data));
  }
  async create_window(spec: WindowSpec): Promise<void> {
    const features = `popup,width=${spec.width},height=${spec.height}`;
    const opened = window.open(this.window_url(spec.url, spec.label), spec.label, features);
    if (!opened) throw `Fenêtre « ${spec.title} » bloquée par le navigateur`;
    this.windows.set(spec.label, opened);
  }
  async focus_window(label: string): Promise<boolean> {
    const found = this.windows.get(label);
    if (!found || found.closed) return false;
    found.focus();
    return true;
  }
  async window_exists(label: string): Promise<boolean> {
    const found = this.windows.get(label);
    return found !== undefined && !found.closed;
  }
  async close_window(): Promise<void> {
    window.close();
  }
  async destroy_window(): Promise<void> {
    window.close();
  }
  async set_title(title: string): Promise<void> {
    document.title = title;
  }
  async message_box(box: MessageBox): Promise<string> {
    return window.confirm(box.message) ? box.okLabel : box.cancelLabel;
  }
  async open_external(url: string): Promise<void> {
    window.open(url, '_blank', 'noopener,noreferrer');
  }
  async start_drag_out(): Promise<string> {
    throw 'Glisser vers le bureau impossible dans le navigateur';
  }
  async app_version(): Promise<string> {
    const view = (await this.invoke('settings_get', {})) as { version?: unknown } | null;
    return String(view?.version ?? '');
  }
}

// The host may send events before the page's first call: take them from the start.
if (window.webkit?.messageHandlers?.ovmail) window.__ovmailEvent = dispatch;

let web: WebTransport | null = null;
let desktop: { handler: DesktopHandler; transport: DesktopTransport } | null = null;

function transport(): Transport {
  const handler = window.webkit?.messageHandlers?.ovmail;
  if (!handler) {
    web ??= new WebTransport();
    return web;
  }
  if (desktop?.handler !== handler) desktop = { handler, transport: new DesktopTransport(handler) };
  return desktop.transport;
}

/**
 * Sends one back-end command. Resolves with its JSON result; rejects with the
 * back-end's error text, a string the views show as it comes.
 */
export function invoke_command<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return transport().invoke(name, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error_text(error));
  }
}

/** Listens to an event by name; the answer stops listening. */
export function listen_event(name: string, handler: EventHandler): () => void {
  const unlisten = add_listener(name, handler);
  transport().subscribe(name);
  return unlisten;
}

/** Sends an event of the page to every window. */
export function emit_event(name: string, payload: unknown): Promise<void> {
  return transport().emit(name, payload);
}

/** Window and desktop operations of the framework, by the same transport. */
export const framework = {
  create_window: (spec: WindowSpec) => transport().create_window(spec),
  focus_window: (label: string) => transport().focus_window(label),
  window_exists: (label: string) => transport().window_exists(label),
  close_window: () => transport().close_window(),
  destroy_window: () => transport().destroy_window(),
  set_title: (title: string) => transport().set_title(title),
  message_box: (box: MessageBox) => transport().message_box(box),
  open_external: (url: string) => transport().open_external(url),
  start_drag_out: (drag: DragOut) => transport().start_drag_out(drag),
  app_version: () => transport().app_version(),
};
