// The page's side of events: listeners by name, fed by whichever transport carries the
// back-end's events, and told when a lost event stream comes back.

export type EventHandler = (payload: unknown) => void;

/** Reads an event's JSON payload; an absent or unreadable one is null. */
export function parse_payload(text: string | undefined | null): unknown {
  if (text === undefined || text === null || text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const listeners = new Map<string, Set<EventHandler>>();
const restored = new Set<() => void>();

function run_guarded(handler: () => void): void {
  try {
    handler();
  } catch (error) {
    // One view's failing handler must not keep the event from the others.
    console.error(error);
  }
}

/** Hands an event, its payload still JSON text, to every listener of its name. */
export function dispatch(name: string, payload_text: string | undefined | null): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  const payload = parse_payload(payload_text);
  for (const handler of [...handlers]) run_guarded(() => handler(payload));
}

export function add_listener(name: string, handler: EventHandler): () => void {
  let handlers = listeners.get(name);
  if (!handlers) {
    handlers = new Set();
    listeners.set(name, handlers);
  }
  // Each call registers anew, so that one unlisten never removes another's.
  const entry: EventHandler = (payload) => handler(payload);
  handlers.add(entry);
  return () => {
    handlers.delete(entry);
  };
}

/**
 * Calls `handler` each time the event stream comes back after it was lost: events sent in
 * between never arrived, so what a view shows must be read again.
 */
export function on_stream_restored(handler: () => void): () => void {
  const entry = () => handler();
  restored.add(entry);
  return () => {
    restored.delete(entry);
  };
}

export function stream_restored(): void {
  for (const handler of [...restored]) run_guarded(handler);
}
