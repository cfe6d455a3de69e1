// The composer's own questions: a choice among several buttons (the bridge's message box has
// two) and the prompt for a link's address.
import { useEffect, useRef, useState } from 'preact/hooks';

export type Asking =
  | { kind: 'choice'; title: string; message: string; buttons: string[] }
  | { kind: 'prompt'; message: string; value: string };

/** A question on screen: `answer` takes the label or text given, null when dismissed. */
export type Question = Asking & { answer: (value: string | null) => void };

export function Ask({ question }: { question: Question }) {
  const [text, set_text] = useState(question.kind === 'prompt' ? question.value : '');
  const first = useRef<HTMLInputElement & HTMLButtonElement>(null);
  useEffect(() => {
    first.current?.focus();
    if (question.kind === 'prompt') first.current?.select();
  }, [question]);

  const on_key = (event: KeyboardEvent) => {
    // Its keys stay in the dialog: Ctrl+Enter here must not send the message.
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      question.answer(null);
    } else if (event.key === 'Enter' && question.kind === 'prompt') {
      event.preventDefault();
      question.answer(text);
    }
  };

  return (
    <div class="dialog-backdrop" onKeyDownCapture={on_key}>
      <div
        class={question.kind === 'prompt' ? 'dialog prompt' : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-label={question.kind === 'choice' ? question.title : question.message}
      >
        {question.kind === 'choice' ? (
          <>
            <div class="dialog-title">{question.title}</div>
            <p class="dialog-message">{question.message}</p>
            <div class="dialog-actions">
              {question.buttons.map((label, index) => (
                <button
                  type="button"
                  key={label}
                  ref={index === 0 ? first : undefined}
                  class={index === 0 ? 'primary' : undefined}
                  onClick={() => question.answer(label)}
                >
                  {label}
                </button>
              ))}
            </div>
          </>
        ) : (
          <>
            <label class="dialog-message">
              {question.message}
              <input ref={first} value={text} onInput={(event) => set_text(event.currentTarget.value)} />
            </label>
            <div class="dialog-actions">
              <button type="button" onClick={() => question.answer(null)}>
                Annuler
              </button>
              <button type="button" class="primary" onClick={() => question.answer(text)}>
                OK
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
