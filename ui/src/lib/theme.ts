// The theme of this window: the stored preference, and the system's
// appearance when the preference is "system".
import type { EventHandler } from './bridge';

export const DARK_QUERY = '(prefers-color-scheme: dark)';

/** Writes the applied theme, "dark" or "light", into the root element's data-theme. */
export function apply_theme(theme: string, system_dark: boolean, root: HTMLElement = document.documentElement): void {
  const dark = theme === 'dark' || (theme === 'system' && system_dark);
  root.setAttribute('data-theme', dark ? 'dark' : 'light');
}

export interface ThemeDeps {
  load_settings: () => Promise<{ theme?: string | null }>;
  listen: (name: string, handler: EventHandler) => () => void;
  media: MediaQueryList;
  root?: HTMLElement;
}

/**
 * Keeps the window's theme: reads it from the settings now and again on
 * "settings-changed" "prefs", and follows the system's appearance at once.
 * Before the first answer the attribute stays absent (light styles).
 */
export function start_theme(deps: ThemeDeps): () => void {
  const root = deps.root ?? document.documentElement;
  let theme = 'light';
  const apply = () => apply_theme(theme, deps.media.matches, root);
  const load = () => {
    deps.load_settings().then(
      (view) => {
        theme = view?.theme ? view.theme : 'light';
        apply();
      },
      () => {
        // Unreadable settings leave the window as it is.
      },
    );
  };
  load();
  deps.media.addEventListener('change', apply);
  const unlisten = deps.listen('settings-changed', (section) => {
    if (section === 'prefs') load();
  });
  return () => {
    deps.media.removeEventListener('change', apply);
    unlisten();
  };
}
