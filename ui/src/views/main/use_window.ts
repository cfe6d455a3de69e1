// What every hook of the main window shares: its store, the moment its first frame is painted,
// and the toast; the version shown in the sidebar, asked once that frame is painted.
import { useEffect, useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { framework } from '../../lib/bridge';
import { after_paint } from '../../lib/frames';
import { create_main_store, type MainState, type MainStore } from './store';

const TOAST_MS = 4000;

export interface MainWindowBase {
  store: MainStore;
  /** Resolves once the first frame is painted: work that frame does not show waits for it. */
  painted: Promise<void>;
  /** Shows a text in the toast; 4 s later it goes unless another text replaced it. */
  show_toast: (text: string) => void;
}

export function useMainWindow(start: MainState): MainWindowBase {
  const store = useMemo(() => create_main_store(start), []);
  const [first_paint] = useState(() => {
    let cancel = () => {};
    const painted = new Promise<void>((resolve) => (cancel = after_paint(resolve)));
    return { painted, cancel };
  });
  useLayoutEffect(() => first_paint.cancel, []);
  useEffect(() => {
    void first_paint.painted.then(() =>
      framework.app_version().then(
        (version) => store.dispatch({ type: 'version', version }),
        () => undefined,
      ),
    );
  }, []);
  return useMemo(
    () => ({
      store,
      painted: first_paint.painted,
      show_toast: (text: string) => {
        store.dispatch({ type: 'toast', text });
        setTimeout(() => {
          if (store.get().toast === text) store.dispatch({ type: 'toast', text: null });
        }, TOAST_MS);
      },
    }),
    [],
  );
}
