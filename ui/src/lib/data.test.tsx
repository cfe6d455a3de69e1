import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { install_fake_desktop, remove_fake_desktop } from '../test/fake_desktop';
import { useCachedThenLive, useReloadOn, type Loaded } from './data';
import { stream_restored } from './event_bus';

interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

type List = string[];
interface Call {
  cached: Deferred<List | null>;
  live: Deferred<List>;
}

// One view over a list per key; every read of the back-end waits for the test to answer it.
function harness() {
  const calls = new Map<string, Call[]>();
  let shown: Loaded<List> | null = null;
  function View({ view }: { view: string | null }) {
    shown = useCachedThenLive<List>(view, (key) => {
      const call = { cached: deferred<List | null>(), live: deferred<List>() };
      calls.set(key, [...(calls.get(key) ?? []), call]);
      return { cached: () => call.cached.promise, live: () => call.live.promise };
    });
    useReloadOn('mail-changed', () => shown!.reload(), (changed) => changed.folder === view);
    return null;
  }
  const host = document.createElement('div');
  const show = (view: string | null) => act(() => render(<View view={view} />, host));
  const call = (key: string, index = 0) => calls.get(key)![index]!;
  const snapshot = () => ({ data: shown!.data, loading: shown!.loading, error: shown!.error });
  return { show, call, snapshot, calls, leave: () => act(() => render(null, host)), reload: () => act(() => shown!.reload()) };
}

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

type Step = (h: ReturnType<typeof harness>) => void;
const cached = (key: string, value: List | null, index = 0): Step => (h) => h.call(key, index).cached.resolve(value);
const cached_fails = (key: string): Step => (h) => h.call(key).cached.reject('Cache illisible');
const live = (key: string, value: List, index = 0): Step => (h) => h.call(key, index).live.resolve(value);
const live_fails = (key: string, error: string, index = 0): Step => (h) => h.call(key, index).live.reject(error);

interface Shown {
  data: List | null;
  loading: boolean;
  error: string | null;
}
const showing = (data: List | null, loading = false, error: string | null = null): Shown => ({ data, loading, error });

async function play(steps: Step[], start = 'INBOX') {
  const h = harness();
  h.show(start);
  const seen: Shown[] = [h.snapshot()];
  for (const step of steps) {
    step(h);
    await settle();
    seen.push(h.snapshot());
  }
  return { h, seen };
}

afterEach(remove_fake_desktop);

describe('useCachedThenLive: cached, then live', () => {
  it.each<[string, Step[], Shown[]]>([
    [
      'the cached copy at once, then the live answer',
      [cached('INBOX', ['old']), live('INBOX', ['new'])],
      [showing(null, true), showing(['old'], true), showing(['new'])],
    ],
    [
      'a live answer before the cached copy: the late copy is ignored',
      [live('INBOX', ['new']), cached('INBOX', ['old'])],
      [showing(null, true), showing(['new']), showing(['new'])],
    ],
    [
      'no cached copy: nothing until the live answer',
      [cached('INBOX', null), live('INBOX', [])],
      [showing(null, true), showing(null, true), showing([])],
    ],
    [
      'an unreadable cached copy is ignored',
      [cached_fails('INBOX'), live('INBOX', ['new'])],
      [showing(null, true), showing(null, true), showing(['new'])],
    ],
  ])('%s', async (_name, steps, expected) => {
    install_fake_desktop();
    expect((await play(steps)).seen).toEqual(expected);
  });
});

describe('useCachedThenLive: an answer for a view the user left is dropped', () => {
  const to = (view: string | null): Step => (h) => h.show(view);
  it.each<[string, Step[], Shown]>([
    ['the live answer of the folder left', [to('Sent'), live('Sent', ['sent']), live('INBOX', ['inbox'])], showing(['sent'])],
    ['its cached copy', [to('Sent'), cached('INBOX', ['inbox'])], showing(null, true)],
    ['its failure', [to('Sent'), live_fails('INBOX', 'Compte inconnu')], showing(null, true)],
    ['an answer after the view shows nothing', [to(null), live('INBOX', ['inbox'])], showing(null)],
    [
      'the first of two reads of the same folder, answering last',
      [(h) => h.reload(), live('INBOX', ['second'], 1), live('INBOX', ['first'], 0)],
      showing(['second']),
    ],
  ])('%s', async (_name, steps, expected) => {
    install_fake_desktop();
    expect((await play(steps)).seen.at(-1)).toEqual(expected);
  });
});

describe('useCachedThenLive: a failure keeps what is shown', () => {
  it.each<[string, Step[], Shown]>([
    [
      'the cached list stays when the live read fails',
      [cached('INBOX', ['old']), live_fails('INBOX', 'INBOX : le serveur imap.test ne répond pas')],
      showing(['old'], false, 'INBOX : le serveur imap.test ne répond pas'),
    ],
    ['no cached list: the error alone', [live_fails('INBOX', 'Compte inconnu')], showing(null, false, 'Compte inconnu')],
    [
      'a failed reload keeps the live list',
      [live('INBOX', ['new']), (h) => h.reload(), live_fails('INBOX', 'connection lost', 1)],
      showing(['new'], false, 'connection lost'),
    ],
    [
      'the next success clears the error',
      [live_fails('INBOX', 'connection lost'), (h) => h.reload(), live('INBOX', ['new'], 1)],
      showing(['new']),
    ],
  ])('%s', async (_name, steps, expected) => {
    install_fake_desktop();
    expect((await play(steps)).seen.at(-1)).toEqual(expected);
  });
});

describe('reading again', () => {
  it('on an event that concerns the view, keeping the list meanwhile', async () => {
    install_fake_desktop();
    const { h } = await play([live('INBOX', ['a'])]);
    window.__ovmailEvent!('mail-changed', '{"account":"x","folder":"Sent","newMessages":0}');
    expect(h.calls.get('INBOX')).toHaveLength(1);
    window.__ovmailEvent!('mail-changed', '{"account":"x","folder":"INBOX","newMessages":1}');
    await settle();
    expect(h.calls.get('INBOX')).toHaveLength(2);
    expect(h.snapshot()).toEqual(showing(['a'], true));
    live('INBOX', ['a', 'b'], 1)(h);
    await settle();
    expect(h.snapshot()).toEqual(showing(['a', 'b']));
  });

  it('when the event stream comes back, since events may have been lost', async () => {
    install_fake_desktop();
    const { h } = await play([live('INBOX', ['a'])]);
    act(() => stream_restored());
    expect(h.calls.get('INBOX')).toHaveLength(2);
    live('INBOX', ['a', 'b'], 1)(h);
    await settle();
    expect(h.snapshot()).toEqual(showing(['a', 'b']));
  });
});
