// The page's small dialog: a question with an optional text field, choices and buttons. The
// main window asks for names and choices with it, the composer for a link's address and, where
// the bridge's message box has too few buttons, for a choice among several.
import { useEffect, useRef, useState } from 'preact/hooks';

interface Question {
  title: string;
  text?: string;
  /** The field's first text; without it the dialog has no field. */
  value?: string;
  placeholder?: string;
  /** The field's text is selected on opening, so that typing replaces it. */
  selectValue?: boolean;
  /** A blank field confirms too (as ""); otherwise confirming waits for a text. */
  blankAllowed?: boolean;
  choices?: [key: string, label: string][];
  /** A press outside the dialog leaves it open, as the system's message boxes do. */
  keepOnOutsidePress?: boolean;
}

/** The footer: "Annuler" and the confirming button, or a message box's own buttons. */
type Footer =
  | { ok: string; danger?: boolean; buttons?: undefined }
  /** The first button is the primary one and takes the focus; `onOk` gets the label pressed as the choice. */
  | { buttons: string[]; ok?: undefined; danger?: undefined };

/** What the dialog asks, without what its answers do. */
export type Asking = Question & Footer;

export type PromptSpec = Asking & {
  /** Runs after the dialog closed, with the trimmed text and the chosen key. */
  onOk: (text: string, choice: string) => void;
  /** Runs after the dialog closed without an answer. */
  onCancel?: () => void;
};

export function PromptDialog({ spec, onClose }: { spec: PromptSpec; onClose: () => void }) {
  const [text, set_text] = useState(spec.value ?? '');
  const [choice, set_choice] = useState(spec.choices?.[0]?.[0] ?? '');
  const field = useRef<HTMLInputElement>(null);
  const first_choice = useRef<HTMLInputElement>(null);
  const first_button = useRef<HTMLButtonElement>(null);
  const has_field = spec.value !== undefined;

  useEffect(() => {
    (has_field ? field.current : (first_choice.current ?? first_button.current))?.focus();
    if (spec.selectValue) field.current?.select();
  }, []);

  const answer = (text: string, choice: string) => {
    onClose();
    spec.onOk(text, choice);
  };
  const confirm = () => {
    const trimmed = has_field ? text.trim() : '';
    if (has_field && trimmed === '' && !spec.blankAllowed) return;
    answer(trimmed, choice);
  };
  const cancel = () => {
    onClose();
    spec.onCancel?.();
  };

  return (
    <div
      class="modal-back"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget && !spec.keepOnOutsidePress) cancel();
      }}
    >
      <div
        class={spec.buttons ? 'modal' : 'modal prompt'}
        role="dialog"
        aria-modal="true"
        aria-label={spec.title}
        onKeyDown={(event) => {
          // Its keys stay in the dialog: the composer's Ctrl+Enter must not send from here.
          event.stopPropagation();
          // In a message box, Enter presses the focused button.
          if (event.key === 'Enter' && !spec.buttons) {
            event.preventDefault();
            confirm();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            cancel();
          }
        }}
      >
        <h2>{spec.title}</h2>
        {spec.text && <p class="muted">{spec.text}</p>}
        {has_field && (
          <input
            ref={field}
            type="text"
            value={text}
            placeholder={spec.placeholder}
            aria-label={spec.title}
            onInput={(event) => set_text(event.currentTarget.value)}
          />
        )}
        {spec.choices?.map(([key, label], index) => (
          <label class="check big" key={key}>
            <input
              ref={index === 0 ? first_choice : undefined}
              type="radio"
              name="prompt-choice"
              checked={choice === key}
              onChange={() => set_choice(key)}
            />{' '}
            {label}
          </label>
        ))}
        <div class="ev-actions">
          <span class="grow" />
          {spec.buttons ? (
            spec.buttons.map((label, index) => (
              <button
                type="button"
                key={label}
                ref={index === 0 ? first_button : undefined}
                class={index === 0 ? 'primary' : undefined}
                onClick={() => answer('', label)}
              >
                {label}
              </button>
            ))
          ) : (
            <>
              <button type="button" onClick={cancel}>
                Annuler
              </button>
              <button type="button" class={spec.danger ? 'primary danger-fill' : 'primary'} onClick={confirm}>
                {spec.ok}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
