// Events for views, typed by the contract: a listener lives exactly as long as its view.
import { useEffect, useRef } from 'preact/hooks';
import { emit_event, listen_event, on_stream_restored } from './bridge';
import type { EventName, Events, PageEventName } from './contract';

export type Listener<N extends EventName> = (payload: Events[N]) => void;

/** Listens to `name`; the answer stops listening. */
export function listen<N extends EventName>(name: N, handler: Listener<N>): () => void {
  return listen_event(name, (payload) => handler(payload as Events[N]));
}

/** Sends an event of the page to every window. */
export function emit<N extends PageEventName>(name: N, payload: Events[N]): Promise<void> {
  return emit_event(name, payload);
}

/**
 * Listens to `name` while the calling component is mounted. The latest handler
 * is always called, so a view need not re-subscribe when its state changes.
 */
export function useEvent<N extends EventName>(name: N, handler: Listener<N>): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => listen(name, (payload) => latest.current(payload)), [name]);
}

/** Calls `handler` while mounted each time the event stream comes back after a loss. */
export function useStreamRestored(handler: () => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => on_stream_restored(() => latest.current()), []);
}
