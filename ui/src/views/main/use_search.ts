// The search field: typing filters the rows shown; Enter asks the server. Only the latest search
// counts: an older one that answers later neither replaces its results nor stops its spinner.
import { useEffect, useMemo } from 'preact/hooks';
import { mailApi } from '../../lib/api';
import { LatestOnly } from '../../lib/data';
import { UNIFIED_INBOX, view_key } from '../../lib/keys';
import { as_items, type ListItem } from './list_logic';
import type { MainView } from './store';
import type { MainWindowBase } from './use_window';

export interface SearchOps {
  /** The text of the field changed. */
  type_filter: (text: string) => void;
  /** Asks the server for the filter text, in the view's folder or everywhere. */
  run_search: (everywhere: boolean) => void;
  /** Empties the field and drops the results. */
  clear_search: () => void;
}

export function useSearch(base: MainWindowBase, view: MainView | null): SearchOps {
  const { store, show_toast } = base;
  const searches = useMemo(() => new LatestOnly(), []);
  // A new view drops the results and forgets the searches still running.
  useEffect(() => () => searches.stop(), [view?.account, view?.folder]);

  return useMemo<SearchOps>(() => {
    const drop = () => {
      searches.stop();
      store.dispatch({ type: 'searching', on: false });
      store.dispatch({ type: 'search', result: null });
    };
    return {
      type_filter: (text) => {
        store.dispatch({ type: 'filter', text });
        if (text === '') drop();
      },
      run_search: (everywhere) => {
        const { view: target, filter } = store.get();
        const text = filter.trim();
        if (!target || text === '') {
          drop();
          return;
        }
        const key = view_key(target.account, target.folder);
        const still_same = () => {
          const now = store.get().view;
          return now !== null && view_key(now.account, now.folder) === key;
        };
        const all = everywhere || target.account === UNIFIED_INBOX;
        store.dispatch({ type: 'searching', on: true });
        searches.start<ListItem[]>(
          {
            live: () =>
              all
                ? mailApi.searchAll(text).then((hits) => hits.map((hit) => ({ ...hit, acc: hit.account, fld: hit.folder })))
                : mailApi.search(target.account, target.folder, text).then((hits) => as_items(target.account, target.folder, hits)),
          },
          {
            cached: () => undefined,
            live: (items) => {
              if (!still_same()) return;
              store.dispatch({ type: 'search', result: { items, everywhere: all } });
              store.dispatch({ type: 'searching', on: false });
            },
            failed: (error) => {
              show_toast(error);
              if (still_same()) store.dispatch({ type: 'searching', on: false });
            },
          },
        );
      },
      clear_search: () => {
        store.dispatch({ type: 'filter', text: '' });
        drop();
      },
    };
  }, []);
}
