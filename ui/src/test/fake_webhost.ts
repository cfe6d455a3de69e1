// A stand-in for the loopback web host as the page's fetch calls see it: event streams the
// test writes into, and every other request recorded and answered by `respond`.
import { vi } from 'vitest';

export class FakeStream {
  private controller!: ReadableStreamDefaultController<Uint8Array>;
  private readonly body = new ReadableStream<Uint8Array>({ start: (controller) => (this.controller = controller) });
  constructor(
    readonly url: string,
    private readonly answer: (response: Response) => void,
    private readonly fail: (error: unknown) => void,
  ) {}
  /** The name the page drew for the stream. */
  get name(): string {
    return new URL(this.url, 'http://127.0.0.1').searchParams.get('stream') ?? '';
  }
  open(): void {
    this.answer({ ok: true, status: 200, body: this.body } as Response);
  }
  refuse(): void {
    this.fail(new TypeError('Failed to fetch'));
  }
  send(text: string): void {
    this.controller.enqueue(new TextEncoder().encode(text));
  }
  end(): void {
    this.controller.close();
  }
}

export class FakeWebHost {
  readonly streams: FakeStream[] = [];
  readonly requests: [string, RequestInit][] = [];
  /** Streams answer only once the test opens them. */
  holds_streams = false;
  respond: (url: string, init: RequestInit) => Response | Promise<Response> = () => new Response('null');
  readonly fetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = String(input);
    if (!url.startsWith('/events')) {
      this.requests.push([url, init]);
      return this.respond(url, init);
    }
    return new Promise<Response>((resolve, reject) => {
      const stream = new FakeStream(url, resolve, reject);
      this.streams.push(stream);
      if (!this.holds_streams) stream.open();
    });
  });
  /** The URLs of the recorded requests whose path starts with `prefix`. */
  sent(prefix: string): string[] {
    return this.requests.map(([url]) => url).filter((url) => url.startsWith(prefix));
  }
}
