import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PromptDialog, type PromptSpec } from './PromptDialog';

let host: HTMLDivElement;
afterEach(() => {
  act(() => render(null, host));
  host.remove();
});

const NEW_FOLDER: PromptSpec = { title: 'Nouveau dossier', ok: 'Créer', onOk: () => undefined };
const CLOSE_QUESTION: PromptSpec = {
  title: 'Fermer le message',
  text: "Ce message n'a pas été envoyé.",
  buttons: ['Garder en brouillon', 'Supprimer', 'Continuer à écrire'],
  onOk: () => undefined,
};

/** Opens the dialog; `calls` lists what ran, in order; `keys` the keys that left the dialog. */
function open(spec: PromptSpec) {
  host = document.createElement('div');
  document.body.append(host);
  const calls: unknown[][] = [];
  const keys: string[] = [];
  host.addEventListener('keydown', (event) => keys.push(event.key));
  const full = {
    ...spec,
    onOk: (text: string, choice: string) => calls.push(['ok', text, choice]),
    onCancel: () => calls.push(['cancel']),
  } as PromptSpec;
  act(() => render(<PromptDialog spec={full} onClose={() => calls.push(['close'])} />, host));
  return { calls, keys };
}

const key = (target: Element, name: string) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }));
  });
const click = (selector: string) => act(() => (host.querySelector(selector) as HTMLElement).click());
const press = (selector: string) =>
  act(() => {
    host.querySelector(selector)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  });
const buttons = () => [...host.querySelectorAll('.ev-actions button')].map((b) => [b.textContent, b.className]);

describe('PromptDialog', () => {
  // [case, the field's first text, blank allowed, what Enter gives: closed, then the answer]
  it.each<[string, string, boolean, unknown[][]]>([
    ['a blank name keeps it open on Enter', '   ', false, []],
    ['a name is given trimmed', '  Projets ', false, [['close'], ['ok', 'Projets', '']]],
    ['a blank answer where one is allowed is given empty', '   ', true, [['close'], ['ok', '', '']]],
  ])('%s', (_name, value, blankAllowed, answered) => {
    const { calls, keys } = open({ ...NEW_FOLDER, value, blankAllowed });
    expect(document.activeElement).toBe(host.querySelector('input[type=text]'));
    key(host.querySelector('input')!, 'Enter');
    expect(calls).toEqual(answered);
    expect(keys).toEqual([]);
  });

  it('selects the first text on opening when asked, so that typing replaces it', () => {
    open({ ...NEW_FOLDER, value: 'https://', selectValue: true });
    const field = host.querySelector<HTMLInputElement>('input[type=text]')!;
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, 8]);
  });

  it('gives the chosen key, the first one by default, and has no field without a value', () => {
    const choices: [string, string][] = [['address', 'Cette adresse'], ['domain', 'Tout le domaine']];
    const { calls } = open({ ...NEW_FOLDER, ok: 'Bloquer', danger: true, choices });
    expect(host.querySelector('input[type=text]')).toBeNull();
    expect(document.activeElement).toBe(host.querySelector('input[type=radio]'));
    expect(buttons()).toEqual([['Annuler', ''], ['Bloquer', 'primary danger-fill']]);
    act(() => (host.querySelectorAll('input[type=radio]')[1] as HTMLInputElement).click());
    click('button.primary');
    expect(calls).toEqual([['close'], ['ok', '', 'domain']]);
  });

  // [way of cancelling, a press beside the dialog leaves it open, cancelled]
  it.each<[string, (root: HTMLElement) => void, boolean, boolean]>([
    ['Escape', (root) => key(root.querySelector('.modal')!, 'Escape'), false, true],
    ['Annuler', () => click('.ev-actions button'), false, true],
    ['a press on the backdrop', () => press('.modal-back'), false, true],
    ['a press on the dialog itself', () => press('.modal'), false, false],
    ['a press on the backdrop of a dialog kept open', () => press('.modal-back'), true, false],
    ['Escape in a dialog kept open on a press beside it', (root) => key(root.querySelector('input')!, 'Escape'), true, true],
  ])('%s', (_name, cancel, keepOnOutsidePress, cancelled) => {
    const { calls } = open({ ...NEW_FOLDER, value: 'x', keepOnOutsidePress });
    cancel(host);
    expect(calls).toEqual(cancelled ? [['close'], ['cancel']] : []);
  });

  describe('as a message box', () => {
    it('shows its buttons in order, the first one primary and focused, in the wide dialog', () => {
      open(CLOSE_QUESTION);
      expect(host.querySelector('[role=dialog]')!.className).toBe('modal');
      expect(host.querySelector('.modal .muted')!.textContent).toBe("Ce message n'a pas été envoyé.");
      expect(buttons()).toEqual([
        ['Garder en brouillon', 'primary'],
        ['Supprimer', ''],
        ['Continuer à écrire', ''],
      ]);
      expect(document.activeElement).toBe(host.querySelector('button.primary'));
    });

    // [what the user does, what runs]
    it.each<[string, () => void, unknown[][]]>([
      ['a button answers its label', () => click('.ev-actions button:nth-of-type(2)'), [['close'], ['ok', '', 'Supprimer']]],
      ['Escape cancels', () => key(host.querySelector('button')!, 'Escape'), [['close'], ['cancel']]],
      // Enter belongs to the focused button, which may not be the first.
      ['Enter answers nothing by itself', () => key(host.querySelector('button:nth-of-type(3)')!, 'Enter'), []],
    ])('%s', (_name, act_on, answered) => {
      const { calls, keys } = open(CLOSE_QUESTION);
      act_on();
      expect(calls).toEqual(answered);
      expect(keys).toEqual([]);
    });
  });
});
