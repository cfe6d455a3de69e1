// What stands between the views and the AI assistant: the consent gate, the streamed text of
// one request, and the paragraphs of a written text.
import { aiApi } from './api';
import { listen } from './events';
import { ai_consent_given, remember_ai_consent } from './storage';
import { confirm_dialog } from './system';

export const AI_NOT_CONFIGURED =
  'Assistant IA non configuré : choisissez Ollama, Claude ou ChatGPT dans les réglages de ORVELO Mail 1.x.';

/**
 * Before every request: null to go ahead, an empty text when the user declined, or the error
 * to show. A failure of the status request is passed on (thrown) unchanged.
 */
export async function ensure_ai_consent(): Promise<string | null> {
  const status = await aiApi.status();
  if (!status.provider) return AI_NOT_CONFIGURED;
  if (status.local || status.consent || ai_consent_given()) return null;
  const label = status.label;
  const message =
    `Pour rédiger ou résumer, ORVELO Mail envoie à ${label} le texte du message concerné, votre brouillon et votre consigne, avec votre clé personnelle.\n\n` +
    `L'envoi se fait directement de cet ordinateur vers ${label} : rien ne passe par ORVELO. Les conditions de ${label} s'appliquent.\n\n` +
    'Continuer et ne plus demander ?';
  const accepted = await confirm_dialog(message, {
    title: 'Assistant IA',
    kind: 'info',
    okLabel: 'Continuer',
    cancelLabel: 'Annuler',
  });
  if (!accepted) return '';
  remember_ai_consent();
  return null;
}

/** Passes the text of each "ai-partial" of request `id` to `receive`; the answer stops it. */
export async function listen_ai_partial(id: string, receive: (text: string) => void): Promise<() => void> {
  return listen('ai-partial', (payload) => {
    if (payload.id === id) receive(payload.text);
  });
}

/** A new request identifier. */
export function new_request_id(): string {
  return crypto.randomUUID();
}

/** Ends a request nobody shows any more: the back-end closes its connection. */
export function cancel_ai_request(id: string): void {
  aiApi.cancel(id).catch(() => undefined);
}

function escape_html(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** Plain text as the editor's paragraphs, an empty paragraph between two. */
export function text_to_paragraphs(text: string): string {
  const blocks = text
    .replace(/\r\n/g, '\n')
    .trim()
    .split(/\n\s*\n/)
    .filter((block) => block.trim() !== '');
  return blocks.map((block) => `<p>${escape_html(block.trim()).replace(/\n/g, '<br>')}</p>`).join('<p></p>');
}
