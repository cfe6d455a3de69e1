// Back-end events for views: a listener lives exactly as long as its view.
import { useEffect, useRef } from 'preact/hooks';
import { listen_event, type EventHandler } from './bridge';

export { listen_event, emit_event } from './bridge';

/**
 * Listens to `name` while the calling component is mounted. The latest handler
 * is always called, so a view need not re-subscribe when its state changes.
 */
export function useEvent(name: string, handler: EventHandler): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => listen_event(name, (payload) => latest.current(payload)), [name]);
}
