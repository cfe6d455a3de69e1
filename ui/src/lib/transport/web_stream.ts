/*
 * The loopback web host's event stream, one for all the windows of a browser: a browser opens
 * at most six connections to a host, and a stream for each window took them all.
 *
 * The window that holds the lock "ovmail.events.<token>" reads GET /events (server-sent
 * events; an event for one window carries the line "window: <label>", and one for a single page
 * of it, such as the window that page asked to open, "instance: <instance>") and hands every event
 * to the other windows over the BroadcastChannel of the same name; when that window goes, the
 * next one waiting for the lock opens a stream of its own, and each window, finding its events
 * on another stream, reads again what it shows. The stream is opened under a name drawn for it,
 * for the holder's window; each other window then tells the host that its events go there
 * (POST /window/open?window=&instance=&stream=), so that the host sends the events meant for it
 * and knows it is open. A window says that it went (POST /window/closed) when its page hides;
 * the holder says it too for a window whose page went without a word, which it learns when that
 * page's own lock is released.
 *
 * Without Web Locks or BroadcastChannel each window reads a stream of its own.
 */
import { dispatch, stream_restored } from '../event_bus';

export interface StreamEvent {
  name: string;
  /** The window it is meant for; null: every window. */
  window: string | null;
  /** The page of that window it is meant for; null: every page of it. */
  instance: string | null;
  data: string;
}

type Notice =
  | { kind: 'event'; event: StreamEvent }
  // The holder's stream is connected under this name.
  | { kind: 'stream'; id: string }
  // The holder's stream went; a new one follows.
  | { kind: 'lost' }
  // A window is there, its events going through `stream` (null: none yet).
  | { kind: 'hello'; label: string; instance: string; stream: string | null };

const RETRY_FIRST_MS = 1000;
const RETRY_LAST_MS = 30000;
// How long a command answered through the event stream waits for it before it goes anyway.
const STREAM_WAIT_MS = 3000;

function random_name(): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}

/**
 * Reads server-sent events from `body` until it ends, handing each to `on_event`: the fields
 * "event", "window" and "data" (several data lines joined by line ends); comments are skipped.
 */
export async function read_events(
  body: ReadableStream<Uint8Array>,
  on_event: (event: StreamEvent) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let rest = '';
  let name = '';
  let target: string | null = null;
  let page: string | null = null;
  let data: string[] = [];
  const line = (text: string) => {
    if (text === '') {
      if (data.length > 0) on_event({ name: name || 'message', window: target, instance: page, data: data.join('\n') });
      name = '';
      target = null;
      page = null;
      data = [];
      return;
    }
    if (text.startsWith(':')) return;
    const colon = text.indexOf(':');
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? '' : text.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') name = value;
    else if (field === 'window') target = value;
    else if (field === 'instance') page = value;
    else if (field === 'data') data.push(value);
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    const lines = (rest + decoder.decode(value, { stream: true })).split('\n');
    rest = lines.pop() ?? '';
    for (const text of lines) line(text.endsWith('\r') ? text.slice(0, -1) : text);
  }
}

export class SharedStream {
  /** Settles once this window's events flow, or the first try failed, or after a while. */
  readonly ready: Promise<void>;
  /** This loading of the page: the host tells it from the other pages of the same window. */
  readonly instance = random_name();
  private settle: () => void = () => {};
  private readonly channel: BroadcastChannel | null = null;
  // The stream this window's events go through, as the host knows it.
  private registered: string | null = null;
  // As holder: the stream connected now.
  private holding: string | null = null;
  private lost = false;
  // The page went for good: it takes no stream and tells the host of no window of its own.
  private leaving = false;
  // Ends the holder's stream when its page goes.
  private reading: AbortController | null = null;
  private retry_ms = RETRY_FIRST_MS;
  private readonly watched = new Set<string>();

  constructor(
    private readonly token: string,
    private readonly label: string,
  ) {
    this.ready = new Promise<void>((resolve) => {
      this.settle = resolve;
      setTimeout(resolve, STREAM_WAIT_MS);
    });
    window.addEventListener('pagehide', (event) => {
      this.went(this.label, this.instance);
      if (event.persisted) return;
      // Else a page that closes may still be handed the stream, and name its window to the
      // host after its notice that it went: the host then kept a closed window open.
      this.leaving = true;
      this.reading?.abort();
    });
    window.addEventListener('pageshow', (event) => {
      if (!event.persisted) return;
      this.leaving = false;
      this.registered = null;
      this.hello();
    });
    const locks = typeof navigator !== 'undefined' ? navigator.locks : undefined;
    if (!locks || typeof BroadcastChannel !== 'function') {
      void this.hold();
      return;
    }
    const channel = new BroadcastChannel(this.lock_name());
    this.channel = channel;
    channel.onmessage = (message: MessageEvent<Notice>) => this.on_notice(message.data);
    // Held while this page lives: its release tells the holder that the page went.
    void locks.request(this.lock_name(this.instance), () => {
      this.hello();
      return new Promise<never>(() => {});
    });
    void locks.request(this.lock_name(), () => this.hold());
  }

  private lock_name(instance?: string): string {
    return instance ? `ovmail.window.${this.token}.${instance}` : `ovmail.events.${this.token}`;
  }

  private query(): string {
    return `window=${encodeURIComponent(this.label)}&instance=${this.instance}`;
  }

  private notify(path: string, keepalive = false): Promise<Response> {
    return fetch(path, { method: 'POST', keepalive, headers: { 'X-Ovmail-Token': this.token } });
  }

  private post(notice: Notice): void {
    this.channel?.postMessage(notice);
  }

  private hello(): void {
    if (this.leaving) return;
    this.post({ kind: 'hello', label: this.label, instance: this.instance, stream: this.registered });
  }

  private deliver(event: StreamEvent): void {
    if (event.window !== null && event.window !== this.label) return;
    if (event.instance !== null && event.instance !== this.instance) return;
    dispatch(event.name, event.data);
  }

  // This window's events flow again: what was sent while they did not is read anew.
  private flowing(): void {
    this.settle();
    if (!this.lost) return;
    this.lost = false;
    stream_restored();
  }

  private on_notice(notice: Notice): void {
    if (notice.kind === 'event') return this.deliver(notice.event);
    if (notice.kind === 'lost') {
      this.lost = true;
      this.registered = null;
      this.settle();
      return;
    }
    if (notice.kind === 'stream') return void this.register(notice.id);
    if (this.holding === null) return;
    this.watch(notice.label, notice.instance);
    if (notice.stream !== this.holding) this.post({ kind: 'stream', id: this.holding });
  }

  // This window's events go through `stream` from now on. Another stream than before means
  // that the old one went without its notice (its page was killed): what was sent meanwhile is
  // lost, as after any loss.
  private move_to(stream: string): void {
    if (this.registered !== null && this.registered !== stream) this.lost = true;
    this.registered = stream;
  }

  private async register(stream: string): Promise<void> {
    if (this.registered === stream || this.holding !== null || this.leaving) return;
    this.move_to(stream);
    try {
      const answer = await this.notify(`/window/open?${this.query()}&stream=${stream}`);
      if (!answer.ok) throw answer.status;
    } catch {
      // That stream went already: the next one is announced.
      if (this.registered === stream) this.registered = null;
      return;
    }
    if (this.registered !== stream) return;
    this.flowing();
    this.hello();
  }

  // As holder: a window's page that goes without a word is told to the host all the same.
  private watch(label: string, instance: string): void {
    if (instance === this.instance || this.watched.has(instance)) return;
    this.watched.add(instance);
    void navigator.locks.request(this.lock_name(instance), () => {
      this.watched.delete(instance);
      this.went(label, instance);
    });
  }

  private went(label: string, instance: string): void {
    const query = `window=${encodeURIComponent(label)}&instance=${instance}`;
    this.notify(`/window/closed?${query}`, true).catch(() => undefined);
  }

  // Reads the stream for every window of the browser until this page goes, then lets the next
  // window take it.
  private async hold(): Promise<void> {
    while (!this.leaving) {
      const stream = random_name();
      this.reading = new AbortController();
      try {
        const response = await fetch(
          `/events?token=${encodeURIComponent(this.token)}&${this.query()}&stream=${stream}`,
          { cache: 'no-store', signal: this.reading.signal },
        );
        if (!response.ok || !response.body) throw response.status;
        this.retry_ms = RETRY_FIRST_MS;
        this.holding = stream;
        this.move_to(stream);
        this.flowing();
        this.post({ kind: 'stream', id: stream });
        await read_events(response.body, (event) => {
          this.deliver(event);
          this.post({ kind: 'event', event });
        });
      } catch {
        // Refused, away or cut: tried again below.
      }
      this.holding = null;
      this.registered = null;
      this.lost = true;
      this.settle();
      this.post({ kind: 'lost' });
      if (this.leaving) return;
      await new Promise((resolve) => setTimeout(resolve, this.retry_ms));
      this.retry_ms = Math.min(this.retry_ms * 2, RETRY_LAST_MS);
    }
  }
}
