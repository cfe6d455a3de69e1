/*
 * Loopback web host, used otherwise: the token comes from the first address's ?token=
 * and is kept in sessionStorage; the window's label from ?window= ("main" without one).
 * Commands are POST /ipc/<name>?window=<label> with the header X-Ovmail-Token and the
 * JSON arguments (200: the result; other statuses: the error text as a JSON string);
 * events come from EventSource /events?token=T&window=<label> as named events with JSON
 * data; the page emits with POST /emit/<event> and a JSON payload. Windows are browser
 * windows opened with window.open(address, label), the address carrying token and label.
 * A window that the back-end opens (the settings) arrives as the event "open-window"
 * {label, url, title, width, height, minWidth, minHeight}, which the page opens so.
 *
 * The event stream reconnects by itself when the host drops it; when the browser gives up
 * (the host refused or was away), the page opens it again, waiting longer each time. Events
 * sent while the stream was down are lost, so its return is announced on the event bus and
 * the views read again what they show.
 */
import { add_listener, dispatch, parse_payload, stream_restored } from '../event_bus';
import { error_text, type MessageBox, type Transport, type WindowSpec } from './transport';

const TOKEN_KEY = 'ovmail.webhost.token';
const RETRY_FIRST_MS = 1000;
const RETRY_LAST_MS = 30000;
// How long a command answered through the event stream waits for it before it goes anyway.
const STREAM_WAIT_MS = 3000;
// The commands whose effect reaches this page as an event: the window the back-end opens comes
// as "open-window". The others go at once, the page's first reads among them.
const ANSWERED_BY_EVENT = new Set(['open_settings', 'ai_summarize', 'ai_write']);

export class WebTransport implements Transport {
  readonly token: string;
  readonly label: string;
  private source: EventSource | null = null;
  private lost = false;
  private retry_ms = RETRY_FIRST_MS;
  private reopen_timer: ReturnType<typeof setTimeout> | null = null;
  private readonly subscribed = new Set<string>();
  private readonly windows = new Map<string, Window>();
  // An event a command raises for this page reaches it only through a connected stream: such
  // commands wait until it connected or failed once.
  private stream_settled: () => void = () => {};
  private readonly stream_ready = new Promise<void>((resolve) => {
    this.stream_settled = resolve;
    setTimeout(resolve, STREAM_WAIT_MS);
  });
  private intercepting = false;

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

  async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    if (ANSWERED_BY_EVENT.has(name)) await this.stream_ready;
    return this.post(`/ipc/${encodeURIComponent(name)}?window=${encodeURIComponent(this.label)}`, args);
  }
  async emit(name: string, payload: unknown): Promise<void> {
    await this.post(`/emit/${encodeURIComponent(name)}`, payload);
  }
  subscribe(name: string): void {
    if (this.subscribed.has(name)) return;
    this.subscribed.add(name);
    if (this.source) this.listen_to(this.source, name);
    else this.open_stream();
  }

  private open_stream(): void {
    const source = new EventSource(
      `/events?token=${encodeURIComponent(this.token)}&window=${encodeURIComponent(this.label)}`,
    );
    this.source = source;
    for (const name of this.subscribed) this.listen_to(source, name);
    source.addEventListener('open', () => {
      this.stream_settled();
      this.retry_ms = RETRY_FIRST_MS;
      if (!this.lost) return;
      this.lost = false;
      stream_restored();
    });
    source.addEventListener('error', () => {
      this.stream_settled();
      this.lost = true;
      if (source.readyState !== EventSource.CLOSED || this.reopen_timer !== null) return;
      // The browser gave up on this stream: open a new one later.
      this.reopen_timer = setTimeout(() => {
        this.reopen_timer = null;
        this.open_stream();
      }, this.retry_ms);
      this.retry_ms = Math.min(this.retry_ms * 2, RETRY_LAST_MS);
    });
  }

  private listen_to(source: EventSource, name: string): void {
    source.addEventListener(name, (event) => dispatch(name, (event as MessageEvent<string>).data));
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
    // A browser window has no close request of its own to hold: the page's own close
    // button asks the view as the desktop would.
    if (this.intercepting) dispatch('window-close-requested', 'null');
    else window.close();
  }
  async intercept_close(on: boolean): Promise<void> {
    this.intercepting = on;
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
