// The settings window, built out by its own part.
import './SettingsWindow.css';

export function SettingsWindow(_props: { query: URLSearchParams }) {
  return <div class="settings" />;
}
