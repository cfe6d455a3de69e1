// The print window, built out by its own part.
import './PrintWindow.css';

export function PrintWindow(_props: { query: URLSearchParams }) {
  return <div class="print-page" />;
}
