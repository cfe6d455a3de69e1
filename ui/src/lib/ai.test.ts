import { afterEach, describe, expect, it } from 'vitest';

import { install_fake_desktop, remove_fake_desktop } from '../test/fake_desktop';

import { AI_NOT_CONFIGURED, ensure_ai_consent, listen_ai_partial, text_to_paragraphs } from './ai';
import { ai_consent_given } from './storage';

afterEach(() => {
  remove_fake_desktop();
  window.localStorage.clear();
});

// The back-end's status and the answer of the confirmation; what the gate asked is recorded.
function gate(status: object, button: 'Continuer' | 'Annuler') {
  const seen = { boxes: [] as Record<string, unknown>[], commands: [] as string[] };
  install_fake_desktop((body) => {
    if (body.window === 'message_box') {
      seen.boxes.push(body);
      return { value: button };
    }
    seen.commands.push(String(body.command));
    return { value: { provider: 'claude', label: 'Claude', local: false, consent: false, ...status } };
  });
  return seen;
}

describe('ensure_ai_consent', () => {
  it.each([
    ['no provider', { provider: '', label: '' }, 'Continuer', AI_NOT_CONFIGURED, 0],
    ['the local server', { provider: 'ollama', local: true }, 'Annuler', null, 0],
    ['consent stored in the settings', { consent: true }, 'Annuler', null, 0],
    ['declined', {}, 'Annuler', '', 1],
    ['accepted', {}, 'Continuer', null, 1],
    ['a local server elsewhere', { provider: 'ollama', label: 'Ollama · m', local: false }, 'Annuler', '', 1],
  ] as const)('%s', async (_, status, button, answer, asked) => {
    const seen = gate(status, button);
    expect(await ensure_ai_consent()).toBe(answer);
    expect(seen.boxes).toHaveLength(asked);
    expect(seen.commands).toEqual(['ai_status']);
  });

  it('asks once: after "Continuer" the next request goes ahead', async () => {
    const seen = gate({ label: 'ChatGPT' }, 'Continuer');
    expect(await ensure_ai_consent()).toBeNull();
    expect(seen.boxes[0]).toMatchObject({ title: 'Assistant IA', okLabel: 'Continuer', cancelLabel: 'Annuler' });
    expect(String(seen.boxes[0]!.message)).toBe(
      'Pour rédiger ou résumer, ORVELO Mail envoie à ChatGPT le texte du message concerné, votre brouillon et votre consigne, avec votre clé personnelle.\n\n' +
        'L\'envoi se fait directement de cet ordinateur vers ChatGPT : rien ne passe par ORVELO. Les conditions de ChatGPT s\'appliquent.\n\n' +
        'Continuer et ne plus demander ?',
    );
    expect(ai_consent_given()).toBe(true);
    expect(await ensure_ai_consent()).toBeNull();
    expect(seen.boxes).toHaveLength(1);
  });
});

describe('listen_ai_partial', () => {
  it('passes only its own request\'s text', async () => {
    install_fake_desktop(() => ({ value: null }));
    const texts: string[] = [];
    const stop = await listen_ai_partial('a', (text) => texts.push(text));
    window.__ovmailEvent!('ai-partial', JSON.stringify({ id: 'b', text: 'other' }));
    window.__ovmailEvent!('ai-partial', JSON.stringify({ id: 'a', text: 'Bon' }));
    window.__ovmailEvent!('ai-partial', JSON.stringify({ id: 'a', text: 'Bonjour' }));
    stop();
    window.__ovmailEvent!('ai-partial', JSON.stringify({ id: 'a', text: 'late' }));
    expect(texts).toEqual(['Bon', 'Bonjour']);
  });
});

describe('text_to_paragraphs', () => {
  it.each([
    ['one\n\nsecond\nthird', '<p>one</p><p></p><p>second<br>third</p>'],
    ['\r\n a \r\n \r\n\r\n b & <c> "d" ', '<p>a</p><p></p><p>b &amp; &lt;c&gt; "d"</p>'],
    ['\n \n\n', ''],
    ['', ''],
  ])('%j', (text, html) => {
    expect(text_to_paragraphs(text)).toBe(html);
  });
});
