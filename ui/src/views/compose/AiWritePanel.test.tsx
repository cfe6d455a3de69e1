import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { AiWrite } from '../../lib/types';
import { install_fake_desktop, remove_fake_desktop, type Answer } from '../../test/fake_desktop';
import { AiWritePanel, type AiWriteBase } from './AiWritePanel';

const BASE: AiWriteBase = {
  account: 'a1',
  to: 'claire@example.org',
  subject: 'Re: Devis',
  draft: 'Texte du corps',
  hasSignature: false,
  origin: { folder: 'INBOX', uid: 3 },
};

// The back-end: a local provider, and writing requests that the test answers itself.
function backend(status: object = {}) {
  const seen = { writes: [] as AiWrite[], cancels: [] as string[], answers: [] as ((answer: Answer) => void)[] };
  install_fake_desktop((body) => {
    const name = String(body.command);
    const args = JSON.parse(String(body.args ?? '{}')) as Record<string, unknown>;
    if (body.window === 'message_box') return { value: 'Annuler' };
    if (name === 'ai_status') return { value: { provider: 'ollama', label: 'Ollama', local: true, consent: false, ...status } };
    if (name === 'ai_cancel') seen.cancels.push(String(args.requestId));
    if (name === 'ai_write') {
      seen.writes.push(args.req as AiWrite);
      return new Promise<Answer>((resolve) => seen.answers.push(resolve));
    }
    return { value: null };
  });
  return seen;
}

let host: HTMLDivElement;
const used: string[] = [];
function show(reply = true) {
  host = document.body.appendChild(document.createElement('div'));
  act(() =>
    render(
      <AiWritePanel reply={reply} request={() => BASE} onUse={(text) => used.push(text)} onClose={() => undefined} />,
      host,
    ),
  );
}
const settle = async () => {
  for (let i = 0; i < 5; i++) await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
};
const $ = (selector: string) => host.querySelector(selector) as HTMLElement | null;
const primary = () => $('.ai-actions button') as HTMLButtonElement;
const partial = (id: string, text: string) => act(() => window.__ovmailEvent!('ai-partial', JSON.stringify({ id, text })));
async function type_into(selector: string, value: string) {
  const box = $(selector) as HTMLTextAreaElement;
  act(() => {
    box.value = value;
    box.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
}

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  remove_fake_desktop();
  used.length = 0;
});

describe('AiWritePanel', () => {
  it('writes with an empty instruction, streams the proposal and rewrites the edited one', async () => {
    const seen = backend();
    show();
    expect(primary().textContent).toBe('Rédiger la réponse');
    act(() => primary().click());
    await settle();
    expect(seen.writes[0]).toMatchObject({ ...BASE, instruction: '' });
    const id = seen.writes[0]!.requestId;
    partial(id, 'Bonjour');
    expect(($('.ai-result') as HTMLTextAreaElement).value).toBe('Bonjour');
    expect(($('.ai-result') as HTMLTextAreaElement).readOnly).toBe(true);
    seen.answers[0]!({ value: 'Bonjour Claire.' });
    await settle();
    expect(primary().textContent).toBe('Réécrire');
    await type_into('.ai-result', 'Bonjour Claire, oui.');
    act(() => primary().click());
    await settle();
    expect(seen.writes[1]).toMatchObject({ draft: 'Bonjour Claire, oui.' });
    seen.answers[1]!({ value: 'Bonjour Claire, avec plaisir.' });
    await settle();
    act(() => ($('.use') as HTMLButtonElement).click());
    expect(used).toEqual(['Bonjour Claire, avec plaisir.']);
  });

  it('"Arrêter" freezes the proposal, cancels the request and ignores what it still sends', async () => {
    const seen = backend();
    show(false);
    expect(primary().textContent).toBe('Rédiger');
    act(() => primary().click());
    await settle();
    const id = seen.writes[0]!.requestId;
    partial(id, 'Premier jet');
    act(() => ($('.ai-actions button') as HTMLButtonElement).click());
    await settle();
    expect(seen.cancels).toEqual([id]);
    partial(id, 'Premier jet, suite');
    seen.answers[0]!({ value: 'Premier jet, suite et fin' });
    await settle();
    expect(($('.ai-result') as HTMLTextAreaElement).value).toBe('Premier jet');
    expect(primary().textContent).toBe('Réécrire');
  });

  it('sends nothing when the user declines, and shows why when nothing is configured', async () => {
    const declined = backend({ provider: 'claude', label: 'Claude', local: false });
    show();
    act(() => primary().click());
    await settle();
    expect(declined.writes).toEqual([]);
    expect($('.error')).toBeNull();
    act(() => render(null, host));
    host.remove();
    remove_fake_desktop();
    backend({ provider: '', label: '', local: false });
    show();
    act(() => primary().click());
    await settle();
    expect($('.error')?.textContent).toContain('Assistant IA non configuré');
  });
});
