// The composer: one message in a window of its own, loaded by the mode of its address, sent
// or kept as a draft, autosaved to page-local storage, and guarded when its window closes.
import type { Editor } from '@tiptap/core';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { AttachmentLabel } from '../../components/AttachmentLabel';
import { Icon } from '../../components/Icon';
import '../../components/pieces.css';
import { PromptDialog, type Asking, type PromptSpec } from '../../components/PromptDialog';
import { RecipientField } from '../../components/RecipientField';
import { text_to_paragraphs } from '../../lib/ai';
import { composeApi, mailApi } from '../../lib/api';
import { framework } from '../../lib/bridge';
import { useEvent } from '../../lib/events';
import { time_text } from '../../lib/format';
import { recovery_key, storage_read_json, storage_remove, storage_write_json } from '../../lib/storage';
import { create_store, useStore } from '../../lib/store';
import { confirm_dialog } from '../../lib/system';
import { error_text } from '../../lib/transport/transport';
import type { AccountInfo, FileInfo } from '../../lib/types';
import './ComposeWindow.css';
import { AiWritePanel, type AiWriteBase } from './AiWritePanel';
import { create_editor, load_content } from './editor';
import { FormatBar } from './FormatBar';
import {
  account_label,
  add_files,
  attachments_line,
  autosave_empty,
  build_draft,
  compose_mode,
  draft_without_signature,
  from_draft,
  from_new,
  from_recovery,
  from_reply,
  is_recovery_draft,
  merge_loaded,
  nothing_written,
  quote_toggle_label,
  recovery_draft,
  signature_text,
  type Headers,
  type Loaded,
  type Message,
  type RecoveryDraft,
} from './model';
import { message_frame_html } from '../../lib/message_frame';

const AUTOSAVE_MS = 10000;
const NO_RECIPIENT = 'Ajoutez au moins un destinataire.';

interface ComposeState extends Message {
  accounts: AccountInfo[];
  contacts: string[];
  copiesShown: boolean;
  quoteShown: boolean;
  status: string | null;
  error: string | null;
  sending: boolean;
  dropping: boolean;
  ready: boolean;
  question: PromptSpec | null;
}

const START: ComposeState = {
  account: '',
  to: [],
  cc: [],
  bcc: [],
  subject: '',
  quote: '',
  attachments: [],
  accounts: [],
  contacts: [],
  copiesShown: false,
  quoteShown: false,
  status: null,
  error: null,
  sending: false,
  dropping: false,
  ready: false,
  question: null,
};

type Change = (state: ComposeState) => ComposeState;

/** What the composer keeps without redrawing. */
interface Kept {
  signature: string;
  headers: Headers;
  key: string;
  dirty: boolean;
  closing: boolean;
  sending: boolean;
}

const is_record_or_null = (value: unknown): value is RecoveryDraft | null => value === null || is_recovery_draft(value);

async function settle<T>(call: Promise<T>): Promise<T | { error: string }> {
  try {
    return await call;
  } catch (error) {
    return { error: error_text(error) };
  }
}

/** Loads what the mode of the address asks for; throws the text of a failure outside the guarded steps. */
async function load_by_mode(query: URLSearchParams, key: string, accounts: AccountInfo[]): Promise<Loaded> {
  const mode = compose_mode(query);
  const account = query.get('account') ?? '';
  const folder = query.get('folder') ?? '';
  const uid = Number(query.get('uid') ?? '');
  switch (mode) {
    case 'recover':
      return from_recovery(storage_read_json(key, null, is_record_or_null));
    case 'new':
      return from_new(accounts, account);
    case 'draft':
      return from_draft(account, await settle(composeApi.draftContext(account, folder, uid)));
    default:
      return from_reply(
        accounts,
        { account, folder, uid, mode },
        await settle(composeApi.replyContext(account, folder, uid, mode)),
      );
  }
}

export function ComposeWindow({ query }: { query: URLSearchParams }) {
  const store = useMemo(() => create_store<ComposeState, Change>((state, change) => change(state), START), []);
  const state = useStore(store, (s) => s);
  const mode = compose_mode(query);
  const kept = useRef<Kept>({
    signature: '',
    headers: { messageId: '', inReplyTo: null, references: null, replyOf: null },
    key: query.get('key') || recovery_key(Date.now()),
    dirty: false,
    closing: false,
    sending: false,
  }).current;
  const mount = useRef<HTMLDivElement>(null);
  const [editor, set_editor] = useState<Editor | null>(null);
  const [ai_open, set_ai_open] = useState(false);
  const editor_ref = useRef<Editor | null>(null);

  const patch = (fields: Partial<ComposeState>) => store.dispatch((s) => ({ ...s, ...fields }));
  /** A change by the user: it makes the composer dirty once loading is over. */
  const edit = (change: Change) => {
    store.dispatch(change);
    if (store.get().ready) kept.dirty = true;
  };
  /** Answers the text or the button given, null when cancelled. Like the system's message
   * boxes, the question stays open on a press beside it. */
  const ask = (question: Asking) =>
    new Promise<string | null>((resolve) =>
      patch({
        question: {
          ...question,
          keepOnOutsidePress: true,
          onOk: (text, choice) => resolve(question.buttons ? choice : text),
          onCancel: () => resolve(null),
        },
      }),
    );
  const close_question = () => {
    patch({ question: null });
    editor_ref.current?.commands.focus();
  };
  const ask_link = useCallback(
    (current: string) => ask({ title: 'Adresse du lien', value: current, selectValue: true, blankAllowed: true, ok: 'OK' }),
    [],
  );

  const body_html = () => editor_ref.current?.getHTML() ?? '';
  const body_text = () => editor_ref.current?.getText() ?? '';

  const close_for_good = () => {
    kept.closing = true;
    storage_remove(kept.key);
    framework.destroy_window().catch(() => undefined);
  };

  const autosave = () => {
    if (!kept.dirty || kept.closing) return;
    const message = store.get();
    if (autosave_empty(message, body_text())) return;
    storage_write_json(kept.key, recovery_draft(message, body_html(), kept.headers));
  };

  // The program is about to stop: what was typed since the last autosave is kept first.
  useEvent('save-before-quit', () => {
    autosave();
    composeApi.quitSaved().catch(() => undefined);
  });

  // The editor first, then loading, in this order.
  useEffect(() => {
    if (!mount.current) return;
    let gone = false;
    const created = create_editor(mount.current, {
      changed: () => {
        kept.dirty = true;
      },
      moved: () => undefined,
    });
    editor_ref.current = created;
    set_editor(created);
    const timer = setInterval(autosave, AUTOSAVE_MS);
    framework.intercept_close(true).catch(() => undefined);

    (async () => {
      const accounts = await mailApi.accounts();
      if (gone) return;
      if (!Array.isArray(accounts)) throw 'Réponse illisible du programme';
      patch({ accounts });
      composeApi.contacts().then(
        (contacts) => patch({ contacts }),
        () => undefined,
      );
      const loaded = await load_by_mode(query, kept.key, accounts);
      if (gone) return;
      kept.signature = loaded.signature;
      kept.headers = loaded.headers;
      const typed = store.get();
      patch({
        ...merge_loaded(loaded.message, typed),
        copiesShown: loaded.copiesShown || typed.copiesShown,
        quoteShown: loaded.quoteShown,
        error: loaded.error,
      });
      load_content(created, loaded.body);
      created.commands.focus('start');
      kept.dirty = true;
      patch({ ready: true });
    })().catch((error: unknown) => {
      if (!gone) patch({ error: error_text(error) });
    });

    return () => {
      gone = true;
      clearInterval(timer);
      created.destroy();
      editor_ref.current = null;
    };
  }, []);

  const subject = state.subject;
  useEffect(() => {
    framework.set_title(subject.trim() === '' ? 'Nouveau message' : subject).catch(() => undefined);
  }, [subject]);

  const send = async () => {
    if (kept.sending || !store.get().ready) return;
    const message = store.get();
    if (message.to.length === 0 && message.cc.length === 0 && message.bcc.length === 0) {
      patch({ error: NO_RECIPIENT });
      return;
    }
    kept.sending = true;
    if (message.subject.trim() === '') {
      const go = await confirm_dialog('Envoyer ce message sans objet ?', {
        title: 'Objet vide',
        kind: 'warning',
        okLabel: 'Envoyer',
        cancelLabel: 'Annuler',
      });
      if (!go) {
        kept.sending = false;
        return;
      }
    }
    const draft = build_draft(store.get(), body_html(), kept.headers);
    patch({ sending: true, error: null, status: 'Envoi en cours…' });
    let warning: string | null;
    try {
      warning = await composeApi.send(draft);
    } catch (error) {
      kept.sending = false;
      patch({ sending: false, status: null, error: error_text(error) });
      return;
    }
    if (warning) {
      await framework
        .message_box({ message: warning, title: 'Message envoyé', kind: 'warning', okLabel: 'OK', cancelLabel: '' })
        .catch(() => undefined);
    }
    close_for_good();
  };

  const save_draft = async (): Promise<boolean> => {
    patch({ error: null, status: 'Enregistrement du brouillon…' });
    try {
      await composeApi.saveDraft(build_draft(store.get(), body_html(), kept.headers));
    } catch (error) {
      patch({ status: null, error: error_text(error) });
      return false;
    }
    kept.dirty = false;
    patch({ status: `Brouillon enregistré à ${time_text(new Date())}` });
    return true;
  };

  const latest = useRef({ send, save_draft });
  latest.current = { send, save_draft };

  useEvent('window-close-requested', () => {
    if (kept.closing) {
      framework.destroy_window().catch(() => undefined);
      return;
    }
    if (!kept.dirty || nothing_written(store.get(), body_text())) {
      close_for_good();
      return;
    }
    if (store.get().question) return;
    ask({
      title: 'Fermer le message',
      text: "Ce message n'a pas été envoyé.",
      buttons: ['Garder en brouillon', 'Supprimer', 'Continuer à écrire'],
    }).then(async (answer) => {
      if (answer === 'Supprimer') close_for_good();
      else if (answer === 'Garder en brouillon' && (await latest.current.save_draft())) close_for_good();
    });
  });

  // The writing assistant's request, from the composer as it stands when asked.
  const ai_request = (): AiWriteBase => {
    const message = store.get();
    const signature = signature_text(kept.signature);
    const body = editor_ref.current?.getText({ blockSeparator: '\n' }) ?? '';
    return {
      account: message.account,
      to: message.to.join(', '),
      subject: message.subject,
      draft: draft_without_signature(body, signature),
      hasSignature: signature !== '',
      origin: kept.headers.replyOf,
    };
  };
  const use_ai_text = (text: string) => {
    const signature = signature_text(kept.signature) !== '' ? `<p></p>${kept.signature}` : '';
    editor_ref.current?.commands.setContent(text_to_paragraphs(text) + signature, { emitUpdate: true });
    kept.dirty = true;
    set_ai_open(false);
  };

  const add_attachments = (files: FileInfo[]) => edit((s) => ({ ...s, attachments: add_files(s.attachments, files) }));

  useEvent('window-file-drop', (drop) => {
    if (drop.type === 'enter' || drop.type === 'over') patch({ dropping: true });
    else if (drop.type === 'leave') patch({ dropping: false });
    else if (drop.type === 'drop') {
      patch({ dropping: false });
      composeApi.fileInfos(drop.paths).then(add_attachments, () => undefined);
    }
  });

  const on_key = (event: KeyboardEvent) => {
    if (!(event.ctrlKey || event.metaKey) || store.get().question) return;
    // Ctrl+Enter in the assistant's instruction asks the assistant, and sends nothing.
    const in_ai_ask = event.target instanceof Element && event.target.closest('.ai-ask') !== null;
    if (event.key === 'Enter' && !in_ai_ask) {
      event.preventDefault();
      event.stopPropagation();
      void latest.current.send();
    } else if (event.key === 's' || event.key === 'S') {
      event.preventDefault();
      event.stopPropagation();
      void latest.current.save_draft();
    }
  };

  const color = state.accounts.find((account) => account.id === state.account)?.color;
  const root_style = color ? `--acc: ${color}` : undefined;
  const atts = attachments_line(state.attachments);
  const focus_to = mode === 'new' || mode === 'forward';

  return (
    <div class={state.dropping ? 'compose dropping' : 'compose'} style={root_style} onKeyDownCapture={on_key}>
      <div class="compose-bar">
        <button
          type="button"
          class="send"
          title="Envoyer (Ctrl+Entrée)"
          disabled={state.sending || !state.ready}
          onClick={() => void send()}
        >
          <Icon name="sent" />
          {state.sending ? 'Envoi…' : 'Envoyer'}
        </button>
        <button
          type="button"
          class="tool"
          title="Joindre des fichiers"
          onClick={() => composeApi.pickFiles().then(add_attachments, () => undefined)}
        >
          <Icon name="clip" />
          Joindre
        </button>
        <button
          type="button"
          class={ai_open ? 'tool on' : 'tool'}
          title="Assistant IA"
          onClick={() => set_ai_open(!ai_open)}
        >
          <Icon name="spark" />
          Assistant IA
        </button>
        <button type="button" class="tool" title="Enregistrer le brouillon (Ctrl+S)" onClick={() => void save_draft()}>
          <Icon name="drafts" />
          Brouillon
        </button>
        <span class="status">{state.status}</span>
        <button
          type="button"
          class="tool danger"
          title="Fermer"
          onClick={() => framework.close_window().catch(() => undefined)}
        >
          <Icon name="trash" />
          Abandonner
        </button>
      </div>
      {state.error !== null && (
        <div class="compose-error" role="alert">
          {state.error}
        </div>
      )}
      <div class="fields">
        <label class="field">
          <span class="field-label">De</span>
          <select
            class="from-select"
            value={state.account}
            onChange={(event) => {
              const account = event.currentTarget.value;
              edit((s) => ({ ...s, account }));
            }}
          >
            {state.account === '' && <option value="" disabled hidden />}
            {state.accounts.map((account) => (
              <option key={account.id} value={account.id}>
                {account_label(account)}
              </option>
            ))}
          </select>
          <span class="acc-dot" />
        </label>
        <RecipientField
          label="À"
          list={state.to}
          onChange={(to) => edit((s) => ({ ...s, to }))}
          contacts={state.contacts}
          autoFocus={focus_to}
          extra={
            !state.copiesShown && (
              <button
                type="button"
                class="cc-toggle"
                onClick={(event) => {
                  event.stopPropagation();
                  patch({ copiesShown: true });
                }}
              >
                Cc / Cci
              </button>
            )
          }
        />
        {state.copiesShown && (
          <>
            <RecipientField
              label="Cc"
              list={state.cc}
              onChange={(cc) => edit((s) => ({ ...s, cc }))}
              contacts={state.contacts}
            />
            <RecipientField
              label="Cci"
              list={state.bcc}
              onChange={(bcc) => edit((s) => ({ ...s, bcc }))}
              contacts={state.contacts}
            />
          </>
        )}
        <label class="field">
          <span class="field-label">Objet</span>
          <input
            class="subject-input"
            value={state.subject}
            onInput={(event) => {
              const value = event.currentTarget.value;
              edit((s) => ({ ...s, subject: value }));
            }}
          />
        </label>
      </div>
      {state.attachments.length > 0 && (
        <div class="compose-atts">
          <div class="atts-line">
            {atts.text}
            {atts.tooLarge && <span class="atts-warn"> · plus de 20 Mo : beaucoup de serveurs refusent</span>}
          </div>
          <div class="attachments">
            {state.attachments.map((attachment) => (
              <div class="att" key={attachment.id} title={attachment.name}>
                <AttachmentLabel name={attachment.name} size={attachment.size} />
                <button
                  type="button"
                  class="att-save"
                  title="Retirer"
                  onClick={() => edit((s) => ({ ...s, attachments: s.attachments.filter((a) => a.id !== attachment.id) }))}
                >
                  ×
                </button>
              </div>
            ))}
          </div>
        </div>
      )}
      <FormatBar editor={editor} askLink={ask_link} />
      <div class="compose-body">
        <div class="editor-scroll">
          <div class="editor-mount" ref={mount} />
          {state.quote !== '' && (
            <div class="quote">
              <button type="button" class="quote-toggle" onClick={() => patch({ quoteShown: !state.quoteShown })}>
                {quote_toggle_label(state.quoteShown, mode)}
              </button>
              {state.quoteShown && (
                <iframe
                  class="quote-frame"
                  sandbox=""
                  title="Message d'origine"
                  srcdoc={message_frame_html(state.quote, false)}
                />
              )}
            </div>
          )}
        </div>
        {ai_open && (
          <AiWritePanel
            reply={kept.headers.replyOf !== null}
            request={ai_request}
            onUse={use_ai_text}
            onClose={() => set_ai_open(false)}
          />
        )}
      </div>
      {state.dropping && <div class="drop-hint">Déposez les fichiers pour les joindre</div>}
      {state.question && <PromptDialog spec={state.question} onClose={close_question} />}
    </div>
  );
}
