// An address field: one chip per recipient, a text input, and suggestions from the contacts.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import './RecipientField.css';
import {
  add_contact,
  add_recipients,
  comma_ends_recipient,
  holds_separator,
  recipient_label,
  recipient_valid,
  suggestions,
} from './recipients';

export interface RecipientFieldProps {
  label: string;
  list: string[];
  onChange: (list: string[]) => void;
  contacts: readonly string[];
  /** The input takes the focus when the field is first shown. */
  autoFocus?: boolean;
  extra?: ComponentChildren;
}

export function RecipientField({ label, list, onChange, contacts, autoFocus, extra }: RecipientFieldProps) {
  const [typed, set_typed] = useState('');
  const [highlight, set_highlight] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const shown = useMemo(() => suggestions(contacts, list, typed), [contacts, list, typed]);

  useEffect(() => {
    if (autoFocus) input.current?.focus();
  }, []);

  const add = (text: string, whole = false) => {
    onChange(whole ? add_contact(list, text) : add_recipients(list, text));
    set_typed('');
    set_highlight(0);
  };

  const on_key = (event: KeyboardEvent) => {
    const key = event.key;
    if (shown.length > 0 && (key === 'ArrowDown' || key === 'ArrowUp')) {
      event.preventDefault();
      const step = key === 'ArrowDown' ? 1 : shown.length - 1;
      set_highlight((highlight + step) % shown.length);
      return;
    }
    let adding: string | null = null;
    let contact = false;
    if (key === 'Enter' || key === 'Tab' || key === ';') {
      if (shown.length > 0) {
        adding = shown[Math.min(highlight, shown.length - 1)] ?? null;
        contact = true;
      } else if (typed.trim() !== '') adding = typed;
    } else if (key === ',' && comma_ends_recipient(typed)) {
      // A comma within quotes, brackets or after words alone goes into the text.
      adding = typed;
    } else if (key === 'Backspace' && typed === '' && list.length > 0) {
      onChange(list.slice(0, -1));
      return;
    }
    if (adding === null) return;
    event.preventDefault();
    add(adding, contact);
  };

  const on_paste = (event: ClipboardEvent) => {
    const text = event.clipboardData?.getData('text') ?? '';
    if (!holds_separator(text)) return;
    event.preventDefault();
    add(text);
  };

  return (
    <div class="field recipient-field" onClick={() => input.current?.focus()}>
      <span class="field-label">{label}</span>
      <div class="chips">
        {list.map((recipient) => {
          const valid = recipient_valid(recipient);
          return (
            <span key={recipient} class={valid ? 'chip' : 'chip bad'} title={valid ? recipient : 'Adresse invalide'}>
              <span class="chip-text">{recipient_label(recipient)}</span>
              <button
                type="button"
                class="chip-x"
                tabIndex={-1}
                aria-label="Retirer"
                onClick={(event) => {
                  event.stopPropagation();
                  onChange(list.filter((other) => other !== recipient));
                }}
              >
                ×
              </button>
            </span>
          );
        })}
        <input
          ref={input}
          class="chip-input"
          aria-label={label}
          value={typed}
          spellcheck={false}
          autocomplete="off"
          onInput={(event) => {
            set_typed(event.currentTarget.value);
            set_highlight(0);
          }}
          onKeyDown={on_key}
          onPaste={on_paste}
          onBlur={() => {
            if (typed.trim() !== '') add(typed);
          }}
        />
      </div>
      {extra}
      {shown.length > 0 && (
        <div class="suggest" role="listbox">
          {shown.map((contact, index) => (
            <button
              type="button"
              key={contact}
              class={index === highlight ? 'on' : undefined}
              role="option"
              aria-selected={index === highlight}
              onMouseDown={(event) => {
                // Chosen without taking the focus from the input.
                event.preventDefault();
                add(contact, true);
              }}
            >
              {contact}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
