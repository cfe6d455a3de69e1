// The script of the message frame's own document, served from the frame's origin: it shows the
// message the page sends, and tells the page of the presses, keys and links that the page
// handles. It knows nothing of the page: no bridge, no command, and it never reads the page.
import { context_menu_guard } from '../lib/context_menu';
import { FRAME_MESSAGE, type FrameReport, type FrameShow } from '../lib/frame_protocol';

// Only the tests that show what a mail's script could reach set this.
const policy_removed = document.querySelector('meta[name="ovmail-frame-policy"]')?.getAttribute('content') === 'off';

function tell(report: FrameReport): void {
  // The page's origin is not known here; what goes out tells nothing the mail could not see.
  window.parent.postMessage({ [FRAME_MESSAGE]: report }, '*');
}

/** Puts the message in place of this document's content, its own policy first. */
function show(html: string): void {
  const parsed = new DOMParser().parseFromString(html, 'text/html');
  const policies = Array.from(parsed.querySelectorAll('meta[http-equiv]')).filter(
    (meta) => (meta.getAttribute('http-equiv') ?? '').trim().toLowerCase() === 'content-security-policy',
  );
  if (policy_removed) {
    for (const meta of policies) meta.remove();
  } else {
    // The message's policy applies before any of its elements can load.
    for (const meta of policies) document.head.append(document.importNode(meta, true));
  }
  document.replaceChild(document.adoptNode(parsed.documentElement), document.documentElement);
}

window.addEventListener('message', (event: MessageEvent) => {
  if (event.source !== window.parent) return;
  const data: unknown = event.data;
  if (typeof data !== 'object' || data === null || !(FRAME_MESSAGE in data)) return;
  const message = (data as Record<string, FrameShow>)[FRAME_MESSAGE];
  if (message?.kind === 'show' && typeof message.html === 'string') {
    show(message.html);
    tell({ kind: 'shown' });
  }
});

context_menu_guard(document);
document.addEventListener('pointerdown', () => tell({ kind: 'pointerdown' }), true);
document.addEventListener('keydown', (event) => {
  if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'p') {
    event.preventDefault();
    tell({ kind: 'print' });
  }
});
// The frame never navigates: a link is handed to the page, which opens it with the system.
document.addEventListener(
  'click',
  (event) => {
    const target = event.target as Element | null;
    const link = target && typeof target.closest === 'function' ? target.closest('a[href], area[href]') : null;
    if (!link) return;
    event.preventDefault();
    tell({ kind: 'link', href: link.getAttribute('href') ?? '' });
  },
  true,
);
tell({ kind: 'ready' });
