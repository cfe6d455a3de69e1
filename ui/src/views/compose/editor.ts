// The rich-text body of the composer (TipTap on ProseMirror) and the actions of its format bar.
import { Editor } from '@tiptap/core';
import HardBreak from '@tiptap/extension-hard-break';
import TextAlign from '@tiptap/extension-text-align';
import { Placeholder } from '@tiptap/extensions';
import StarterKit from '@tiptap/starter-kit';

export interface EditorHooks {
  /** Every change of the document, content set by the composer included. */
  changed: () => void;
  /** Every transaction, so that the format bar shows the formats at the cursor. */
  moved: () => void;
}

// Ctrl+Enter sends the message: only Shift+Enter breaks a line.
const LineBreak = HardBreak.extend({
  addKeyboardShortcuts() {
    return { 'Shift-Enter': () => this.editor.commands.setHardBreak() };
  },
});

export function create_editor(element: HTMLElement, hooks: EditorHooks): Editor {
  return new Editor({
    element,
    injectCSS: false,
    content: '',
    editorProps: { attributes: { class: 'editor', spellcheck: 'true', 'aria-label': 'Message' } },
    extensions: [
      StarterKit.configure({
        hardBreak: false,
        dropcursor: false,
        trailingNode: false,
        link: { openOnClick: false, autolink: true, linkOnPaste: true },
      }),
      LineBreak,
      TextAlign.configure({ types: ['heading', 'paragraph'] }),
      Placeholder.configure({ placeholder: 'Écrivez votre message…' }),
    ],
    onUpdate: hooks.changed,
    onTransaction: hooks.moved,
  });
}

/** The composer's own content: a change of the document, but not one to undo. */
export function load_content(editor: Editor, html: string): void {
  editor.chain().setMeta('addToHistory', false).setContent(html, { emitUpdate: true }).run();
}

export type FormatButton =
  | {
      title: string;
      face: string;
      run: (editor: Editor) => void;
      /** Shown as on while the format applies at the cursor. */
      active?: (editor: Editor) => boolean;
      disabled?: (editor: Editor) => boolean;
    }
  | 'sep';

/** The link button's prompt, answered by the view. */
export type AskLink = (current: string) => Promise<string | null>;

/** Sets, replaces or removes the link at the cursor with the address the user gives. */
export async function edit_link(editor: Editor, ask: AskLink): Promise<void> {
  const current = (editor.getAttributes('link')['href'] as string | undefined) ?? '';
  const answer = await ask(current === '' ? 'https://' : current);
  if (answer === null) return;
  const href = answer.trim();
  const chain = editor.chain().focus().extendMarkRange('link');
  if (href === '' || href === 'https://') chain.unsetLink().run();
  else chain.setLink({ href }).run();
}

export function format_buttons(ask_link: AskLink): FormatButton[] {
  const is = (name: string) => (editor: Editor) => editor.isActive(name);
  return [
    { title: 'Gras (Ctrl+B)', face: 'G', run: (e) => e.chain().focus().toggleBold().run(), active: is('bold') },
    { title: 'Italique (Ctrl+I)', face: 'I', run: (e) => e.chain().focus().toggleItalic().run(), active: is('italic') },
    {
      title: 'Souligné (Ctrl+U)',
      face: 'S',
      run: (e) => e.chain().focus().toggleUnderline().run(),
      active: is('underline'),
    },
    { title: 'Barré', face: 'ab', run: (e) => e.chain().focus().toggleStrike().run(), active: is('strike') },
    'sep',
    {
      title: 'Liste à puces',
      face: 'bullets',
      run: (e) => e.chain().focus().toggleBulletList().run(),
      active: is('bulletList'),
    },
    {
      title: 'Liste numérotée',
      face: 'numbers',
      run: (e) => e.chain().focus().toggleOrderedList().run(),
      active: is('orderedList'),
    },
    { title: 'Citation', face: 'quote', run: (e) => e.chain().focus().toggleBlockquote().run(), active: is('blockquote') },
    {
      title: 'Lien',
      face: 'link',
      run: (e) => {
        e.commands.focus();
        void edit_link(e, ask_link);
      },
      active: is('link'),
    },
    'sep',
    { title: 'Aligner à gauche', face: 'alignLeft', run: (e) => e.chain().focus().setTextAlign('left').run() },
    { title: 'Centrer', face: 'alignCenter', run: (e) => e.chain().focus().setTextAlign('center').run() },
    {
      title: 'Effacer la mise en forme',
      face: 'clear',
      run: (e) => e.chain().focus().unsetAllMarks().clearNodes().run(),
    },
    'sep',
    {
      title: 'Annuler (Ctrl+Z)',
      face: 'undo',
      run: (e) => e.chain().focus().undo().run(),
      disabled: (e) => !e.can().undo(),
    },
    {
      title: 'Rétablir (Ctrl+Y)',
      face: 'redo',
      run: (e) => e.chain().focus().redo().run(),
      disabled: (e) => !e.can().redo(),
    },
  ];
}
