// Data hooks for the recurring ways a view shows back-end data: the cached copy at once, then
// the live answer; answers that arrive after the user moved on are dropped; events and the
// event stream's return read the data again.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { EventName, Events } from './contract';
import { useEvent, useStreamRestored } from './events';
import { error_text } from './transport/transport';

/** How to read one thing: the cached copy (null when there is none), and the live answer. */
export interface LoadSteps<T> {
  cached?: () => Promise<T | null>;
  live: () => Promise<T>;
}

export interface LoadSink<T> {
  cached(value: T): void;
  live(value: T): void;
  failed(error: string): void;
}

/**
 * Runs the loads of one place of a view, keeping only the latest: an answer of a load that a
 * newer one replaced, or that was stopped, is dropped. The cached copy counts only until the
 * live answer came; a cached copy that cannot be read is ignored.
 */
export class LatestOnly {
  private generation = 0;

  start<T>(steps: LoadSteps<T>, sink: LoadSink<T>): void {
    const generation = ++this.generation;
    const current = () => generation === this.generation;
    let live_came = false;
    steps.cached?.().then(
      (value) => {
        if (current() && !live_came && value !== null) sink.cached(value);
      },
      () => undefined,
    );
    steps.live().then(
      (value) => {
        live_came = true;
        if (current()) sink.live(value);
      },
      (error: unknown) => {
        live_came = true;
        if (current()) sink.failed(error_text(error));
      },
    );
  }

  stop(): void {
    this.generation++;
  }
}

export interface Loaded<T> {
  /** What is shown: the live answer, else the cached copy, else null. */
  data: T | null;
  /** True from a load's start until its live answer or failure. */
  loading: boolean;
  /** The text of the last live failure; the data shown before it stays. */
  error: string | null;
  /** Reads the live answer again, keeping what is shown meanwhile. */
  reload: () => void;
}

interface State<T> {
  key: string | null;
  data: T | null;
  loading: boolean;
  error: string | null;
}

/**
 * Shows the data of `key` (null: nothing to show): the cached copy at once, then the live
 * answer. A new key starts afresh and drops the answers of the old one; so does leaving the
 * view. A failure keeps what was shown and gives its text. When the event stream comes back
 * after a loss, the live answer is read again.
 */
export function useCachedThenLive<T>(key: string | null, steps: (key: string) => LoadSteps<T>): Loaded<T> {
  const [state, set_state] = useState<State<T>>({ key: null, data: null, loading: false, error: null });
  const loads = useRef(new LatestOnly());
  const latest_steps = useRef(steps);
  latest_steps.current = steps;

  const run = useCallback((of: string, fresh: boolean) => {
    const chosen = latest_steps.current(of);
    if (fresh) set_state({ key: of, data: null, loading: true, error: null });
    else set_state((before) => ({ ...before, loading: true }));
    loads.current.start(fresh ? chosen : { live: chosen.live }, {
      cached: (data) => set_state((before) => ({ ...before, data })),
      live: (data) => set_state((before) => ({ ...before, data, loading: false, error: null })),
      failed: (error) => set_state((before) => ({ ...before, loading: false, error })),
    });
  }, []);

  useEffect(() => {
    if (key === null) set_state({ key: null, data: null, loading: false, error: null });
    else run(key, true);
    return () => loads.current.stop();
  }, [key, run]);

  const reload = useCallback(() => {
    if (key !== null) run(key, false);
  }, [key, run]);
  useStreamRestored(reload);

  // Until the effect of a new key has run, show nothing of the old one.
  const shown = state.key === key ? state : { data: null, loading: key !== null, error: null };
  return { data: shown.data, loading: shown.loading, error: shown.error, reload };
}

/** Runs `reload` on each `name` event whose payload `concerns` the view (every one without). */
export function useReloadOn<N extends EventName>(
  name: N,
  reload: () => void,
  concerns?: (payload: Events[N]) => boolean,
): void {
  useEvent(name, (payload) => {
    if (!concerns || concerns(payload)) reload();
  });
}
