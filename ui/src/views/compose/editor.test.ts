import type { Editor } from '@tiptap/core';
import { afterEach, describe, expect, it } from 'vitest';
import { create_editor, edit_link, format_buttons, load_content } from './editor';

let editor: Editor | null = null;

function editor_with(html: string): { editor: Editor; changes: () => number } {
  let count = 0;
  const element = document.createElement('div');
  document.body.appendChild(element);
  editor = create_editor(element, { changed: () => count++, moved: () => undefined });
  load_content(editor, html);
  return { editor, changes: () => count };
}

afterEach(() => {
  editor?.destroy();
  editor = null;
  document.body.innerHTML = '';
});

describe('the link button', () => {
  const LINKED = '<p>voir <a target="_blank" rel="noopener noreferrer nofollow" href="https://a.fr">le site</a> ici</p>';

  // [case, body, selection (from, to), answer, asked with, body after]
  it.each<[string, string, [number, number], string | null, string, string]>([
    ['cancel does nothing', LINKED, [8, 8], null, 'https://a.fr', LINKED],
    ['a blank answer removes the whole link at the cursor', LINKED, [8, 8], '  ', 'https://a.fr', '<p>voir le site ici</p>'],
    ['"https://" removes it too', LINKED, [8, 8], 'https://', 'https://a.fr', '<p>voir le site ici</p>'],
    [
      'an answer inside a link replaces the whole link',
      LINKED,
      [8, 8],
      ' https://b.fr ',
      'https://a.fr',
      LINKED.replace('https://a.fr', 'https://b.fr'),
    ],
    [
      'a selection without link asks with "https://" and becomes the link',
      '<p>voir le site ici</p>',
      [6, 13],
      'https://c.fr',
      'https://',
      LINKED.replace('https://a.fr', 'https://c.fr'),
    ],
    ['a script address is not taken', '<p>voir le site ici</p>', [6, 13], 'javascript:alert(1)', 'https://', '<p>voir le site ici</p>'],
  ])('%s', async (_name, body, [from, to], answer, asked_with, after) => {
    const { editor } = editor_with(body);
    editor.commands.setTextSelection({ from, to });
    const asked: string[] = [];
    await edit_link(editor, async (current) => {
      asked.push(current);
      return answer;
    });
    expect(asked).toEqual([asked_with]);
    expect(editor.getHTML()).toBe(after);
  });
});

describe('the format bar', () => {
  const button = (title: string) => {
    const found = format_buttons(async () => null).find((b) => b !== 'sep' && b.title === title);
    if (!found || found === 'sep') throw new Error(`no button ${title}`);
    return found;
  };

  it('clears marks and blocks of the selection', () => {
    const { editor } = editor_with('<blockquote><p><strong>gras</strong> et <em>penché</em></p></blockquote>');
    editor.commands.selectAll();
    button('Effacer la mise en forme').run(editor);
    expect(editor.getHTML()).toBe('<p>gras et penché</p>');
  });

  it('shows the format at the cursor and undoes a change, but not the loaded content', () => {
    const { editor, changes } = editor_with('<p>mot</p>');
    expect(changes()).toBe(1);
    expect(button('Annuler (Ctrl+Z)').disabled?.(editor)).toBe(true);
    editor.commands.selectAll();
    button('Gras (Ctrl+B)').run(editor);
    expect(button('Gras (Ctrl+B)').active?.(editor)).toBe(true);
    expect(editor.getHTML()).toBe('<p><strong>mot</strong></p>');
    button('Annuler (Ctrl+Z)').run(editor);
    expect(editor.getHTML()).toBe('<p>mot</p>');
    expect(button('Rétablir (Ctrl+Y)').disabled?.(editor)).toBe(false);
  });

  it('aligns paragraphs', () => {
    const { editor } = editor_with('<p>centre</p>');
    button('Centrer').run(editor);
    expect(editor.getHTML()).toBe('<p style="text-align: center;">centre</p>');
  });
});
