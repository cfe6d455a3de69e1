import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { RecipientField } from './RecipientField';

const CONTACTS = ['Anne Martin <anne@exemple.fr>', 'Annick <annick@exemple.fr>', 'paul@exemple.fr', '"Durand, Paul" <pdurand@exemple.fr>'];

function mount(start: string[] = []) {
  const root = document.createElement('div');
  document.body.appendChild(root);
  const lists: string[][] = [];
  function Field() {
    const [list, set_list] = useState(start);
    return (
      <RecipientField
        label="À"
        list={list}
        contacts={CONTACTS}
        onChange={(next) => {
          lists.push(next);
          set_list(next);
        }}
      />
    );
  }
  act(() => render(<Field />, root));
  const input = root.querySelector('input')!;
  return {
    root,
    input,
    lists,
    chips: () => [...root.querySelectorAll('.chip')].map((chip) => [chip.querySelector('.chip-text')!.textContent, chip.className, chip.getAttribute('title')]),
    suggested: () => [...root.querySelectorAll('.suggest button')].map((b) => (b.classList.contains('on') ? `[${b.textContent}]` : b.textContent)),
    type: (text: string) =>
      act(() => {
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }),
    key: (key: string) => {
      const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      act(() => {
        input.dispatchEvent(event);
      });
      return event.defaultPrevented;
    },
  };
}

afterEach(() => {
  act(() => {
    for (const root of [...document.body.children]) render(null, root);
  });
  document.body.innerHTML = '';
});

describe('RecipientField', () => {
  // [case, typed, keys, recipients after, last key suppressed]
  it.each<[string, string, string[], string[], boolean]>([
    ['Enter with suggestions adds the highlighted contact', 'ann', ['Enter'], ['Anne Martin <anne@exemple.fr>'], true],
    ['Down moves the highlight', 'ann', ['ArrowDown', 'Enter'], ['Annick <annick@exemple.fr>'], true],
    ['Up from the first wraps to the last', 'ann', ['ArrowUp', 'Tab'], ['Annick <annick@exemple.fr>'], true],
    ['"," after words alone goes into the text, which may begin a name', 'ann', [','], [], false],
    ['"," after an address adds it, suggestions or not', 'anne@exemple.fr', [','], ['anne@exemple.fr'], true],
    ['"," within quotes goes into the text', '"Dupont', [','], [], false],
    ['a name written with its comma is one recipient', 'Dupont, Jean <j@exemple.fr>', ['Enter'], ['Dupont, Jean <j@exemple.fr>'], true],
    ['";" adds the highlighted contact', 'paul', [';'], ['paul@exemple.fr'], true],
    ['a contact whose name holds a comma is added whole', 'durand', ['Enter'], ['"Durand, Paul" <pdurand@exemple.fr>'], true],
    ['Enter without suggestions adds the typed text', 'zoe@exemple.fr', ['Enter'], ['zoe@exemple.fr'], true],
    ['Enter on a blank input keeps its default', '  ', ['Enter'], [], false],
    ['Tab on an empty input moves on', '', ['Tab'], [], false],
  ])('%s', (_name, typed, keys, after, suppressed) => {
    const field = mount();
    field.type(typed);
    let last = false;
    for (const key of keys) last = field.key(key);
    expect(field.lists.at(-1) ?? []).toEqual(after);
    expect(last).toBe(suppressed);
  });

  it('suggests from two characters, not those already chosen, highlighting the first', () => {
    const field = mount(['Anne Martin <anne@exemple.fr>']);
    field.type('n');
    expect(field.suggested()).toEqual([]);
    field.type('nn');
    expect(field.suggested()).toEqual(['[Annick <annick@exemple.fr>]']);
  });

  it('adds two recipients typed with ";" when the input is left, and marks the invalid one', () => {
    const field = mount();
    field.type('paul@exemple.fr; Bob <bob@intranet>');
    act(() => {
      field.input.dispatchEvent(new FocusEvent('blur'));
    });
    expect(field.chips()).toEqual([
      ['paul@exemple.fr', 'chip', 'paul@exemple.fr'],
      ['Bob', 'chip bad', 'Adresse invalide'],
    ]);
    expect(field.input.value).toBe('');
  });

  it('Backspace in the empty input removes the last recipient, and "×" removes its own', () => {
    const field = mount(['a@exemple.fr', 'b@exemple.fr', 'c@exemple.fr']);
    field.key('Backspace');
    expect(field.lists.at(-1)).toEqual(['a@exemple.fr', 'b@exemple.fr']);
    act(() => (field.root.querySelector('.chip-x') as HTMLButtonElement).click());
    expect(field.lists.at(-1)).toEqual(['b@exemple.fr']);
  });
});
