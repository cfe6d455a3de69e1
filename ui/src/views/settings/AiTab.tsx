// The tab "Assistant IA": the provider, the cloud providers' keys and models, the local model
// server's address and model, and the style of written messages. A stored key never comes back:
// the tab only knows whether one is stored.
import { Fragment } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { settingsApi } from '../../lib/api';
import { error_text } from '../../lib/transport/transport';
import type { AiForm } from '../../lib/types';
import type { TabProps } from './SettingsWindow';

const PROVIDERS: readonly { value: string; label: string }[] = [
  { value: '', label: 'Aucun' },
  { value: 'ollama', label: 'Ollama (sur cet ordinateur)' },
  { value: 'claude', label: 'Claude' },
  { value: 'openai', label: 'ChatGPT' },
];

const KEPT_KEY = 'Clé enregistrée (laisser vide pour la garder)';

// The cloud providers: a key, never shown back, and a model, each in its own fields of the form.
const CLOUD = [
  {
    provider: 'claude',
    keyLabel: 'Clé Claude',
    key: 'claudeKey',
    stored: 'hasClaudeKey',
    keyHint: 'sk-ant-…',
    model: 'claudeModel',
    modelHint: 'claude-sonnet-5-5',
  },
  {
    provider: 'openai',
    keyLabel: 'Clé ChatGPT',
    key: 'openaiKey',
    stored: 'hasOpenaiKey',
    keyHint: 'sk-…',
    model: 'openaiModel',
    modelHint: 'gpt-5-mini',
  },
] as const;

interface Result {
  ok: boolean;
  text: string;
}

/** "Ollama répond : 3 modèles installés." */
export function models_line(count: number): string {
  const s = count > 1 ? 's' : '';
  return `Ollama répond : ${count} modèle${s} installé${s}.`;
}

/** The model choices: the form's model first when the server does not list it. */
export function model_options(model: string, listed: readonly string[]): { value: string; label: string }[] {
  const options = listed.includes(model) ? [] : [{ value: model, label: model === '' ? '(par défaut)' : model }];
  return [...options, ...listed.map((name) => ({ value: name, label: name }))];
}

const value_of = (event: Event) => (event.currentTarget as HTMLInputElement).value;

export function AiTab({ copy, reload }: TabProps) {
  const [form, set_form] = useState<AiForm>(() => ({ ...copy.ai, claudeKey: '', openaiKey: '' }));
  const [models, set_models] = useState<string[]>([]);
  const [result, set_result] = useState<Result | null>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const set = <K extends keyof AiForm>(field: K, value: AiForm[K]) => set_form((before) => ({ ...before, [field]: value }));

  const test = (url: string) => {
    settingsApi.ollamaModels(url).then(
      (names) => {
        if (!alive.current) return;
        set_models(names);
        set_result({ ok: true, text: models_line(names.length) });
      },
      (error: unknown) => alive.current && set_result({ ok: false, text: error_text(error) }),
    );
  };

  // The server is asked each time the local provider is chosen, the first showing included.
  const provider = form.provider;
  useEffect(() => {
    if (provider === 'ollama') test(form.ollamaUrl);
  }, [provider]);

  const save = () => {
    settingsApi.saveAi(form).then(
      () => {
        if (!alive.current) return;
        set_result({ ok: true, text: 'Enregistré.' });
        set_form((before) => ({ ...before, claudeKey: '', openaiKey: '' }));
        void reload();
      },
      (error: unknown) => alive.current && set_result({ ok: false, text: error_text(error) }),
    );
  };

  return (
    <section class="form">
      <div class="sec-head">
        <h2>Assistant IA</h2>
      </div>
      <div class="providers">
        {PROVIDERS.map(({ value, label }) => (
          <label key={value} class={form.provider === value ? 'provider on' : 'provider'}>
            <input
              type="radio"
              name="provider"
              checked={form.provider === value}
              onChange={() => set('provider', value)}
            />{' '}
            {label}
          </label>
        ))}
      </div>
      <div class="grid">
        {form.provider === 'ollama' && (
          <>
            <label>Adresse d'Ollama</label>
            <div class="inline">
              <input class="host" type="text" value={form.ollamaUrl} onInput={(e) => set('ollamaUrl', value_of(e))} />
              <button onClick={() => test(form.ollamaUrl)}>Tester</button>
            </div>
            <label>Modèle</label>
            <select value={form.ollamaModel} onChange={(e) => set('ollamaModel', value_of(e))}>
              {model_options(form.ollamaModel, models).map((option) => (
                <option key={option.value} value={option.value}>
                  {option.label}
                </option>
              ))}
            </select>
          </>
        )}
        {CLOUD.filter((cloud) => cloud.provider === form.provider).map((cloud) => (
          <Fragment key={cloud.provider}>
            <label>{cloud.keyLabel}</label>
            <input
              type="password"
              autocomplete="off"
              placeholder={copy.ai[cloud.stored] ? KEPT_KEY : cloud.keyHint}
              value={form[cloud.key]}
              onInput={(e) => set(cloud.key, value_of(e))}
            />
            <label>Modèle</label>
            <input
              type="text"
              placeholder={cloud.modelHint}
              value={form[cloud.model]}
              onInput={(e) => set(cloud.model, value_of(e))}
            />
          </Fragment>
        ))}
        {form.provider !== '' && (
          <>
            <label>Style des messages</label>
            <textarea
              rows={3}
              placeholder="Ex. : vouvoiement, ton professionnel et cordial, réponses concises."
              value={form.style}
              onInput={(e) => set('style', value_of(e))}
            />
          </>
        )}
      </div>
      {form.provider !== '' && form.provider !== 'ollama' && (
        <p class="muted small">
          Avec Claude ou ChatGPT, le texte du message concerné est envoyé directement de cet ordinateur au fournisseur,
          avec votre clé. Rien ne passe par ORVELO.
        </p>
      )}
      {result && <div class={result.ok ? 'ok' : 'error'}>{result.text}</div>}
      <div class="actions">
        <div class="gap" />
        <button class="primary" onClick={save}>
          Enregistrer
        </button>
      </div>
    </section>
  );
}
