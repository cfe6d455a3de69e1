/*
 * Loopback web host, used otherwise: the token comes from the first address's ?token=
 * and is kept in sessionStorage; the window's label from ?window= ("main" without one).
 * Commands are POST /ipc/<name>?window=<label>&instance=<instance> (this loading of the
 * page, as the event stream names it) with the header X-Ovmail-Token and the JSON arguments (200: the result; other statuses: the error text as a JSON string);
 * events come from the event stream that the browser's windows share (web_stream.ts) as
 * named events with JSON data; the page emits with POST /emit/<event> and a JSON payload.
 * Windows are browser windows opened with window.open(address, label), the address carrying
 * token and label. A window that the back-end opens (the settings) arrives as the event
 * "open-window" {label, url, title, width, height, minWidth, minHeight} at the page that
 * asked for it (or one page of its window, when that one went), which opens it so.
 *
 * When the stream is lost it is opened again, waiting longer each time. Events sent while it
 * was down are lost, so its return is announced on the event bus and the views read again
 * what they show.
 */
import { add_listener, dispatch, parse_payload } from '../event_bus';
import { error_text, type MessageBox, type Transport, type WindowSpec } from './transport';
import { SharedStream } from './web_stream';

const TOKEN_KEY = 'ovmail.webhost.token';
// The commands whose effect reaches this page as an event: the window the back-end opens comes
// as "open-window". The others go at once, the page's first reads among them.
const ANSWERED_BY_EVENT = new Set(['open_settings', 'ai_summarize', 'ai_write']);

export class WebTransport implements Transport {
  readonly token: string;
  readonly label: string;
  // An event a command raises for this page reaches it only once the host sends this window's
  // events: such commands wait until then, or until the first try failed.
  private readonly stream: SharedStream;
  private readonly windows = new Map<string, Window>();
  private intercepting = false;
  private leaving = false;

  constructor() {
    this.token = WebTransport.read_token();
    this.label = new URLSearchParams(window.location.search).get('window') || 'main';
    // The page that asked may be going away when its event comes: it opens nothing then.
    window.addEventListener('pagehide', () => {
      this.leaving = true;
    });
    add_listener('open-window', (spec) => {
      if (this.leaving || !spec || typeof spec !== 'object') return;
      this.create_window(spec as WindowSpec).catch(() => undefined);
    });
    this.stream = new SharedStream(this.token, this.label);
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
    if (ANSWERED_BY_EVENT.has(name)) await this.stream.ready;
    const caller = `window=${encodeURIComponent(this.label)}&instance=${this.stream.instance}`;
    return this.post(`/ipc/${encodeURIComponent(name)}?${caller}`, args);
  }
  async emit(name: string, payload: unknown): Promise<void> {
    await this.post(`/emit/${encodeURIComponent(name)}`, payload);
  }
  // Every event reaches the page; the event bus hands it to the listeners of its name.
  subscribe(): void {}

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
