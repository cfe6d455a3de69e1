// The format bar: redrawn on each editor transaction to show the formats at the cursor.
import type { Editor } from '@tiptap/core';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { Icon } from '../../components/Icon';
import { format_buttons, type AskLink } from './editor';

export function FormatBar({ editor, askLink }: { editor: Editor | null; askLink: AskLink }) {
  const [, redraw] = useState(0);
  const buttons = useMemo(() => format_buttons(askLink), [askLink]);
  useEffect(() => {
    if (!editor) return;
    const update = () => redraw((n) => n + 1);
    editor.on('transaction', update);
    return () => {
      editor.off('transaction', update);
    };
  }, [editor]);

  return (
    <div class="fmt-bar" role="toolbar" aria-label="Mise en forme">
      {buttons.map((button, index) => {
        if (button === 'sep') return <span key={`sep${index}`} class="sep" />;
        const on = editor !== null && button.active?.(editor) === true;
        const disabled = editor === null || button.disabled?.(editor) === true;
        return (
          <button
            type="button"
            key={button.title}
            class={on ? 'fmt on' : 'fmt'}
            title={button.title}
            aria-label={button.title}
            aria-pressed={button.active ? on : undefined}
            disabled={disabled}
            // The editor keeps the focus and its selection.
            onMouseDown={(event) => event.preventDefault()}
            onClick={() => {
              if (editor) button.run(editor);
            }}
          >
            {button.face.length <= 2 ? <span class="fmt-txt">{button.face}</span> : <Icon name={button.face} />}
          </button>
        );
      })}
    </div>
  );
}
