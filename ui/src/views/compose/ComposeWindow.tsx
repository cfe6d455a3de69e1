// The compose window, built out by its own part.
import './ComposeWindow.css';

export function ComposeWindow(_props: { query: URLSearchParams }) {
  return <div class="compose" />;
}
