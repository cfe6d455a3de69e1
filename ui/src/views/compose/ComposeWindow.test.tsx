// The composer against a stand-in desktop host: what it sends, stores and asks.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { recovery_keys } from '../../lib/storage';
import type { AccountInfo } from '../../lib/types';
import { install_fake_desktop, remove_fake_desktop, type Answer, type Body } from '../../test/fake_desktop';
import { ComposeWindow } from './ComposeWindow';

const ACCOUNTS: AccountInfo[] = [
  { id: 'a', name: 'Perso', email: 'moi@exemple.fr', displayName: 'Moi', signature: '', color: '#0f9d58' },
];

interface Composer {
  posted: Body[];
  root: HTMLElement;
  commands: (name: string) => Record<string, unknown>[];
  windowOps: () => string[];
}

/** Opens a composer; `answers` replaces the stand-in answers of some commands. */
function open(query: string, answers: Record<string, (args: Record<string, unknown>) => Answer | Promise<Answer>> = {}): Composer {
  const defaults: Record<string, () => Answer> = {
    accounts: () => ({ value: ACCOUNTS }),
    contacts: () => ({ value: ['Anne Martin <anne@exemple.fr>'] }),
    send_mail: () => ({ value: null }),
    save_draft: () => ({ value: null }),
  };
  const posted = install_fake_desktop(async (body) => {
    if (typeof body.command === 'string') {
      const args = JSON.parse(String(body.args)) as Record<string, unknown>;
      const answer = answers[body.command] ?? defaults[body.command];
      return answer ? answer(args) : { error: `Command ${body.command} not found` };
    }
    if (body.window === 'message_box') return { value: body.okLabel };
    return { value: null };
  });
  const root = document.createElement('div');
  document.body.appendChild(root);
  act(() => render(<ComposeWindow query={new URLSearchParams(query)} />, root));
  return {
    posted,
    root,
    commands: (name) =>
      posted.filter((body) => body.command === name).map((body) => JSON.parse(String(body.args)) as Record<string, unknown>),
    windowOps: () => posted.filter((body) => typeof body.window === 'string').map((body) => String(body.window)),
  };
}

const find = (root: HTMLElement, selector: string) => {
  const found = root.querySelector<HTMLElement>(selector);
  if (!found) throw new Error(`no ${selector}`);
  return found;
};

/** Waits for what the composer does next, under one long limit: a check that holds ends it. */
const until = <T,>(check: () => T | Promise<T>) => vi.waitFor(check, { timeout: 30000, interval: 20 });

const ready = (composer: Composer) => until(() => expect(find(composer.root, '.send').hasAttribute('disabled')).toBe(false));

function type_into(input: HTMLInputElement, text: string) {
  act(() => {
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function add_recipient(root: HTMLElement, label: string, text: string) {
  const input = find(root, `input[aria-label="${label}"]`) as HTMLInputElement;
  type_into(input, text);
  act(() => {
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  });
}

function ctrl(root: HTMLElement, key: string) {
  const event = new KeyboardEvent('keydown', { key, ctrlKey: true, bubbles: true, cancelable: true });
  act(() => {
    find(root, '.editor').dispatchEvent(event);
  });
  return event;
}

function close_request() {
  act(() => window.__ovmailEvent!('window-close-requested', 'null'));
}

afterEach(() => {
  act(() => {
    for (const root of [...document.body.children]) render(null, root);
  });
  document.body.innerHTML = '';
  remove_fake_desktop();
  window.localStorage.clear();
  vi.useRealTimers();
});

describe('sending', () => {
  it('Ctrl+Enter before the composer is ready sends nothing, and sends once it is', async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const composer = open('compose=1&mode=new', {
      accounts: async () => {
        await held;
        return { value: ACCOUNTS };
      },
    });
    await until(() => expect(composer.commands('accounts')).toHaveLength(1));
    // Written while the composer still loads: addressed and titled, yet not to be sent.
    add_recipient(composer.root, 'À', 'paul@exemple.fr');
    type_into(find(composer.root, '.subject-input') as HTMLInputElement, 'Devis');
    expect(ctrl(composer.root, 'Enter').defaultPrevented).toBe(true);
    expect(find(composer.root, '.send').hasAttribute('disabled')).toBe(true);
    release();
    await ready(composer);
    expect(composer.commands('send_mail')).toEqual([]);
    expect(composer.root.querySelector('.compose-error')).toBeNull();

    ctrl(composer.root, 'Enter');
    await until(() => expect(composer.commands('send_mail')).toHaveLength(1));
    expect(composer.commands('send_mail')[0]!['draft']).toMatchObject({ account: 'a', to: ['paul@exemple.fr'], subject: 'Devis' });
    // Sent: the window goes without a further question.
    await until(() => expect(composer.windowOps()).toContain('destroy'));
  });

  it('without any recipient shows its text and sends nothing', async () => {
    const composer = open('compose=1&mode=new');
    await ready(composer);
    act(() => find(composer.root, '.send').click());
    await until(() => expect(find(composer.root, '.compose-error').textContent).toBe('Ajoutez au moins un destinataire.'));
    expect(composer.commands('send_mail')).toEqual([]);
  });

  it('a message sent but not kept in "Envoyés" says so before its window goes', async () => {
    const warning = "Message envoyé, mais pas copié dans « Envoyés » : no response: Mailbox doesn't exist: Sent";
    const composer = open('compose=1&mode=new', { send_mail: () => ({ value: warning }) });
    await ready(composer);
    add_recipient(composer.root, 'À', 'paul@exemple.fr');
    type_into(find(composer.root, '.subject-input') as HTMLInputElement, 'Devis');
    act(() => find(composer.root, '.send').click());
    await until(() => expect(composer.windowOps()).toContain('destroy'));
    expect(composer.posted.filter((body) => body.window === 'message_box')).toEqual([
      expect.objectContaining({ message: warning, title: 'Message envoyé', kind: 'warning', okLabel: 'OK' }),
    ]);
    const ops = composer.windowOps();
    expect(ops.indexOf('message_box')).toBeLessThan(ops.indexOf('destroy'));
  });

  it('a refused send leaves everything as it was, with the error shown', async () => {
    const composer = open('compose=1&mode=new', { send_mail: () => ({ error: 'Adresse refusée par le serveur' }) });
    await ready(composer);
    add_recipient(composer.root, 'À', 'paul@exemple.fr');
    type_into(find(composer.root, '.subject-input') as HTMLInputElement, 'Devis');
    act(() => find(composer.root, '.send').click());
    await until(() => expect(find(composer.root, '.compose-error').textContent).toBe('Adresse refusée par le serveur'));
    expect(find(composer.root, '.send').textContent).toBe('Envoyer');
    expect(find(composer.root, '.chip').textContent).toContain('paul@exemple.fr');
    expect(composer.windowOps()).not.toContain('destroy');
  });
});

describe('closing', () => {
  // [case, what the user does, the window asks]
  it.each<[string, (composer: Composer) => void, boolean]>([
    ['nothing written', () => undefined, false],
    [
      'only Cc',
      (c) => {
        act(() => find(c.root, '.cc-toggle').click());
        add_recipient(c.root, 'Cc', 'zoe@exemple.fr');
      },
      true,
    ],
    ['only an attachment', () => act(() => window.__ovmailEvent!('window-file-drop', '{"type":"drop","paths":["/tmp/devis.pdf"]}')), true],
    ['a subject', (c) => type_into(find(c.root, '.subject-input') as HTMLInputElement, 'Devis'), true],
  ])('%s', async (name, act_on, asks) => {
    const composer = open('compose=1&mode=new', {
      file_infos: () => ({ value: [{ path: '/tmp/devis.pdf', name: 'devis.pdf', size: 1200 }] }),
    });
    await ready(composer);
    act_on(composer);
    if (name === 'only an attachment') await until(() => find(composer.root, '.compose-atts'));
    close_request();
    if (asks) {
      await until(() => expect(find(composer.root, '.modal').textContent).toContain("Ce message n'a pas été envoyé."));
      expect(composer.windowOps()).not.toContain('destroy');
    } else {
      await until(() => expect(composer.windowOps()).toContain('destroy'));
      expect(composer.root.querySelector('.modal')).toBeNull();
    }
  });

  it.each<[string, string[], boolean, string[]]>([
    ['"Continuer à écrire" keeps the window', ['Continuer à écrire'], false, []],
    ['"Supprimer" closes without storing', ['Supprimer'], true, []],
    ['"Garder en brouillon" stores, then closes', ['Garder en brouillon'], true, ['save_draft']],
  ])('%s', async (_name, [answer], closes, commands) => {
    const composer = open('compose=1&mode=new');
    await ready(composer);
    add_recipient(composer.root, 'À', 'paul@exemple.fr');
    close_request();
    const button = await until(() =>
      [...composer.root.querySelectorAll<HTMLButtonElement>('.modal button')].find((b) => b.textContent === answer)!,
    );
    act(() => button.click());
    await until(() => expect(composer.root.querySelector('.modal')).toBeNull());
    await until(() => expect(composer.windowOps().includes('destroy')).toBe(closes));
    expect(composer.commands('save_draft').map(() => 'save_draft')).toEqual(commands);
  });

  it('a draft saved and then closed without further change closes without a question', async () => {
    const composer = open('compose=1&mode=new');
    await ready(composer);
    add_recipient(composer.root, 'À', 'paul@exemple.fr');
    const saved = ctrl(composer.root, 's');
    expect(saved.defaultPrevented).toBe(true);
    await until(() => expect(find(composer.root, '.status').textContent).toMatch(/^Brouillon enregistré à \d\d:\d\d$/));
    close_request();
    await until(() => expect(composer.windowOps()).toContain('destroy'));
    expect(composer.root.querySelector('.modal')).toBeNull();
  });
});

describe('autosave', () => {
  it('writes what was typed at once when the program is about to stop, then says so', async () => {
    const composer = open('compose=1&mode=new', { quit_saved: () => ({ value: null }) });
    await ready(composer);
    add_recipient(composer.root, 'À', 'paul@exemple.fr');
    type_into(find(composer.root, '.subject-input') as HTMLInputElement, 'Avant l’arrêt');
    expect(recovery_keys()).toEqual([]);
    act(() => window.__ovmailEvent!('save-before-quit', 'null'));
    await until(() => expect(composer.commands('quit_saved')).toHaveLength(1));
    const [key] = recovery_keys();
    expect(JSON.parse(window.localStorage.getItem(key!)!)).toMatchObject({ to: ['paul@exemple.fr'], subject: 'Avant l’arrêt' });
  });

  it('writes the message every 10 seconds once there is something, and a recover composer resumes it', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const composer = open('compose=1&mode=new');
    await ready(composer);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10000);
    });
    // A new message with nothing in it is not worth a record.
    expect(recovery_keys()).toEqual([]);
    add_recipient(composer.root, 'À', 'paul@exemple.fr');
    act(() => find(composer.root, '.cc-toggle').click());
    add_recipient(composer.root, 'Cci', 'cache@exemple.fr');
    type_into(find(composer.root, '.subject-input') as HTMLInputElement, 'Devis');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10000);
    });
    const [key] = recovery_keys();
    expect(key).toMatch(/^ovmail2\.recovery\.\d+$/);
    const record = JSON.parse(window.localStorage.getItem(key!)!) as Record<string, unknown>;
    expect(record).toMatchObject({ account: 'a', to: ['paul@exemple.fr'], bcc: ['cache@exemple.fr'], subject: 'Devis', body: '<p></p>' });
    act(() => render(null, composer.root));
    vi.useRealTimers();

    const resumed = open(`compose=1&mode=recover&key=${key}`);
    await ready(resumed);
    expect((find(resumed.root, '.subject-input') as HTMLInputElement).value).toBe('Devis');
    expect(find(resumed.root, '.chips').textContent).toContain('paul@exemple.fr');
    expect([...resumed.root.querySelectorAll('.recipient-field .field-label')].map((l) => l.textContent)).toEqual(['À', 'Cc', 'Cci']);
    // Sending it removes the record it came from.
    act(() => find(resumed.root, '.send').click());
    await until(() => expect(resumed.windowOps()).toContain('destroy'));
    expect(recovery_keys()).toEqual([]);
    expect(resumed.commands('send_mail')[0]!['draft']).toMatchObject({ messageId: record['messageId'] });
  });
});
