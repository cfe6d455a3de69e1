// A small dialog of the main window: a question with an optional text field and choices.
import { useEffect, useRef, useState } from 'preact/hooks';

export interface PromptSpec {
  title: string;
  text?: string;
  /** The field's first text; without it the dialog has no field. */
  value?: string;
  placeholder?: string;
  choices?: [key: string, label: string][];
  ok: string;
  danger?: boolean;
  onOk: (text: string, choice: string) => void;
}

export function PromptDialog({ spec, onClose }: { spec: PromptSpec; onClose: () => void }) {
  const [text, set_text] = useState(spec.value ?? '');
  const [choice, set_choice] = useState(spec.choices?.[0]?.[0] ?? '');
  const field = useRef<HTMLInputElement>(null);
  const first_choice = useRef<HTMLInputElement>(null);
  const has_field = spec.value !== undefined;

  useEffect(() => {
    (has_field ? field.current : first_choice.current)?.focus();
  }, []);

  const confirm = () => {
    const trimmed = has_field ? text.trim() : '';
    if (has_field && trimmed === '') return;
    onClose();
    spec.onOk(trimmed, choice);
  };

  return (
    <div
      class="modal-back"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        class="modal prompt"
        role="dialog"
        aria-label={spec.title}
        onKeyDown={(event) => {
          if (event.key === 'Enter') {
            event.preventDefault();
            confirm();
          } else if (event.key === 'Escape') {
            event.preventDefault();
            onClose();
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
          <button type="button" onClick={onClose}>
            Annuler
          </button>
          <button type="button" class={spec.danger ? 'primary danger-fill' : 'primary'} onClick={confirm}>
            {spec.ok}
          </button>
        </div>
      </div>
    </div>
  );
}
