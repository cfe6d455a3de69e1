// The signature as it will look, rendered in a frame of its own. The signature is HTML the user
// pasted from anywhere: the frame is sandboxed without scripts and without the page's origin, and
// its own policy refuses scripts too, so nothing in it runs or reaches the page's bridge.
const FRAME_HEAD =
  '<!doctype html><meta charset="utf-8">' +
  `<meta http-equiv="Content-Security-Policy" content="script-src 'none'; object-src 'none'; form-action 'none'">` +
  '<style>html{background:#fff}body{margin:0;padding:8px 10px;color:#1b1d22;' +
  'font:13px Arial,Helvetica,sans-serif;overflow-wrap:anywhere}p{margin:0 0 6px}</style>';

export function signature_document(signature: string): string {
  return `${FRAME_HEAD}<body>${signature}</body>`;
}

export function SignaturePreview({ signature }: { signature: string }) {
  return (
    <iframe
      class="sig-preview"
      sandbox=""
      referrerpolicy="no-referrer"
      srcdoc={signature_document(signature)}
    />
  );
}
