import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_desktop, remove_fake_desktop, type Answer } from '../test/fake_desktop';

async function fresh_bridge() {
  vi.resetModules();
  return import('./bridge');
}

afterEach(() => {
  remove_fake_desktop();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('desktop bridge', () => {
  it.each<[string, Answer, { value: unknown } | { error: string }]>([
    ['a result', { value: [{ id: 'a' }] }, { value: [{ id: 'a' }] }],
    ['null', { value: null }, { value: null }],
    ['an error text', { error: 'Compte inconnu' }, { error: 'Compte inconnu' }],
    ['a reply that is not JSON', { raw: '{ok' }, { error: 'Réponse illisible du programme' }],
    ['a reply that is not text', { raw: 42 }, { error: 'Réponse illisible du programme' }],
    ['an envelope without ok', { raw: '{"value":1}' }, { error: 'Réponse illisible du programme' }],
  ])('answers %s', async (_name, answer, expected) => {
    const posted = install_fake_desktop(() => answer);
    const { invoke_command } = await fresh_bridge();
    const call = invoke_command('folders', { account: 'a' });
    if ('value' in expected) await expect(call).resolves.toEqual(expected.value);
    else await expect(call).rejects.toBe(expected.error);
    expect(posted).toEqual([{ command: 'folders', args: '{"account":"a"}' }]);
  });

  it('turns a failing host call into its text', async () => {
    window.webkit = {
      messageHandlers: { ovmail: { postMessage: () => Promise.reject(new Error('handler gone')) } },
    };
    const { invoke_command } = await fresh_bridge();
    await expect(invoke_command('accounts')).rejects.toBe('handler gone');
  });

  it('delivers host events to every listener until each unlistens', async () => {
    install_fake_desktop();
    const { listen_event } = await fresh_bridge();
    const seen: [string, unknown][] = [];
    const record = (payload: unknown) => seen.push(['record', payload]);
    const first = listen_event('mail-changed', record);
    listen_event('mail-changed', record);
    listen_event('mail-changed', () => {
      throw new Error('a broken view');
    });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    window.__ovmailEvent!('mail-changed', '{"account":"a","folder":"INBOX","newMessages":2}');
    first();
    window.__ovmailEvent!('mail-changed', 'null');
    window.__ovmailEvent!('calendar-changed', 'null');
    expect(seen).toEqual([
      ['record', { account: 'a', folder: 'INBOX', newMessages: 2 }],
      ['record', { account: 'a', folder: 'INBOX', newMessages: 2 }],
      ['record', null],
    ]);
  });

  it('sends page events and window operations as the host reads them', async () => {
    const posted = install_fake_desktop((body) => ({ value: body.window === 'focus' ? true : null }));
    const { emit_event, framework } = await fresh_bridge();
    await emit_event('mail-changed', { account: 'a', folder: 'INBOX', newMessages: 0 });
    expect(await framework.focus_window('calendar')).toBe(true);
    await framework.set_title('Message');
    expect(posted).toEqual([
      { emit: 'mail-changed', payload: '{"account":"a","folder":"INBOX","newMessages":0}' },
      { window: 'focus', label: 'calendar' },
      { window: 'set_title', title: 'Message' },
    ]);
  });
});

// EventSource of the loopback host, recording what the page subscribes to.
class FakeEventSource {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  static opened: FakeEventSource[] = [];
  static connects = true;
  readyState = FakeEventSource.CONNECTING;
  readonly names: string[] = [];
  private readonly handlers = new Map<string, (event: MessageEvent) => void>();
  constructor(readonly url: string) {
    FakeEventSource.opened.push(this);
    // Connects once its listeners are in place, as a browser's does.
    if (FakeEventSource.connects) queueMicrotask(() => this.change(FakeEventSource.OPEN));
  }
  addEventListener(name: string, handler: (event: MessageEvent) => void) {
    this.names.push(name);
    this.handlers.set(name, handler);
  }
  deliver(name: string, data: string) {
    this.handlers.get(name)?.({ data } as MessageEvent);
  }
  /** The stream's own state changes: "open", or "error" leaving it reconnecting or closed. */
  change(state: number) {
    this.readyState = state;
    this.handlers.get(state === FakeEventSource.OPEN ? 'open' : 'error')?.({} as MessageEvent);
  }
}

// The web transport is made on the first call: wait until it opened its stream.
async function stream_opened() {
  await vi.waitFor(() => expect(FakeEventSource.opened.length).toBeGreaterThan(0), { timeout: 10000 });
  return FakeEventSource.opened[0]!;
}

describe('loopback web host', () => {
  let fetch_mock: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    sessionStorage.clear();
    FakeEventSource.opened = [];
    FakeEventSource.connects = true;
    vi.stubGlobal('EventSource', FakeEventSource);
    fetch_mock = vi.fn();
    vi.stubGlobal('fetch', fetch_mock);
    history.replaceState(null, '', '/?token=t0k&window=compose-17');
  });

  it.each<[string, number, string, { value: unknown } | { error: string }]>([
    ['a result', 200, '[]', { value: [] }],
    ['null', 200, 'null', { value: null }],
    ['a command error', 400, '"Compte inconnu"', { error: 'Compte inconnu' }],
    ['an unknown command', 404, '"Command nosuch not found"', { error: 'Command nosuch not found' }],
    ['a refusal', 403, '"Forbidden"', { error: 'Forbidden' }],
    ['a status without a JSON text', 502, '<html>', { error: '502 Bad Gateway' }],
  ])('answers %s', async (_name, status, body, expected) => {
    fetch_mock.mockResolvedValue(new Response(body, { status, statusText: status === 502 ? 'Bad Gateway' : '' }));
    const { invoke_command } = await fresh_bridge();
    const call = invoke_command('folders', { account: 'a' });
    if ('value' in expected) await expect(call).resolves.toEqual(expected.value);
    else await expect(call).rejects.toBe(expected.error);
    const [url, init] = fetch_mock.mock.calls[0]!;
    expect(url).toBe('/ipc/folders?window=compose-17');
    expect(init.headers['X-Ovmail-Token']).toBe('t0k');
    expect(init.body).toBe('{"account":"a"}');
  });

  it('holds a command answered by an event until the stream connected, and reads not at all', async () => {
    FakeEventSource.connects = false;
    fetch_mock.mockImplementation(async () => new Response('null'));
    const { invoke_command } = await fresh_bridge();
    const call = invoke_command('open_settings', { tab: 'accounts' });
    const source = await stream_opened();
    await expect(invoke_command('accounts')).resolves.toBeNull();
    expect(fetch_mock.mock.calls.map(([url]) => url)).toEqual(['/ipc/accounts?window=compose-17']);
    source.change(FakeEventSource.OPEN);
    await expect(call).resolves.toBeNull();
    expect(fetch_mock).toHaveBeenCalledTimes(2);
  });

  it('turns a lost connection into its text', async () => {
    fetch_mock.mockRejectedValue(new TypeError('Failed to fetch'));
    const { invoke_command } = await fresh_bridge();
    await expect(invoke_command('accounts')).rejects.toBe('Failed to fetch');
  });

  it('keeps the token for the window after its address lost it', async () => {
    fetch_mock.mockImplementation(async () => new Response('[]'));
    await (await fresh_bridge()).invoke_command('accounts');
    history.replaceState(null, '', '/?calendar=1');
    await (await fresh_bridge()).invoke_command('accounts');
    expect(fetch_mock.mock.calls[1]![1].headers['X-Ovmail-Token']).toBe('t0k');
    expect(fetch_mock.mock.calls[1]![0]).toBe('/ipc/accounts?window=main');
  });

  it('subscribes once per event name and delivers the JSON payloads', async () => {
    const { listen_event } = await fresh_bridge();
    const seen: unknown[] = [];
    listen_event('settings-changed', (payload) => seen.push(payload));
    listen_event('settings-changed', (payload) => seen.push(payload));
    const source = await stream_opened();
    expect(FakeEventSource.opened).toHaveLength(1);
    expect(source.url).toBe('/events?token=t0k&window=compose-17');
    expect(source.names.filter((name) => name === 'settings-changed')).toHaveLength(1);
    source.deliver('settings-changed', '"prefs"');
    expect(seen).toEqual(['prefs', 'prefs']);
  });

  it('opens windows with the token and their label, and the back-end\'s windows too', async () => {
    const opened: [string, string][] = [];
    vi.spyOn(window, 'open').mockImplementation((url, name) => {
      opened.push([String(url), String(name)]);
      return { closed: false, focus: () => {} } as Window;
    });
    const { framework, listen_event } = await fresh_bridge();
    listen_event('settings-changed', () => {});
    await stream_opened();
    await framework.create_window({
      label: 'print-5',
      url: 'index.html?print=1&folder=A+B',
      title: 'Imprimer',
      width: 860,
      height: 900,
      minWidth: 600,
      minHeight: 500,
      fileDrop: false,
    });
    expect(await framework.window_exists('print-5')).toBe(true);
    FakeEventSource.opened[0]!.deliver(
      'open-window',
      '{"label":"settings","url":"index.html?settings=1&tab=accounts","title":"Réglages","width":940,"height":700,"minWidth":760,"minHeight":520}',
    );
    expect(opened).toEqual([
      ['/index.html?print=1&folder=A+B&window=print-5&token=t0k', 'print-5'],
      ['/index.html?settings=1&tab=accounts&window=settings&token=t0k', 'settings'],
    ]);
  });

  it('emits page events to the host', async () => {
    fetch_mock.mockResolvedValue(new Response('null'));
    const { emit_event } = await fresh_bridge();
    await emit_event('mail-changed', { account: 'a', folder: 'INBOX', newMessages: 0 });
    const [url, init] = fetch_mock.mock.calls[0]!;
    expect(url).toBe('/emit/mail-changed');
    expect(init.body).toBe('{"account":"a","folder":"INBOX","newMessages":0}');
  });

  describe('event stream across a reconnect', () => {
    afterEach(() => vi.useRealTimers());

    it('announces the stream\'s return after a drop that the browser reconnects, not its first opening', async () => {
      const { listen_event, on_stream_restored } = await fresh_bridge();
      let restored = 0;
      on_stream_restored(() => restored++);
      listen_event('mail-changed', () => {});
      const source = await stream_opened();
      source.change(FakeEventSource.OPEN);
      expect(restored).toBe(0);
      source.change(FakeEventSource.CONNECTING);
      source.change(FakeEventSource.OPEN);
      expect(restored).toBe(1);
      expect(FakeEventSource.opened).toHaveLength(1);
    });

    it('opens a new stream with every subscription when the browser gave up, later each time', async () => {
      const { listen_event, on_stream_restored } = await fresh_bridge();
      let restored = 0;
      on_stream_restored(() => restored++);
      const seen: unknown[] = [];
      listen_event('mail-sent', (payload) => seen.push(payload));
      const first = await stream_opened();
      await vi.waitFor(() => expect(first.names).toContain('mail-sent'), { timeout: 10000 });
      vi.useFakeTimers();
      first.change(FakeEventSource.CLOSED);
      vi.advanceTimersByTime(999);
      expect(FakeEventSource.opened).toHaveLength(1);
      vi.advanceTimersByTime(1);
      expect(FakeEventSource.opened).toHaveLength(2);
      FakeEventSource.opened[1]!.change(FakeEventSource.CLOSED);
      vi.advanceTimersByTime(1999);
      expect(FakeEventSource.opened).toHaveLength(2);
      vi.advanceTimersByTime(1);
      const again = FakeEventSource.opened[2]!;
      expect(again.names).toEqual(expect.arrayContaining(['open-window', 'mail-sent']));
      again.change(FakeEventSource.OPEN);
      expect(restored).toBe(1);
      again.deliver('mail-sent', '"a"');
      expect(seen).toEqual(['a']);
    });
  });
});
