import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { install_fake_desktop, remove_fake_desktop, type Answer } from '../test/fake_desktop';
import { FakeWebHost } from '../test/fake_webhost';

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

// The loopback web host, one window reading its own stream (no Web Locks here); the windows
// sharing one stream are in transport/web_stream.test.ts.
describe('loopback web host', () => {
  let host: FakeWebHost;
  beforeEach(() => {
    sessionStorage.clear();
    host = new FakeWebHost();
    vi.stubGlobal('fetch', host.fetch);
    vi.stubGlobal('BroadcastChannel', undefined);
    history.replaceState(null, '', '/?token=t0k&window=compose-17');
  });
  const stream_opened = async (count = 1) => {
    await vi.waitFor(() => expect(host.streams.length).toBeGreaterThanOrEqual(count), { timeout: 10000 });
    return host.streams[count - 1]!;
  };
  // The page's instance, as its stream names it to the host.
  const instance_of = (source: { url: string }) => new URL(source.url, location.href).searchParams.get('instance')!;

  it.each<[string, number, string, { value: unknown } | { error: string }]>([
    ['a result', 200, '[]', { value: [] }],
    ['null', 200, 'null', { value: null }],
    ['a command error', 400, '"Compte inconnu"', { error: 'Compte inconnu' }],
    ['an unknown command', 404, '"Command nosuch not found"', { error: 'Command nosuch not found' }],
    ['a refusal', 403, '"Forbidden"', { error: 'Forbidden' }],
    ['a status without a JSON text', 502, '<html>', { error: '502 Bad Gateway' }],
  ])('answers %s', async (_name, status, body, expected) => {
    host.respond = () => new Response(body, { status, statusText: status === 502 ? 'Bad Gateway' : '' });
    const { invoke_command } = await fresh_bridge();
    const call = invoke_command('folders', { account: 'a' });
    if ('value' in expected) await expect(call).resolves.toEqual(expected.value);
    else await expect(call).rejects.toBe(expected.error);
    const [url, init] = host.requests[0]!;
    expect(url).toBe(`/ipc/folders?window=compose-17&instance=${instance_of(await stream_opened())}`);
    expect((init.headers as Record<string, string>)['X-Ovmail-Token']).toBe('t0k');
    expect(init.body).toBe('{"account":"a"}');
  });

  it('holds a command answered by an event until the stream connected, and reads not at all', async () => {
    host.holds_streams = true;
    const { invoke_command } = await fresh_bridge();
    const call = invoke_command('open_settings', { tab: 'accounts' });
    const source = await stream_opened();
    await expect(invoke_command('accounts')).resolves.toBeNull();
    expect(host.sent('/ipc/')).toEqual([`/ipc/accounts?window=compose-17&instance=${instance_of(source)}`]);
    source.open();
    await expect(call).resolves.toBeNull();
    expect(host.sent('/ipc/')).toHaveLength(2);
  });

  it('turns a lost connection into its text', async () => {
    host.respond = () => Promise.reject(new TypeError('Failed to fetch'));
    const { invoke_command } = await fresh_bridge();
    await expect(invoke_command('accounts')).rejects.toBe('Failed to fetch');
  });

  it('keeps the token for the window after its address lost it', async () => {
    host.respond = () => new Response('[]');
    await (await fresh_bridge()).invoke_command('accounts');
    history.replaceState(null, '', '/?calendar=1');
    await (await fresh_bridge()).invoke_command('accounts');
    expect((host.requests[1]![1].headers as Record<string, string>)['X-Ovmail-Token']).toBe('t0k');
    expect(host.requests[1]![0]).toMatch(/^\/ipc\/accounts\?window=main&instance=[0-9a-f]{24}$/);
  });

  it('delivers the JSON payloads of the events for every window and for this one, split anywhere', async () => {
    const { listen_event } = await fresh_bridge();
    const seen: unknown[] = [];
    listen_event('settings-changed', (payload) => seen.push(payload));
    listen_event('settings-changed', (payload) => seen.push(payload));
    const source = await stream_opened();
    expect(host.streams).toHaveLength(1);
    expect(source.url).toMatch(/^\/events\?token=t0k&window=compose-17&instance=[0-9a-f]{24}&stream=[0-9a-f]{24}$/);
    const frames =
      ': connected\n\nevent: settings-changed\ndata: "prefs"\n\n' +
      'event: settings-changed\nwindow: main\ndata: "for main"\n\n' +
      'event: settings-changed\nwindow: compose-17\ndata: "réglé"\n\n';
    source.send(frames.slice(0, 50));
    source.send(frames.slice(50));
    await vi.waitFor(() => expect(seen).toEqual(['prefs', 'prefs', 'réglé', 'réglé']));
  });

  it('opens windows with the token and their label, and the back-end\'s window that it asked for', async () => {
    const opened: [string, string][] = [];
    vi.spyOn(window, 'open').mockImplementation((url, name) => {
      opened.push([String(url), String(name)]);
      return { closed: false, focus: () => {} } as Window;
    });
    const { framework } = await fresh_bridge();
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
    // Asked by another page of the same window: that page opens it, this one does not.
    const source = await stream_opened();
    const open = (instance: string, tab: string) =>
      `event: open-window\nwindow: compose-17\ninstance: ${instance}\ndata: {"label":"settings","url":"index.html?settings=1&tab=${tab}","title":"Réglages","width":940,"height":700,"minWidth":760,"minHeight":520}\n\n`;
    source.send(open('0'.repeat(24), 'rules') + open(instance_of(source), 'accounts'));
    await vi.waitFor(() =>
      expect(opened).toEqual([
        ['/index.html?print=1&folder=A+B&window=print-5&token=t0k', 'print-5'],
        ['/index.html?settings=1&tab=accounts&window=settings&token=t0k', 'settings'],
      ]),
    );
  });

  it('emits page events to the host, and tells it when the window\'s page hides', async () => {
    const { emit_event } = await fresh_bridge();
    await emit_event('mail-changed', { account: 'a', folder: 'INBOX', newMessages: 0 });
    const [url, init] = host.requests[0]!;
    expect(url).toBe('/emit/mail-changed');
    expect(init.body).toBe('{"account":"a","folder":"INBOX","newMessages":0}');
    const instance = new URL((await stream_opened()).url, location.href).searchParams.get('instance');
    window.dispatchEvent(new Event('pagehide'));
    expect(host.requests.at(-1)![0]).toBe(`/window/closed?window=compose-17&instance=${instance}`);
    expect(host.requests.at(-1)![1]).toMatchObject({ method: 'POST', keepalive: true, headers: { 'X-Ovmail-Token': 't0k' } });
  });

  describe('event stream across a reconnect', () => {
    afterEach(() => vi.useRealTimers());

    it('opens a new stream when the stream ends, later each time, and announces its return', async () => {
      const { listen_event, on_stream_restored } = await fresh_bridge();
      let restored = 0;
      on_stream_restored(() => restored++);
      const seen: unknown[] = [];
      listen_event('mail-sent', (payload) => seen.push(payload));
      const first = await stream_opened();
      await vi.waitFor(() => expect(restored).toBe(0));
      vi.useFakeTimers();
      first.end();
      await vi.advanceTimersByTimeAsync(999);
      expect(host.streams).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(host.streams).toHaveLength(2);
      expect(restored).toBe(1);
      // A host that is away: each try waits longer.
      host.holds_streams = true;
      host.streams[1]!.end();
      await vi.advanceTimersByTimeAsync(1000);
      host.streams[2]!.refuse();
      await vi.advanceTimersByTimeAsync(1999);
      expect(host.streams).toHaveLength(3);
      await vi.advanceTimersByTimeAsync(1);
      const again = host.streams[3]!;
      expect(again.name).not.toBe(first.name);
      again.open();
      await vi.waitFor(() => expect(restored).toBe(2));
      again.send('event: mail-sent\ndata: "a"\n\n');
      await vi.waitFor(() => expect(seen).toEqual(['a']));
    });
  });
});
