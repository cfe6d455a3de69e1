import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeWebHost } from '../../test/fake_webhost';
import { add_listener, on_stream_restored } from '../event_bus';
import { read_events, SharedStream, type StreamEvent } from './web_stream';

describe('read_events', () => {
  const frames = (text: string, cuts: number[]) => {
    const bytes = new TextEncoder().encode(text);
    const edges = [0, ...cuts, bytes.length];
    return new ReadableStream<Uint8Array>({
      start(controller) {
        for (let i = 1; i < edges.length; i++) controller.enqueue(bytes.slice(edges[i - 1], edges[i]));
        controller.close();
      },
    });
  };
  it.each<[string, string, number[], StreamEvent[]]>([
    ['named events, one for a window, one for a page of it',
      'event: a\ndata: 1\n\nevent: b\nwindow: main\ndata: "x"\n\nevent: c\nwindow: main\ninstance: 9f\ndata: 2\n\nevent: d\ndata: 3\n\n', [], [
        { name: 'a', window: null, instance: null, data: '1' },
        { name: 'b', window: 'main', instance: null, data: '"x"' },
        { name: 'c', window: 'main', instance: '9f', data: '2' },
        { name: 'd', window: null, instance: null, data: '3' },
      ]],
    ['bytes split inside a character and a line end', 'event: a\ndata: "été"\r\n\r\n', [13, 14, 17, 18], [
      { name: 'a', window: null, instance: null, data: '"été"' },
    ]],
    ['comments, no data, several data lines', ': connected\n\nevent: skip\n\nevent: m\ndata:1\ndata: 2\n\n', [], [
      { name: 'm', window: null, instance: null, data: '1\n2' },
    ]],
    ['a frame the stream cut before its end', 'event: a\ndata: 1\n\nevent: b\ndata: 2\n', [], [
      { name: 'a', window: null, instance: null, data: '1' },
    ]],
  ])('reads %s', async (_name, text, cuts, expected) => {
    const seen: StreamEvent[] = [];
    await read_events(frames(text, cuts), (event) => seen.push(event));
    expect(seen).toEqual(expected);
  });
});

// Web Locks as a browser grants them, in order of request; die() is the holder's page going.
class FakeLocks {
  private readonly held = new Map<string, () => void>();
  private readonly queues = new Map<string, (() => void)[]>();
  request(name: string, callback: () => unknown): Promise<unknown> {
    return new Promise((resolve) => {
      const grant = () => {
        let released = false;
        const release = () => {
          if (released) return;
          released = true;
          this.held.delete(name);
          this.queues.get(name)?.shift()?.();
        };
        this.held.set(name, release);
        Promise.resolve(callback()).then((value) => {
          release();
          resolve(value);
        });
      };
      if (!this.held.has(name)) return grant();
      this.queues.set(name, [...(this.queues.get(name) ?? []), grant]);
    });
  }
  die(name: string): void {
    this.held.get(name)?.();
  }
}

describe('one event stream for the windows of a browser', () => {
  let host: FakeWebHost;
  let locks: FakeLocks;
  let token = 0;
  beforeEach(() => {
    host = new FakeWebHost();
    locks = new FakeLocks();
    vi.stubGlobal('fetch', host.fetch);
    Object.defineProperty(navigator, 'locks', { value: locks, configurable: true });
    token++;
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    delete (navigator as { locks?: unknown }).locks;
  });
  const instance_of = (url: string) => new URL(url, location.href).searchParams.get('instance');

  it('is read by one window, which hands each event to the windows it is meant for', async () => {
    const seen: [string, unknown][] = [];
    const off = add_listener('mail-sent', (payload) => seen.push(['mail-sent', payload]));
    new SharedStream(`t${token}`, 'main');
    const composer = new SharedStream(`t${token}`, 'compose-17');
    await vi.waitFor(() => expect(host.streams).toHaveLength(1));
    const stream = host.streams[0]!;
    expect(stream.url).toContain('window=main&');
    // The composer's events go through the main window's stream.
    await vi.waitFor(() => expect(host.sent('/window/open')).toHaveLength(1));
    const [opened] = host.sent('/window/open');
    expect(opened).toMatch(new RegExp(`^/window/open\\?window=compose-17&instance=[0-9a-f]{24}&stream=${stream.name}$`));
    await composer.ready;

    stream.send('event: mail-sent\ndata: "all"\n\n');
    stream.send('event: mail-sent\nwindow: compose-17\ndata: "composer"\n\n');
    stream.send('event: mail-sent\nwindow: main\ndata: "main"\n\n');
    stream.send('event: mail-sent\nwindow: settings\ndata: "settings"\n\n');
    // One page of a window: this composer's, and another page of the same composer's.
    stream.send(`event: mail-sent\nwindow: compose-17\ninstance: ${composer.instance}\ndata: "this page"\n\n`);
    stream.send(`event: mail-sent\nwindow: compose-17\ninstance: ${'0'.repeat(24)}\ndata: "other page"\n\n`);
    stream.send('event: mail-sent\ndata: "end"\n\n');
    await vi.waitFor(() => expect(seen.filter(([, payload]) => payload === 'end')).toHaveLength(2));
    off();
    expect(seen.map(([, payload]) => payload).sort()).toEqual(['all', 'all', 'composer', 'end', 'end', 'main', 'this page']);
    expect(instance_of(opened!)).toBe(composer.instance);

    // The composer's page goes without a word: the main window tells the host.
    locks.die(`ovmail.window.t${token}.${instance_of(opened!)}`);
    await vi.waitFor(() =>
      expect(host.sent('/window/closed')).toEqual([`/window/closed?window=compose-17&instance=${instance_of(opened!)}`]),
    );
    expect(host.streams).toHaveLength(1);
  });

  it.each<[string, boolean]>([
    ['goes for good ends the stream it reads and takes none after', false],
    ['goes into the back-forward cache keeps the stream it reads', true],
  ])('a page that %s', async (_name, persisted) => {
    const holder = new SharedStream(`t${token}`, 'main');
    const own = (url: string) => instance_of(url) === holder.instance;
    await vi.waitFor(() => expect(host.streams.filter((stream) => own(stream.url))).toHaveLength(1));
    await holder.ready;
    const [, init] = host.fetch.mock.calls.find(([input]) => String(input).startsWith('/events') && own(String(input)))!;
    const reading = init!.signal!;
    expect(reading.aborted).toBe(false);

    window.dispatchEvent(Object.assign(new Event('pagehide'), { persisted }));
    expect(host.sent('/window/closed').filter(own)).toEqual([`/window/closed?window=main&instance=${holder.instance}`]);
    expect(reading.aborted).toBe(!persisted);
    if (persisted) return;
    // Its read ends as an aborted fetch's does; the page then lets the lock go instead of
    // reading again, so that no later stream names its window.
    host.streams.find((stream) => own(stream.url))!.end();
    let released = false;
    void locks.request(`ovmail.events.t${token}`, () => {
      released = true;
      return new Promise<never>(() => {});
    });
    await vi.waitFor(() => expect(released).toBe(true));
    expect(host.streams.filter((stream) => own(stream.url))).toHaveLength(1);
  });

  it('is taken over by another window when the one reading it goes', async () => {
    const seen: unknown[] = [];
    const off = add_listener('calendar-changed', (payload) => seen.push(payload));
    new SharedStream(`t${token}`, 'main');
    new SharedStream(`t${token}`, 'calendar');
    await vi.waitFor(() => expect(host.sent('/window/open')).toHaveLength(1));
    host.streams[0]!.end();
    locks.die(`ovmail.events.t${token}`);
    await vi.waitFor(() => expect(host.streams).toHaveLength(2));
    const next = host.streams[1]!;
    expect(next.url).toContain('window=calendar&');
    next.send('event: calendar-changed\nwindow: calendar\ndata: 1\n\n');
    await vi.waitFor(() => expect(seen).toEqual([1]));
    off();
  });

  it('is read again by every window when the page reading it is killed', async () => {
    let restored = 0;
    const off_restored = on_stream_restored(() => restored++);
    const seen: unknown[] = [];
    const off = add_listener('mail-changed', (payload) => seen.push(payload));
    const holder = new SharedStream(`t${token}`, 'main');
    new SharedStream(`t${token}`, 'calendar');
    new SharedStream(`t${token}`, 'settings');
    await vi.waitFor(() => expect(host.sent('/window/open')).toHaveLength(2));
    const first = host.streams[0]!;
    first.send('event: mail-changed\ndata: 0\n\n');
    await vi.waitFor(() => expect(seen).toEqual([0, 0, 0]));

    // Killed: its page says nothing more and its locks go, while its stream is never seen to end.
    (holder as unknown as { channel: BroadcastChannel }).channel.close();
    locks.die(`ovmail.events.t${token}`);
    await vi.waitFor(() => expect(host.streams).toHaveLength(2));
    const next = host.streams[1]!;
    await vi.waitFor(() => expect(host.sent('/window/open').filter((url) => url.endsWith(`=${next.name}`))).toHaveLength(1));
    // Both windows left read again what they show, once each.
    await vi.waitFor(() => expect(restored).toBe(2));
    next.send('event: mail-changed\ndata: 1\n\nevent: mail-changed\nwindow: settings\ndata: 2\n\n');
    await vi.waitFor(() => expect(seen).toEqual([0, 0, 0, 1, 1, 2]));
    expect(restored).toBe(2);
    off();
    off_restored();
  });
});
