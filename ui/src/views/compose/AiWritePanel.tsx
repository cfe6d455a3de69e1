// The composer's side panel in which the writing assistant proposes the message's text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Icon } from '../../components/Icon';
import { cancel_ai_request, ensure_ai_consent, listen_ai_partial, new_request_id } from '../../lib/ai';
import { aiApi } from '../../lib/api';
import { error_text } from '../../lib/transport/transport';
import type { AiWrite } from '../../lib/types';

/** What the composer gives a request, taken from its state when asked. */
export type AiWriteBase = Omit<AiWrite, 'instruction' | 'requestId'>;

export interface AiWritePanelProps {
  reply: boolean;
  request: () => AiWriteBase;
  onUse: (text: string) => void;
  onClose: () => void;
}

export function AiWritePanel({ reply, request, onUse, onClose }: AiWritePanelProps) {
  const [instruction, set_instruction] = useState('');
  const [proposal, set_proposal] = useState('');
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const current = useRef<string | null>(null);

  const forget = () => {
    if (current.current) cancel_ai_request(current.current);
    current.current = null;
  };
  // Closing the panel ends the request under way.
  useEffect(() => forget, []);

  const write = async () => {
    if (busy) return;
    set_error(null);
    let gate: string | null;
    try {
      gate = await ensure_ai_consent();
    } catch {
      return;
    }
    if (gate !== null) {
      if (gate !== '') set_error(gate);
      return;
    }
    const shown = proposal;
    forget();
    const id = new_request_id();
    current.current = id;
    set_busy(true);
    set_proposal('');
    const stop = await listen_ai_partial(id, (text) => {
      if (current.current === id) set_proposal(text);
    });
    try {
      const base = request();
      const req: AiWrite = {
        ...base,
        draft: shown.trim() !== '' ? shown : base.draft,
        instruction,
        requestId: id,
      };
      const text = await aiApi.write(req);
      if (current.current === id) set_proposal(text);
    } catch (failure) {
      if (current.current === id) set_error(error_text(failure));
    } finally {
      stop();
      if (current.current === id) set_busy(false);
    }
  };

  const halt = () => {
    forget();
    set_busy(false);
  };

  const on_key = (event: KeyboardEvent) => {
    if ((event.ctrlKey || event.metaKey) && event.key === 'Enter') {
      event.preventDefault();
      event.stopPropagation();
      void write();
    }
  };

  const primary = proposal !== '' ? 'Réécrire' : reply ? 'Rédiger la réponse' : 'Rédiger';
  return (
    <aside class="ai-panel">
      <header>
        <strong>
          <Icon name="spark" /> Assistant IA
        </strong>
        <button type="button" class="panel-close" title="Fermer" onClick={onClose}>
          ×
        </button>
      </header>
      <span class="muted small">Consigne</span>
      <textarea
        class="ai-ask"
        rows={3}
        value={instruction}
        placeholder={
          reply ? 'Ex. : accepte le rendez-vous de jeudi et propose 14 h' : 'Ex. : relance le client pour le devis du 3 novembre'
        }
        onInput={(event) => set_instruction(event.currentTarget.value)}
        onKeyDown={on_key}
      />
      <div class="ai-actions">
        {busy ? (
          <>
            <button type="button" onClick={halt}>
              Arrêter
            </button>
            <span class="muted small">Rédaction en cours…</span>
          </>
        ) : (
          <button type="button" class="primary" onClick={() => void write()}>
            {primary}
          </button>
        )}
      </div>
      {error !== null && <div class="error small">{error}</div>}
      {(proposal !== '' || busy) && (
        <>
          <span class="muted small">Proposition (modifiable)</span>
          <textarea
            class="ai-result"
            value={proposal}
            readOnly={busy}
            onInput={(event) => set_proposal(event.currentTarget.value)}
          />
          <button type="button" class="use" disabled={busy || proposal.trim() === ''} onClick={() => onUse(proposal)}>
            Utiliser ce texte
          </button>
        </>
      )}
    </aside>
  );
}
