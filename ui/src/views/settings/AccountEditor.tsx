// The form of one account: its address, password, names, colour, servers and signature, with a
// connection test, saving and removal.
import { useEffect, useRef, useState } from 'preact/hooks';
import { settingsApi } from '../../lib/api';
import { ACCOUNT_COLORS, color_slot } from '../../lib/colors';
import { confirm_dialog } from '../../lib/system';
import { error_text } from '../../lib/transport/transport';
import type { AccountCfg } from '../../lib/types';
import { ACCOUNT_PRESETS, account_label, field_number, removal_question, with_preset } from './accounts';
import { SignaturePreview } from './SignaturePreview';

type Action = 'test' | 'save';

interface Result {
  ok: boolean;
  text: string;
}

export interface AccountEditorProps {
  account: AccountCfg;
  hasPassword: boolean;
  /** Leaves the editor; the window reloads its copy. */
  close: () => void;
}

const value_of = (event: Event) => (event.currentTarget as HTMLInputElement).value;

export function AccountEditor({ account, hasPassword, close }: AccountEditorProps) {
  const [form, set_form] = useState<AccountCfg>(account);
  const [running, set_running] = useState<Action | null>(null);
  const [result, set_result] = useState<Result | null>(null);
  const email = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  const stored = form.id !== '';

  useEffect(() => {
    if (!account.id) email.current?.focus();
    return () => {
      alive.current = false;
    };
  }, []);

  const set = <K extends keyof AccountCfg>(field: K, value: AccountCfg[K]) =>
    set_form((before) => ({ ...before, [field]: value }));
  const text_field = (field: 'email' | 'password' | 'name' | 'displayName' | 'username' | 'imapHost' | 'smtpHost') => ({
    value: form[field],
    onInput: (event: Event) => set(field, value_of(event)),
  });
  const number_field = (field: 'imapPort' | 'smtpPort') => ({
    value: String(form[field]),
    onInput: (event: Event) => set(field, field_number(value_of(event))),
  });

  const run = (action: Action) => {
    if (running) return;
    set_running(action);
    set_result(null);
    const done = () => {
      if (alive.current) set_running(null);
    };
    const failed = (error: unknown) => {
      if (alive.current) set_result({ ok: false, text: error_text(error) });
    };
    if (action === 'test') {
      settingsApi
        .testAccount(form)
        .then((text) => {
          if (alive.current) set_result({ ok: true, text });
        }, failed)
        .finally(done);
    } else {
      settingsApi
        .saveAccount(form)
        .then(() => {
          if (alive.current) close();
        }, failed)
        .finally(done);
    }
  };

  const remove = async () => {
    const yes = await confirm_dialog(removal_question(form), {
      title: 'Retirer le compte',
      kind: 'warning',
      okLabel: 'Retirer',
      cancelLabel: 'Annuler',
    });
    if (!yes) return;
    try {
      await settingsApi.deleteAccount(form.id);
    } catch {
      // The editor stays open.
      return;
    }
    if (alive.current) close();
  };

  const chosen_slot = color_slot(form.colorIndex);

  return (
    <section class="form">
      <div class="sec-head">
        <h2>{stored ? account_label(form) : 'Nouveau compte'}</h2>
        <button onClick={close}>Retour</button>
      </div>
      <div class="grid">
        <label>Adresse email</label>
        <input ref={email} type="text" placeholder="prenom@entreprise.fr" {...text_field('email')} />

        <label>Mot de passe</label>
        <input
          type="password"
          placeholder={hasPassword ? 'Enregistré (laisser vide pour le garder)' : undefined}
          {...text_field('password')}
        />

        <label>Nom du compte</label>
        <input type="text" placeholder="Ex. : Pro, Perso" {...text_field('name')} />

        <label>Nom de l'expéditeur</label>
        <input type="text" placeholder="Prénom NOM" {...text_field('displayName')} />

        <label>Couleur</label>
        <div class="swatches">
          {ACCOUNT_COLORS.map((color, index) => (
            <button
              key={color}
              class={index === chosen_slot ? 'on' : undefined}
              style={{ background: color }}
              title={color}
              onClick={() => set('colorIndex', index)}
            />
          ))}
        </div>

        <label>Préréglage</label>
        <div class="presets">
          {ACCOUNT_PRESETS.map((preset) => (
            <button key={preset.label} onClick={() => set_form((before) => with_preset(before, preset))}>
              {preset.label}
            </button>
          ))}
        </div>

        <label>Réception (IMAP)</label>
        <div class="inline">
          <input class="host" type="text" {...text_field('imapHost')} />
          <input class="port" type="number" {...number_field('imapPort')} />
          <label class="check">
            <input
              type="checkbox"
              checked={form.imapSsl}
              onChange={(event) => set('imapSsl', (event.currentTarget as HTMLInputElement).checked)}
            />{' '}
            SSL
          </label>
        </div>

        <label>Envoi (SMTP)</label>
        <div class="inline">
          <input class="host" type="text" {...text_field('smtpHost')} />
          <input class="port" type="number" {...number_field('smtpPort')} />
          <select
            value={form.smtpSecurity}
            onChange={(event) =>
              set('smtpSecurity', (event.currentTarget as HTMLSelectElement).value as AccountCfg['smtpSecurity'])
            }
          >
            <option value="SSL">SSL</option>
            <option value="STARTTLS">STARTTLS</option>
            <option value="NONE">Aucune</option>
          </select>
        </div>

        <label>Identifiant</label>
        <input type="text" placeholder="Laisser vide : l'adresse email" {...text_field('username')} />

        <label>Signature</label>
        <textarea
          rows={5}
          placeholder="<p>Prénom NOM<br>Société · 06 00 00 00 00</p>"
          value={form.signature}
          onInput={(event) => set('signature', (event.currentTarget as HTMLTextAreaElement).value)}
        />
        {form.signature.trim() !== '' && (
          <>
            <span />
            <SignaturePreview signature={form.signature} />
          </>
        )}
      </div>

      {result && <div class={result.ok ? 'ok' : 'error'}>{result.text}</div>}

      <div class="actions">
        {stored && (
          <button class="danger" onClick={() => void remove()}>
            Retirer le compte
          </button>
        )}
        <div class="gap" />
        <button disabled={running !== null} onClick={() => run('test')}>
          {running === 'test' ? 'Essai…' : 'Tester la connexion'}
        </button>
        <button class="primary" disabled={running !== null} onClick={() => run('save')}>
          Enregistrer
        </button>
      </div>
    </section>
  );
}
