// The message window, built out by its own part.
import './MessageWindow.css';

export function MessageWindow(_props: { query: URLSearchParams }) {
  return <div class="message-window" />;
}
