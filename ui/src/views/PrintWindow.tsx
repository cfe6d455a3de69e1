// The print window, built out by its own part.

export function PrintWindow(_props: { query: URLSearchParams }) {
  return <div class="print-page" />;
}
