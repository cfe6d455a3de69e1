// The reader: the message of the row opened, from the window's own copy when it has one, else
// asked; the answer of a message the user already left is kept but not shown.
import { useMemo, useRef } from 'preact/hooks';
import { mailApi } from '../../lib/api';
import { LatestOnly } from '../../lib/data';
import { item_key, type ListItem } from './list_logic';
import { MessageCache } from './message_cache';
import { NO_READER } from './store';
import type { MainWindowBase } from './use_window';

export interface ReaderOps {
  /** Shows the item in the reader, alone in the selection; `on_shown` follows once it shows. */
  open_in_reader: (item: ListItem) => void;
  close_reader: () => void;
}

export function useReader(base: MainWindowBase, on_shown: (item: ListItem) => void): ReaderOps {
  const { store } = base;
  const latest = useRef(on_shown);
  latest.current = on_shown;
  return useMemo<ReaderOps>(() => {
    const messages = new MessageCache();
    const loads = new LatestOnly();
    return {
      open_in_reader: (item) => {
        const key = item_key(item);
        store.dispatch({ type: 'select', keys: [key], anchor: key });
        const known = messages.get(key);
        if (known) {
          loads.stop();
          store.dispatch({ type: 'reader', reader: { item, key, view: known, loading: false, error: null } });
          latest.current(item);
          return;
        }
        store.dispatch({ type: 'reader', reader: { ...store.get().reader, item, key, loading: true, error: null } });
        loads.start(
          {
            live: () =>
              mailApi.message(item.acc, item.fld, item.uid).then((message) => {
                messages.set(key, message);
                return message;
              }),
          },
          {
            cached: () => undefined,
            live: (view) => {
              if (store.get().reader.key !== key) return;
              store.dispatch({ type: 'reader-of', key, reader: { view, loading: false } });
              latest.current(item);
            },
            failed: (error) => store.dispatch({ type: 'reader-of', key, reader: { loading: false, error } }),
          },
        );
      },
      close_reader: () => {
        loads.stop();
        store.dispatch({ type: 'reader', reader: NO_READER });
      },
    };
  }, []);
}
