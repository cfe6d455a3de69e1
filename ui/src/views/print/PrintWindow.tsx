// A message laid out for paper; the window prints itself once the body has loaded.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import '../../components/pieces.css';
import { call, mailApi } from '../../lib/api';
import { error_text, framework } from '../../lib/bridge';
import { full_date, size_text } from '../../lib/format';
import { message_frame_html } from '../../lib/message_frame';
import type { MessageView } from '../../lib/types';
import './PrintWindow.css';

const FIRST_PRINT_DELAY_MS = 400;

export function PrintWindow({ query }: { query: URLSearchParams }) {
  const account = query.get('account') ?? '';
  const folder = query.get('folder') ?? '';
  const uid = Number(query.get('uid') ?? '0');
  const remote = query.get('remote') === '1';
  const [view, set_view] = useState<MessageView | null>(null);
  const [error, set_error] = useState<string | null>(null);
  const [height, set_height] = useState(400);
  const printed = useRef(false);
  const frame = useRef<HTMLIFrameElement>(null);

  useEffect(() => {
    mailApi.message(account, folder, uid).then(
      (message) => {
        set_view(message);
        framework.set_title(`Imprimer · ${message?.subject || '(sans objet)'}`).catch(() => undefined);
      },
      (failure: unknown) => set_error(error_text(failure)),
    );
  }, []);

  const print = () => call('print_window').catch((failure: unknown) => set_error(error_text(failure)));
  const source = useMemo(() => (view ? message_frame_html(view.html, remote) : ''), [view]);

  if (error !== null) return <p class="print-error">{error}</p>;
  if (!view) return <div class="spinner print-wait" />;

  const fit = () => {
    const doc = frame.current?.contentDocument;
    if (!doc) return;
    set_height(Math.max(doc.documentElement.scrollHeight, doc.body?.scrollHeight ?? 0) + 24);
  };
  const loaded = () => {
    fit();
    for (const image of Array.from(frame.current?.contentDocument?.images ?? [])) image.addEventListener('load', fit);
    if (!printed.current) {
      printed.current = true;
      setTimeout(() => void print(), FIRST_PRINT_DELAY_MS);
    }
  };

  const from = view.fromName ? `${view.fromName} <${view.fromAddress}>` : view.fromAddress;
  // The texts the body shows are read there, not listed.
  const listed = view.attachments.filter((attachment) => !attachment.inBody);
  return (
    <div class="print-page">
      <div class="print-bar">
        <button type="button" class="primary" onClick={() => void print()}>
          Imprimer
        </button>
        <button type="button" onClick={() => void framework.close_window()}>
          Fermer
        </button>
      </div>
      <h1>{view.subject || '(sans objet)'}</h1>
      <table class="print-head">
        <tbody>
          <tr>
            <th>De</th>
            <td>{from}</td>
          </tr>
          <tr>
            <th>Date</th>
            <td>{full_date(view.date)}</td>
          </tr>
          <tr>
            <th>À</th>
            <td>{view.to || '—'}</td>
          </tr>
          {view.cc && (
            <tr>
              <th>Cc</th>
              <td>{view.cc}</td>
            </tr>
          )}
          {listed.length > 0 && (
            <tr>
              <th>Pièces jointes</th>
              <td>{listed.map((attachment) => `${attachment.name} (${size_text(attachment.size)})`).join(', ')}</td>
            </tr>
          )}
        </tbody>
      </table>
      <iframe
        ref={frame}
        class="print-body"
        sandbox="allow-same-origin"
        title="Contenu du message"
        style={{ height: `${height}px` }}
        srcdoc={source}
        onLoad={loaded}
      />
    </div>
  );
}
