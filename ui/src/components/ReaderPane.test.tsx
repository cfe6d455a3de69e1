import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { MessageView } from '../lib/types';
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
