// The main window as the back-end's events reach it: new mail told by the watcher, rows that
// rules moved into the folder on screen, the warning of a message sent without its Sent copy.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import type { Folder, Summary } from '../../lib/types';
import { install_fake_desktop, remove_fake_desktop } from '../../test/fake_desktop';
import { failure_line } from './MessageList';
import { MainWindow } from './MainWindow';

const summary = (uid: number, subject: string): Summary => ({
  uid,
  subject,
  fromName: 'Expéditeur',
  fromAddress: 'exp@example.org',
  date: 1_700_000_000_000 + uid * 60_000,
  seen: false,
  flagged: false,
  answered: false,
  size: 10,
  to: '',
  hasAttachment: false,
  category: 0,
});

const folder = (path: string, role: Folder['role'], unread = 0): Folder => ({
  path,
  name: path,
  depth: 0,
  role,
  unread,
  duplicateOf: '',
});

interface Backend {
  /** Messages on the server, by "account|folder". */
  server: Map<string, Summary[]>;
  /** The cached lists, by "account|folder". */
  cache: Map<string, Summary[]>;
  calls: [string, Record<string, unknown>][];
}

function backend(): Backend {
  const b: Backend = {
    server: new Map([
      ['a|INBOX', [summary(1, 'Ancien A')]],
      ['b|INBOX', [summary(1, 'Ancien B')]],
      ['a|Promos', [summary(1, 'Vieille promo')]],
    ]),
    cache: new Map(),
    calls: [],
  };
  install_fake_desktop((body) => {
    const name = String(body.command);
    const args = body.args === undefined ? {} : (JSON.parse(String(body.args)) as Record<string, unknown>);
    b.calls.push([name, args]);
    const key = `${String(args.account)}|${String(args.folder)}`;
    switch (name) {
      case 'accounts':
        return {
          value: ['a', 'b'].map((id) => ({ id, name: id.toUpperCase(), email: `${id}@x.fr`, displayName: '', signature: '', color: '#333' })),
        };
      case 'folders':
        return { value: [folder('INBOX', 'inbox', 1), folder('Promos', '')] };
      case 'messages':
        return { value: b.server.get(key) ?? [] };
      case 'cached_messages':
        return { value: b.cache.get(key) ?? null };
      case 'search_all':
        // A plain array of hits, each naming its account and folder first.
        return {
          value: [...b.server].flatMap(([where, rows]) => {
            const [account, folder] = where.split('|');
            return rows.filter((row) => row.subject.includes(String(args.text))).map((row) => ({ account, folder, ...row }));
          }),
        };
      default:
        return { value: null };
    }
  });
  return b;
}

async function settle() {
  for (let i = 0; i < 8; i++) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  }
}

let host: HTMLElement | null = null;
afterEach(() => {
  if (host) act(() => render(null, host!));
  host?.remove();
  host = null;
  remove_fake_desktop();
});

async function open() {
  host = document.createElement('div');
  document.body.append(host);
  act(() => render(<MainWindow query={new URLSearchParams('')} />, host!));
  await settle();
  return host;
}

const has_row = (text: string) => [...host!.querySelectorAll('.list .row')].some((row) => row.textContent?.includes(text));
const event = async (name: string, payload: unknown) => {
  act(() => window.__ovmailEvent!(name, JSON.stringify(payload)));
  await settle();
};
const calls_of = (b: Backend, name: string) => b.calls.filter(([called]) => called === name).map(([, args]) => args);

describe('main window and the mail events', () => {
  it('shows the new mail the watcher put in the cache without asking the server for any list', async () => {
    const b = backend();
    await open();
    expect(has_row('Ancien A')).toBe(true);
    expect(has_row('Ancien B')).toBe(true);
    b.calls.length = 0;
    b.cache.set('a|INBOX', [summary(2, 'Tout neuf'), summary(1, 'Ancien A')]);
    await event('mail-changed', { account: 'a', folder: 'INBOX', newMessages: 1 });
    expect(has_row('Tout neuf')).toBe(true);
    expect(has_row('Ancien B')).toBe(true);
    expect(calls_of(b, 'messages')).toEqual([]);
    // Only the account that changed has its folders read again.
    expect(calls_of(b, 'folders')).toEqual([{ account: 'a' }]);
  });

  it('reads the account’s list alone when the cache holds nothing new', async () => {
    const b = backend();
    await open();
    b.calls.length = 0;
    b.server.set('a|INBOX', [summary(2, 'Du serveur'), summary(1, 'Ancien A')]);
    await event('mail-changed', { account: 'a', folder: 'INBOX', newMessages: 1 });
    expect(has_row('Du serveur')).toBe(true);
    expect(has_row('Ancien B')).toBe(true);
    expect(calls_of(b, 'messages')).toEqual([expect.objectContaining({ account: 'a', folder: 'INBOX' })]);
  });

  it('shows a message a rule moved into the folder on screen, without a click', async () => {
    const b = backend();
    await open();
    act(() => (host!.querySelector('.account-head') as HTMLElement).click());
    await settle();
    act(() => (host!.querySelector('.folder[title="Promos"]') as HTMLElement).click());
    await settle();
    expect(has_row('Vieille promo')).toBe(true);
    b.server.set('a|Promos', [summary(2, 'Soldes'), summary(1, 'Vieille promo')]);
    await event('mail-changed', { account: 'a', folder: 'INBOX', newMessages: 1, folders: ['INBOX', 'Promos'] });
    expect(has_row('Soldes')).toBe(true);
  });

  it('tells the warning of a message sent without its copy in "Envoyés"', async () => {
    backend();
    await open();
    const text = "Message envoyé, mais pas copié dans « Envoyés » : no response: Mailbox doesn't exist: Sent";
    await event('mail-sent-warning', { account: 'a', text });
    expect(host!.querySelector('.toast')?.textContent).toBe(text);
  });
});

describe('search everywhere', () => {
  it('lists the hits of every account with their folder', async () => {
    const b = backend();
    b.server.set('b|Promos', [summary(5, 'Devis signé')]);
    b.server.set('a|INBOX', [summary(3, 'Devis envoyé'), summary(1, 'Ancien A')]);
    await open();
    const field = host!.querySelector<HTMLInputElement>('.search input')!;
    act(() => {
      field.value = 'Devis';
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
    act(() => {
      field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    });
    await settle();
    expect(calls_of(b, 'search_all')).toEqual([{ text: 'Devis' }]);
    expect(host!.querySelector('.list-title')?.textContent).toBe('Résultats partout');
    expect(host!.querySelector('.list-titles .muted')?.textContent).toBe('2 trouvés dans tous les comptes');
    const rows = [...host!.querySelectorAll('.list .row')];
    expect(rows.map((row) => row.querySelector('.where')?.textContent)).toEqual(['INBOX', 'Promos']);
    expect(rows.map((row) => row.textContent?.includes('Devis'))).toEqual([true, true]);
  });
});

describe('failure_line', () => {
  it.each([
    ['a refused login', 'A : identification refusée (no response: Authentication failed.)', ': identification refusée (no response: Authentication failed.)'],
    ['a server out of reach', 'A : le serveur imap.x.fr ne répond pas', 'injoignable : le serveur imap.x.fr ne répond pas'],
    ['a text without the name', 'connexion interrompue', 'injoignable : connexion interrompue'],
  ])('%s', (_name, failure, line) => {
    expect(failure_line('A', failure)).toBe(line);
  });
});
