// The update check of the main window: 15 s after it starts and then every 6 hours (both counted
// from the start), and the installation the banner asks for.
import { useEffect, useMemo } from 'preact/hooks';
import { updateApi } from '../../lib/api';
import { error_text } from '../../lib/bridge';
import type { MainWindowBase } from './use_window';

export const FIRST_CHECK_MS = 15000;
export const CHECK_EVERY_MS = 21600000;
export const DOWNLOADING = 'Téléchargement…';

export interface UpdateOps {
  install: () => void;
  later: () => void;
}

export function useUpdateCheck(base: MainWindowBase): UpdateOps {
  const { store } = base;
  useEffect(() => {
    let alive = true;
    // A failed check changes nothing: the banner keeps what it shows.
    const check = () =>
      void updateApi.check().then(
        (info) => alive && store.dispatch({ type: 'update', update: { info } }),
        () => undefined,
      );
    const first = setTimeout(check, FIRST_CHECK_MS);
    const every = setInterval(check, CHECK_EVERY_MS);
    return () => {
      alive = false;
      clearTimeout(first);
      clearInterval(every);
    };
  }, []);
  return useMemo(
    () => ({
      install: () => {
        if (store.get().update.status === DOWNLOADING) return;
        store.dispatch({ type: 'update', update: { status: DOWNLOADING } });
        // On success the installer runs and the program ends: nothing more to do here.
        updateApi.install().then(
          () => undefined,
          (error: unknown) => store.dispatch({ type: 'update', update: { status: error_text(error) } }),
        );
      },
      later: () => {
        const info = store.get().update.info;
        if (info) store.dispatch({ type: 'update', update: { dismissed: info.version } });
      },
    }),
    [],
  );
}
