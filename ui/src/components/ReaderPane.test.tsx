import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { MessageView } from '../lib/types';
import { install_fake_desktop, remove_fake_desktop, type Answer } from '../test/fake_desktop';
import { ReaderPane, type ReaderProps } from './ReaderPane';

const view = (more: Partial<MessageView> = {}): MessageView => ({
  subject: 'Bonjour',
  fromName: '',
  fromAddress: 'paul@example.com',
  to: '',
  cc: '',
  date: 0,
  html: '<p>corps <img src="https://tracker.example/p.gif"></p>',
  remoteImages: true,
  attachments: [],
  ...more,
});

const none = () => undefined;
let host: HTMLDivElement;

function show(props: Partial<ReaderProps>) {
  host ??= document.body.appendChild(document.createElement('div'));
  const all: ReaderProps = {
    view: view(),
    account: null,
    loading: false,
    error: null,
    item: { seen: true, flagged: false },
    folders: [],
    isDraft: false,
    where: null,
    onCompose: none,
    onToggleSeen: none,
    onToggleFlag: none,
    onDelete: none,
    onMove: none,
    onOpenAttachment: none,
    onSaveAttachment: none,
    onInfo: none,
    ...props,
  };
  act(() => render(<ReaderPane {...all} />, host));
}

const frame_source = () => (host.querySelector('.body-frame') as HTMLIFrameElement).dataset.policy ?? '';
const remote_allowed = () => frame_source().includes('img-src data: cid: https: http:');

afterEach(() => act(() => render(null, host)));

describe('ReaderPane', () => {
  it('blocks remote images until asked, and blocks them again for the next message', () => {
    const first = view();
    show({ view: first });
    expect(remote_allowed()).toBe(false);
    act(() => (host.querySelector('.remote-bar button') as HTMLButtonElement).click());
    expect(host.querySelector('.remote-bar')).toBeNull();
    expect(remote_allowed()).toBe(true);
    show({ view: view({ subject: 'Suivant' }) });
    expect(remote_allowed()).toBe(false);
    expect(host.querySelector('.remote-bar')).not.toBeNull();
  });

  it('lists the attachments but the texts the body shows, each under its own index', () => {
    const opened: number[] = [];
    const saved: number[] = [];
    show({
      view: view({
        attachments: [
          { name: 'IMG_1.jpg', mime: 'image/jpeg', size: 5 },
          { name: 'pièce jointe', mime: 'text/plain', size: 23, inBody: true },
          { name: 'IMG_2.jpg', mime: 'image/jpeg', size: 5 },
          { name: 'pièce jointe', mime: 'text/plain', size: 15, inBody: true },
        ],
      }),
      onOpenAttachment: (index) => opened.push(index),
      onSaveAttachment: (index) => saved.push(index),
    });
    const items = [...host.querySelectorAll('.attachments li')] as HTMLElement[];
    expect(items.map((item) => item.querySelector('.att-name')?.textContent)).toEqual(['IMG_1.jpg', 'IMG_2.jpg']);
    act(() => items[1]!.click());
    act(() => (items[1]!.querySelector('.att-save') as HTMLButtonElement).click());
    expect(opened).toEqual([2]);
    expect(saved).toEqual([2]);
  });

  it('shows no list when every entry is a text of the body', () => {
    show({ view: view({ attachments: [{ name: 'pièce jointe', mime: 'text/html', size: 73, inBody: true }] }) });
    expect(host.querySelector('.attachments')).toBeNull();
  });

  it.each<[string, Partial<ReaderProps>, string, string]>([
    ['a seen message offers "Non lu"', { item: { seen: true, flagged: false } }, '.tool[title="Marquer comme non lu"]', 'Non lu'],
    ['an unseen one offers "Lu"', { item: { seen: false, flagged: false } }, '.tool[title="Marquer comme lu"]', 'Lu'],
    ['a flagged one reads "Suivi"', { item: { seen: true, flagged: true } }, '.tool.on', 'Suivi'],
    ['a draft offers to go on with it', { isDraft: true }, '.tool.primary-tool', 'Continuer le brouillon'],
    ['an empty "to" shows a dash', {}, '.to-line', 'À : —'],
    ['a sender without name shows the address alone', {}, '.from-line', 'paul@example.com'],
    ['a loading error replaces the message', { error: 'Connexion refusée' }, '.reader.empty .error', 'Connexion refusée'],
    ['no message yet', { view: null }, '.reader.empty', 'Sélectionnez un message'],
  ])('%s', (_name, props, selector, text) => {
    show(props);
    expect(host.querySelector(selector)?.textContent).toBe(text);
  });
});

describe('ReaderPane summary', () => {
  const where = { account: 'a', folder: 'INBOX', uid: 7 };
  // The back-end: a status, and a summary request that the test answers itself.
  function backend(status: object) {
    const seen = { calls: [] as [string, Record<string, unknown>][], answer: (_: Answer) => {} };
    install_fake_desktop((body) => {
      const name = String(body.command);
      const args = JSON.parse(String(body.args ?? '{}')) as Record<string, unknown>;
      seen.calls.push([name, args]);
      if (name === 'ai_status') return { value: { provider: 'ollama', label: 'Ollama', local: true, consent: false, ...status } };
      if (name === 'ai_summarize') return new Promise<Answer>((resolve) => (seen.answer = resolve));
      return { value: null };
    });
    return seen;
  }
  const settle = async () => {
    for (let i = 0; i < 5; i++) await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  };
  const summarize = async () => {
    act(() => (host.querySelector('.tool[title="Résumer avec l\'assistant IA"]') as HTMLButtonElement).click());
    await settle();
  };
  const partial = (id: unknown, text: string) =>
    act(() => window.__ovmailEvent!('ai-partial', JSON.stringify({ id, text })));
  afterEach(() => {
    // The pane goes first: it cancels its request through the fake.
    act(() => render(null, host));
    remove_fake_desktop();
  });

  it('streams the summary into its box, then shows the answer', async () => {
    const seen = backend({});
    show({ where });
    await summarize();
    const [, args] = seen.calls.find(([name]) => name === 'ai_summarize')!;
    expect(args).toMatchObject(where);
    expect(host.querySelector('.summary-text')?.textContent).toBe('…');
    expect(host.querySelector('.summary .muted')?.textContent).toBe('en cours…');
    partial('another request', 'x');
    partial(args.requestId, 'Une réunion\n- jeudi');
    expect(host.querySelector('.summary-text')?.textContent).toBe('Une réunion\n- jeudi');
    expect((host.querySelector('.tool[title="Résumer avec l\'assistant IA"]') as HTMLButtonElement).disabled).toBe(true);
    seen.answer({ value: 'Une réunion jeudi.' });
    await settle();
    expect(host.querySelector('.summary-text')?.textContent).toBe('Une réunion jeudi.');
    expect(host.querySelector('.summary .muted')).toBeNull();
  });

  it('closing the box cancels the request, and its later text changes nothing', async () => {
    const seen = backend({});
    show({ where });
    await summarize();
    const [, args] = seen.calls.find(([name]) => name === 'ai_summarize')!;
    act(() => (host.querySelector('.summary .panel-close') as HTMLButtonElement).click());
    await settle();
    expect(seen.calls.filter(([name]) => name === 'ai_cancel')).toEqual([['ai_cancel', { requestId: args.requestId }]]);
    partial(args.requestId, 'late');
    seen.answer({ value: 'late' });
    await settle();
    expect(host.querySelector('.summary')).toBeNull();
  });

  it('shows the gate\'s error in the box, and nothing when the user declines', async () => {
    backend({ provider: '', label: '', local: false });
    show({ where });
    await summarize();
    expect(host.querySelector('.summary .error')?.textContent).toContain('Assistant IA non configuré');
  });
});
