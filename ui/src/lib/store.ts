// A small store per window: one state, changed only by its reducer, read by components
// through a selector so that each re-renders only when its part changes.
import { useLayoutEffect, useState } from 'preact/hooks';

export interface Store<S, A> {
  get(): S;
  dispatch(action: A): void;
  subscribe(listener: () => void): () => void;
}

export function create_store<S, A>(reducer: (state: S, action: A) => S, initial: S): Store<S, A> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    dispatch(action) {
      const next = reducer(state, action);
      if (Object.is(next, state)) return;
      state = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      const entry = () => listener();
      listeners.add(entry);
      return () => {
        listeners.delete(entry);
      };
    },
  };
}

/**
 * The part of the store's state that `select` picks, kept current while mounted. It listens
 * from before the first paint, so that a change made while mounting shows in the first frame.
 */
export function useStore<S, A, T>(store: Store<S, A>, select: (state: S) => T): T {
  const [picked, set_picked] = useState(() => select(store.get()));
  useLayoutEffect(() => {
    const update = () => set_picked(() => select(store.get()));
    update();
    return store.subscribe(update);
    // The selector is read anew on each change; a view passes a stable one.
  }, [store]);
  return picked;
}
