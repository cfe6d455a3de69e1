// One stored message: toolbar, header, attachments, the remote-image bar and the body in its
// sandboxed frame. The host (main or message window) loads the message and decides what the
// actions do; the pane owns the presentation, the frame and the attachments' drag-out.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { cancel_ai_request, ensure_ai_consent, listen_ai_partial, new_request_id } from '../lib/ai';
import { aiApi, mailApi } from '../lib/api';
import { error_text } from '../lib/bridge';
import { full_date, initials, size_text } from '../lib/format';
import { MESSAGE_FRAME_SANDBOX, connect_frame, frame_policy, message_frame_html, message_frame_url } from '../lib/message_frame';
import { start_drag_out } from '../lib/system';
import type { AccountInfo, Folder, MessageView } from '../lib/types';
import { open_print_window } from '../lib/windows';
import type { MenuAnchor } from '../lib/menu_place';
import { AttachmentLabel } from './AttachmentLabel';
import { FloatingMenu, anchor_of, useMenuDismiss } from './FloatingMenu';
import { Icon, folder_icon_name } from './Icon';
import { InvitationBanner } from './InvitationBanner';
import './ReaderPane.css';

export type ComposeMode = 'draft' | 'reply' | 'replyAll' | 'forward';

export interface MessageRef {
  account: string;
  folder: string;
  uid: number;
}

export interface ReaderProps {
  view: MessageView | null;
  account: AccountInfo | null;
  loading: boolean;
  error: string | null;
  item: { seen: boolean; flagged: boolean } | null;
  folders: Folder[];
  isDraft: boolean;
  where: MessageRef | null;
  onCompose: (mode: ComposeMode) => void;
  onToggleSeen: () => void;
  onToggleFlag: () => void;
  onDelete: () => void;
  onMove: (path: string) => void;
  onOpenAttachment: (index: number) => void;
  onSaveAttachment: (index: number) => void;
  onInfo: (text: string) => void;
}

// Frames shown so far, to give each document a frame of its own.
let frames_shown = 0;

interface SummaryBox {
  view: MessageView;
  text: string;
  busy: boolean;
  error?: string;
}

const CARD_FONT = '"Segoe UI Variable Text", "Segoe UI", -apple-system, system-ui, sans-serif';

/** The picture that follows the pointer while an attachment is dragged out; null when none. */
export function drag_card_image(name: string, size: number): string | null {
  try {
    const scale = Math.min(2, Math.max(1, window.devicePixelRatio || 1));
    const canvas = document.createElement('canvas');
    canvas.width = 260 * scale;
    canvas.height = 52 * scale;
    const g = canvas.getContext('2d');
    if (!g) return null;
    g.scale(scale, scale);
    const rounded = (x: number, y: number, w: number, h: number, r: number) => {
      g.beginPath();
      if (typeof g.roundRect === 'function') g.roundRect(x, y, w, h, r);
      else g.rect(x, y, w, h);
    };
    rounded(0.5, 0.5, 259, 51, 9);
    g.fillStyle = '#ffffff';
    g.fill();
    g.strokeStyle = '#d6dae1';
    g.lineWidth = 1;
    g.stroke();
    const dot = name.lastIndexOf('.');
    const badge = (dot >= 0 ? name.slice(dot + 1) : '').slice(0, 4).toUpperCase() || 'FIC';
    rounded(10, 10, 40, 32, 6);
    g.fillStyle = '#1f2a37';
    g.fill();
    g.fillStyle = '#ffffff';
    g.font = `600 11px ${CARD_FONT}`;
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    g.fillText(badge, 30, 26);
    g.fillStyle = '#1b1d22';
    g.font = `500 13px ${CARD_FONT}`;
    g.textAlign = 'left';
    let text = name;
    let cut = false;
    while (text.length > 4 && g.measureText(text).width > 184) {
      text = text.slice(0, -2);
      cut = true;
    }
    if (cut) text = `${text.slice(0, -1)}…`;
    g.fillText(text, 60, 19);
    g.fillStyle = '#6b7280';
    g.font = `400 11.5px ${CARD_FONT}`;
    g.fillText(size_text(size), 60, 36);
    return canvas.toDataURL('image/png');
  } catch {
    return null;
  }
}

interface ToolProps {
  icon: string;
  label: string;
  title: string;
  extra?: string;
  disabled?: boolean;
  onClick: (event: MouseEvent) => void;
}

function Tool({ icon, label, title, extra, disabled, onClick }: ToolProps) {
  // The label also names the tool to assistive tools once narrow widths hide it.
  return (
    <button
      type="button"
      class={extra ? `tool ${extra}` : 'tool'}
      title={title}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
    >
      <Icon name={icon} />
      <span class="lbl">{label}</span>
    </button>
  );
}

export function ReaderPane(props: ReaderProps) {
  const { view, where } = props;
  // Both choices belong to the message they were made for: a new message (or the same one
  // loaded again) starts afresh from its first render, so that its remote images never load.
  const [remote_for, set_remote_for] = useState<MessageView | null>(null);
  // The open menu (moving, or the tools folded away at narrow widths) and where it hangs.
  const [menu, set_menu] = useState<{ of: MessageView; kind: 'move' | 'more'; anchor: MenuAnchor } | null>(null);
  const show_remote = view !== null && remote_for === view;
  const open_menu = view !== null && menu?.of === view ? menu : null;
  const set_show_remote = () => set_remote_for(view);
  const toggle_menu = (kind: 'move' | 'more', event: MouseEvent) =>
    set_menu(open_menu?.kind === kind || !view ? null : { of: view, kind, anchor: anchor_of('below', event.currentTarget as Element) });
  useMenuDismiss(open_menu !== null, () => set_menu(null));
  const frame = useRef<HTMLIFrameElement>(null);
  // The summary belongs to the message it was asked for; only the current request may change it.
  const [summary_box, set_summary_box] = useState<SummaryBox | null>(null);
  const summary = view !== null && summary_box?.view === view ? summary_box : null;
  const summary_request = useRef<string | null>(null);
  const forget_summary = () => {
    if (summary_request.current) cancel_ai_request(summary_request.current);
    summary_request.current = null;
  };
  // Another message, or the pane gone: the request nobody will read ends.
  useEffect(() => forget_summary, [view]);

  // The key handlers read the current message and choice.
  const latest = useRef({ where, show_remote });
  latest.current = { where, show_remote };
  const print = () => {
    const current = latest.current;
    if (!current.where) return;
    open_print_window({ ...current.where, remote: current.show_remote }).catch((error: unknown) =>
      props.onInfo(error_text(error)),
    );
  };
  const print_ref = useRef(print);
  print_ref.current = print;

  useEffect(() => {
    const on_key = (event: KeyboardEvent) => {
      if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'p') {
        event.preventDefault();
        print_ref.current();
      }
    };
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, []);

  const source = useMemo(() => (view ? message_frame_html(view.html, show_remote) : ''), [view, show_remote]);
  // A document's policy only ever narrows: each message, and each choice of remote images, gets
  // a frame of its own.
  const frame_key = useMemo(() => ++frames_shown, [source]);
  useEffect(() => {
    const element = frame.current;
    if (!element || source === '') return;
    return connect_frame(element, source, { print: () => print_ref.current() });
  }, [source, frame_key]);

  if (props.error !== null) {
    return (
      <section class="reader empty">
        <div class="error">{props.error}</div>
      </section>
    );
  }
  if (!view) {
    return (
      <section class="reader empty">{props.loading ? <div class="spinner" /> : <span>Sélectionnez un message</span>}</section>
    );
  }

  const seen = props.item?.seen ?? false;
  const flagged = props.item?.flagged ?? false;
  const avatar_color = props.account?.color;

  const summarize = async () => {
    if (!where) return;
    const asked_for = view;
    const show = (box: Omit<SummaryBox, 'view'>) => set_summary_box({ view: asked_for, ...box });
    let gate: string | null;
    try {
      gate = await ensure_ai_consent();
    } catch (error) {
      gate = error_text(error);
    }
    if (gate === '') return;
    if (gate !== null) {
      show({ text: '', busy: false, error: gate });
      return;
    }
    forget_summary();
    const id = new_request_id();
    summary_request.current = id;
    show({ text: '', busy: true });
    const stop = await listen_ai_partial(id, (text) => {
      if (summary_request.current === id) show({ text, busy: true });
    });
    try {
      const text = await aiApi.summarize(id, where.account, where.folder, where.uid);
      if (summary_request.current === id) show({ text, busy: false });
    } catch (error) {
      if (summary_request.current === id) show({ text: '', busy: false, error: error_text(error) });
    } finally {
      stop();
    }
  };
  const close_summary = () => {
    forget_summary();
    set_summary_box(null);
  };

  const drag_attachment = (event: DragEvent, index: number) => {
    event.preventDefault();
    if (!where) return;
    const attachment = view.attachments[index];
    mailApi
      .attachmentForDrag(where.account, where.folder, where.uid, index)
      .then((item) => {
        const icon = (attachment && drag_card_image(attachment.name, attachment.size)) ?? item.icon;
        return start_drag_out({ item: [item.path], icon, mode: 'copy' });
      })
      .catch((error: unknown) => props.onInfo(error_text(error)));
  };

  // An attachment keeps its position in the view as its index, listed or not.
  const listed = view.attachments.flatMap((attachment, index) => (attachment.inBody ? [] : [{ attachment, index }]));

  return (
    <section class="reader">
      <div class="toolbar">
        {props.isDraft && (
          <Tool
            icon="compose"
            label="Continuer le brouillon"
            title="Reprendre ce brouillon : texte, destinataires et pièces jointes"
            extra="primary-tool"
            onClick={() => props.onCompose('draft')}
          />
        )}
        <Tool icon="reply" label="Répondre" title="Répondre" onClick={() => props.onCompose('reply')} />
        <Tool icon="replyAll" label="À tous" title="Répondre à tous" onClick={() => props.onCompose('replyAll')} />
        <Tool icon="forward" label="Transférer" title="Transférer" onClick={() => props.onCompose('forward')} />
        <Tool
          icon="spark"
          label="Résumer"
          title="Résumer avec l'assistant IA"
          disabled={summary?.busy ?? false}
          onClick={() => void summarize()}
        />
        <span class="sep" />
        {seen ? (
          <Tool icon="mail" label="Non lu" title="Marquer comme non lu" extra="fold" onClick={props.onToggleSeen} />
        ) : (
          <Tool icon="mailOpen" label="Lu" title="Marquer comme lu" extra="fold" onClick={props.onToggleSeen} />
        )}
        <Tool
          icon="star"
          label={flagged ? 'Suivi' : 'Suivre'}
          title="Suivre"
          extra={flagged ? 'fold on' : 'fold'}
          onClick={props.onToggleFlag}
        />
        <Tool icon="print" label="Imprimer" title="Imprimer (Ctrl+P)" extra="fold" onClick={print} />
        <Tool icon="more" label="Plus" title="Plus d'actions" extra="more" onClick={(event) => toggle_menu('more', event)} />
        <Tool icon="move" label="Déplacer" title="Déplacer" onClick={(event) => toggle_menu('move', event)} />
        <Tool icon="trash" label="Supprimer" title="Supprimer (Suppr)" extra="danger" onClick={props.onDelete} />
      </div>
      <header class="reader-head">
        <h1>{view.subject}</h1>
        <div class="from-row">
          <div class="avatar" style={avatar_color ? { background: avatar_color } : undefined}>
            {initials(view.fromName, view.fromAddress)}
          </div>
          <div class="from-text">
            <div class="from-line">
              <strong>{view.fromName || view.fromAddress}</strong>
              {view.fromName && <span class="addr">{view.fromAddress}</span>}
            </div>
            <div class="to-line">
              {'À : '}
              {view.to || '—'}
              {view.cc && ` · Cc : ${view.cc}`}
            </div>
          </div>
          <time>{full_date(view.date)}</time>
        </div>
        {listed.length > 0 && (
          <ul class="attachments">
            {listed.map(({ attachment, index }) => (
              <li
                key={index}
                title={`${attachment.name} · cliquer pour ouvrir, glisser vers le bureau ou un dossier`}
                draggable={where !== null}
                onDragStart={(event) => drag_attachment(event, index)}
                onClick={() => props.onOpenAttachment(index)}
              >
                <AttachmentLabel name={attachment.name} size={attachment.size} />
                <button
                  type="button"
                  class="att-save"
                  title="Enregistrer sous…"
                  onClick={(event) => {
                    event.stopPropagation();
                    props.onSaveAttachment(index);
                  }}
                >
                  <Icon name="download" />
                </button>
              </li>
            ))}
          </ul>
        )}
        {summary && (
          <div class="summary">
            <div class="summary-head">
              <strong>
                <Icon name="spark" /> Résumé
              </strong>
              {summary.busy && <span class="muted small">en cours…</span>}
              <button type="button" class="panel-close" title="Fermer" onClick={close_summary}>
                ×
              </button>
            </div>
            {summary.error !== undefined ? (
              <div class="error small">{summary.error}</div>
            ) : (
              <div class="summary-text">{summary.text || '…'}</div>
            )}
          </div>
        )}
        {where && <InvitationBanner where={where} onDone={props.onInfo} />}
        {view.remoteImages && !show_remote && (
          <div class="remote-bar">
            <span>Images distantes bloquées pour protéger votre vie privée.</span>
            <button type="button" onClick={set_show_remote}>
              Afficher les images
            </button>
          </div>
        )}
      </header>
      <iframe
        ref={frame}
        class="body-frame"
        sandbox={MESSAGE_FRAME_SANDBOX}
        aria-label="Contenu du message"
        title="Contenu du message"
        key={frame_key}
        src={message_frame_url()}
        data-policy={frame_policy(show_remote)}
      />
      {open_menu?.kind === 'move' && (
        <FloatingMenu anchor={open_menu.anchor}>
          {props.folders.map((folder) => (
            <button
              type="button"
              key={folder.path}
              onClick={() => {
                set_menu(null);
                props.onMove(folder.path);
              }}
            >
              <Icon name={folder_icon_name(folder.role)} />
              <span>{folder.name}</span>
            </button>
          ))}
        </FloatingMenu>
      )}
      {open_menu?.kind === 'more' && (
        <FloatingMenu anchor={open_menu.anchor}>
          {[
            seen ? (['mail', 'Marquer comme non lu', props.onToggleSeen] as const) : (['mailOpen', 'Marquer comme lu', props.onToggleSeen] as const),
            ['star', flagged ? 'Ne plus suivre' : 'Suivre', props.onToggleFlag] as const,
            ['print', 'Imprimer', print] as const,
          ].map(([icon, label, action]) => (
            <button
              type="button"
              key={icon}
              onClick={() => {
                set_menu(null);
                action();
              }}
            >
              <Icon name={icon} />
              <span>{label}</span>
            </button>
          ))}
        </FloatingMenu>
      )}
      {props.loading && (
        <div class="reader-loading">
          <div class="spinner" />
        </div>
      )}
    </section>
  );
}
