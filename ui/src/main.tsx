// Start-up of the page, the same in every window: theme, context-menu guard,
// then the view that the address's query asks for.
import { render } from 'preact';
import './styles.css';
import { settingsApi } from './lib/api';
import { emit_event, invoke_command, listen_event } from './lib/bridge';
import { context_menu_guard } from './lib/context_menu';
import { DARK_QUERY, start_theme } from './lib/theme';
import { choose_view } from './lib/views';
import { CalendarWindow } from './views/CalendarWindow';
import { ComposeWindow } from './views/ComposeWindow';
import { MainWindow } from './views/MainWindow';
import { MessageWindow } from './views/MessageWindow';
import { PrintWindow } from './views/PrintWindow';
import { SettingsWindow } from './views/SettingsWindow';

declare global {
  interface Window {
    __ovmail?: { invoke_command: typeof invoke_command; listen_event: typeof listen_event; emit_event: typeof emit_event };
  }
}

function View({ query }: { query: URLSearchParams }) {
  switch (choose_view(query)) {
    case 'compose':
      return <ComposeWindow query={query} />;
    case 'calendar':
      return <CalendarWindow />;
    case 'settings':
      return <SettingsWindow query={query} />;
    case 'message':
      return <MessageWindow query={query} />;
    case 'print':
      return <PrintWindow query={query} />;
    case 'main':
      return <MainWindow />;
  }
}

start_theme({
  load_settings: settingsApi.get,
  listen: listen_event,
  media: window.matchMedia(DARK_QUERY),
});
context_menu_guard(document);

// Browser and desktop smoke tests drive the page's own command layer.
if (new URLSearchParams(window.location.search).has('ovmail-test')) {
  window.__ovmail = { invoke_command, listen_event, emit_event };
}

const root = document.getElementById('root');
if (root) render(<View query={new URLSearchParams(window.location.search)} />, root);
