// Start-up of the page, the same in every window: theme, context-menu guard, then the view
// that the address's query asks for, loaded with its own script and style sheet.
import { render } from 'preact';
import './theme.css';
import { call } from './lib/api';
import { emit_event, invoke_command, listen_event, on_stream_restored } from './lib/bridge';
import { context_menu_guard } from './lib/context_menu';
import { DARK_QUERY, start_theme } from './lib/theme';
import { choose_view } from './lib/views';
import { VIEW_LOADERS } from './views/load';

declare global {
  interface Window {
    __ovmail?: {
      invoke_command: typeof invoke_command;
      listen_event: typeof listen_event;
      emit_event: typeof emit_event;
      on_stream_restored: typeof on_stream_restored;
    };
  }
}

start_theme({
  load_settings: () => call('settings_get'),
  listen: listen_event,
  media: window.matchMedia(DARK_QUERY),
});
context_menu_guard(document);

// Browser and desktop smoke tests drive the page's own command layer.
if (new URLSearchParams(window.location.search).has('ovmail-test')) {
  window.__ovmail = { invoke_command, listen_event, emit_event, on_stream_restored };
}

const root = document.getElementById('root');
const query = new URLSearchParams(window.location.search);
if (root) {
  // The view does not wait for the settings: the theme follows when they answer.
  VIEW_LOADERS[choose_view(query)]().then(
    (View) => render(<View query={query} />, root),
    (error: unknown) => console.error(error),
  );
}
