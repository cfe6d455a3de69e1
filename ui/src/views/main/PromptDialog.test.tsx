import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PromptDialog, type PromptSpec } from './PromptDialog';

let host: HTMLDivElement;
afterEach(() => {
  act(() => render(null, host));
  host.remove();
});

function open(spec: Partial<PromptSpec>) {
  host = document.createElement('div');
  document.body.append(host);
  const onOk = vi.fn();
  const onClose = vi.fn();
  act(() => render(<PromptDialog spec={{ title: 'Nouveau dossier', ok: 'Créer', onOk, ...spec }} onClose={onClose} />, host));
  return { onOk, onClose };
}

const key = (target: Element, name: string) =>
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));
  });

describe('PromptDialog', () => {
  it.each<[string, string, boolean]>([
    ['a blank name keeps it open on Enter', '   ', false],
    ['a name is given trimmed', '  Projets ', true],
  ])('%s', (_name, value, confirmed) => {
    const { onOk, onClose } = open({ value });
    key(host.querySelector('input')!, 'Enter');
    expect(onOk.mock.calls).toEqual(confirmed ? [['Projets', '']] : []);
    expect(onClose).toHaveBeenCalledTimes(confirmed ? 1 : 0);
  });

  it('gives the chosen key, the first one by default, and has no field without a value', () => {
    const { onOk } = open({ choices: [['address', 'Cette adresse'], ['domain', 'Tout le domaine']] });
    expect(host.querySelector('input[type=text]')).toBeNull();
    act(() => (host.querySelectorAll('input[type=radio]')[1] as HTMLInputElement).click());
    act(() => (host.querySelector('button.primary') as HTMLButtonElement).click());
    expect(onOk).toHaveBeenCalledWith('', 'domain');
  });

  it.each<[string, (root: HTMLElement) => void]>([
    ['Escape', (root) => key(root.querySelector('.modal')!, 'Escape')],
    ['Annuler', (root) => act(() => (root.querySelector('.ev-actions button') as HTMLButtonElement).click())],
    [
      'a press on the backdrop',
      (root) =>
        act(() => {
          root.querySelector('.modal-back')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
        }),
    ],
  ])('%s cancels', (_name, cancel) => {
    const { onOk, onClose } = open({ value: 'x' });
    cancel(host);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onOk).not.toHaveBeenCalled();
  });
});
