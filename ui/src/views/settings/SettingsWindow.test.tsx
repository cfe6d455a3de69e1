import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { NEW_RULE_KEY } from '../../lib/storage';
import type { AccountCfg, Rule, SettingsView } from '../../lib/types';
import { install_fake_desktop, remove_fake_desktop } from '../../test/fake_desktop';
import { new_account } from './accounts';
import { SettingsWindow } from './SettingsWindow';

const account = (id: string, fields: Partial<AccountCfg> = {}): AccountCfg => ({
  ...new_account(0),
  id,
  name: id.toUpperCase(),
  email: `${id}@example.org`,
  imapHost: `imap.${id}.example`,
  ...fields,
});

const VIEW: SettingsView = {
  accounts: [],
  hasPassword: [],
  theme: 'light',
  notifications: true,
  sound: true,
  closeToTray: false,
  ai: {
    provider: '',
    hasClaudeKey: false,
    claudeModel: '',
    hasOpenaiKey: false,
    openaiModel: '',
    ollamaUrl: '',
    ollamaModel: '',
    style: '',
  },
  rules: [],
  protectFlagged: false,
  protectWritten: false,
  version: '2.0.9',
};

interface Backend {
  view: SettingsView;
  calls: [string, Record<string, unknown>][];
  /** Answers of commands by name: a value, or an error text. */
  answers: Record<string, { value: unknown } | { error: string }>;
  /** The button the confirmation answers with. */
  confirm: string;
  boxes: Record<string, unknown>[];
}

// The back-end as the window sees it through the desktop bridge: settings kept in memory.
function backend(view: Partial<SettingsView> = {}): Backend {
  const b: Backend = { view: { ...VIEW, ...view }, calls: [], answers: {}, confirm: 'Annuler', boxes: [] };
  install_fake_desktop((body) => {
    if (body.window === 'message_box') {
      b.boxes.push(body);
      return { value: b.confirm };
    }
    const name = String(body.command);
    const args = JSON.parse(String(body.args)) as Record<string, unknown>;
    b.calls.push([name, args]);
    const fixed = b.answers[name];
    if (fixed) return fixed;
    switch (name) {
      case 'settings_get':
        return { value: structuredClone(b.view) };
      case 'prefs_save':
        b.view = { ...b.view, ...(args.prefs as object) };
        return { value: null };
      case 'rules_save':
        b.view = { ...b.view, ...(args.form as object) };
        return { value: null };
      case 'rules_log':
        return { value: [] };
      case 'accounts_order': {
        const ids = args.ids as string[];
        const order = (a: AccountCfg) => ids.indexOf(a.id);
        const paired = b.view.accounts.map((a, i) => [a, b.view.hasPassword[i]] as const);
        paired.sort(([x], [y]) => order(x) - order(y));
        b.view = { ...b.view, accounts: paired.map(([a]) => a), hasPassword: paired.map(([, p]) => p ?? false) };
        return { value: null };
      }
      case 'account_delete':
        b.view = { ...b.view, accounts: b.view.accounts.filter((a) => a.id !== args.id) };
        return { value: null };
      case 'autostart_get':
        return { value: false };
      default:
        return { value: null };
    }
  });
  return b;
}

const calls_of = (b: Backend, name: string) => b.calls.filter(([called]) => called === name).map(([, args]) => args);

async function settle() {
  for (let i = 0; i < 5; i++) {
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

async function open(query = 'settings=1') {
  host = document.createElement('div');
  document.body.append(host);
  act(() => render(<SettingsWindow query={new URLSearchParams(query)} />, host!));
  await settle();
  return host;
}

const $ = (selector: string) => host!.querySelector(selector) as HTMLElement | null;
const $$ = (selector: string) => [...host!.querySelectorAll(selector)] as HTMLElement[];
const button = (text: string) => $$('button').find((b) => b.textContent?.trim() === text) ?? null;
const field = (label: string) => {
  const labels = $$('.grid > label');
  const found = labels.find((l) => l.textContent === label);
  return found?.nextElementSibling as HTMLInputElement;
};

async function click(element: HTMLElement | null) {
  expect(element).not.toBeNull();
  act(() => element!.click());
  await settle();
}

async function type(input: HTMLInputElement | HTMLTextAreaElement, value: string) {
  act(() => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
}

describe('settings window', () => {
  it.each([
    ['settings=1', 'Comptes'],
    ['settings=1&tab=', 'Comptes'],
    ['settings=1&tab=general', 'Général et apparence'],
  ])('opens %s on the tab %s', async (query, label) => {
    backend();
    await open(query);
    expect($('.settings-nav .on')?.textContent?.trim()).toBe(label);
    expect($('.settings-nav .muted')?.textContent).toBe('ORVELO Mail 2.0.9');
  });

  it('shows only the tabs whose views exist', async () => {
    backend();
    await open();
    expect($$('.settings-nav button').map((b) => b.textContent?.trim())).toEqual([
      'Comptes',
      'Général et apparence',
      'Assistant IA',
      'Règles de tri',
      'Sauvegarde',
    ]);
  });

  it('switches tab on "settings-tab" without reading the settings again', async () => {
    const b = backend({ accounts: [account('a')], hasPassword: [true] });
    await open();
    act(() => window.__ovmailEvent!('settings-tab', '"general"'));
    await settle();
    expect($('.settings-nav .on')?.textContent?.trim()).toBe('Général et apparence');
    expect($('.sec-head h2')?.textContent).toBe('Général et apparence');
    expect(calls_of(b, 'settings_get')).toHaveLength(1);
  });

  it('keeps the spinner while the settings cannot be read', async () => {
    const b = backend();
    b.answers.settings_get = { error: 'erreur interne' };
    await open();
    expect($('.settings-main .spinner')).not.toBeNull();
  });
});

describe('accounts tab', () => {
  it('starts on a first account with no account, and goes back to the empty list', async () => {
    const b = backend();
    await open();
    expect($('.form .sec-head h2')?.textContent).toBe('Nouveau compte');
    expect(document.activeElement).toBe(field('Adresse email'));
    expect($$('.swatches button').findIndex((s) => s.classList.contains('on'))).toBe(0);
    const [host_imap, port_imap] = $$('.inline')[0]!.querySelectorAll('input');
    const [host_smtp, port_smtp] = $$('.inline')[1]!.querySelectorAll('input');
    expect([host_imap!.value, port_imap!.value, port_smtp!.value]).toEqual([host_smtp!.value, '993', '465']);
    expect(($('.inline select') as HTMLSelectElement).value).toBe('SSL');
    expect(button('Retirer le compte')).toBeNull();
    expect(field('Mot de passe').placeholder).toBe('');

    await click(button('Retour'));
    expect($('.form')).toBeNull();
    expect($$('.acc-row')).toHaveLength(0);
    expect(button('+ Ajouter un compte')).not.toBeNull();
    expect(calls_of(b, 'settings_get')).toHaveLength(2);
  });

  it('lists the accounts with their order buttons and a missing password', async () => {
    backend({
      accounts: [account('a'), account('b', { name: '' }), account('c', { colorIndex: -1 })],
      hasPassword: [true, false, true],
    });
    await open();
    const rows = $$('.acc-row');
    expect(rows.map((r) => r.querySelector('.acc-text b')?.textContent)).toEqual(['A', 'b@example.org', 'C']);
    expect(rows[1]!.querySelector('.small')?.textContent).toBe(
      'b@example.org · imap.b.example · mot de passe manquant',
    );
    expect(rows[0]!.querySelector('.small')?.textContent).toBe('a@example.org · imap.a.example');
    const disabled = rows.map((r) => [...r.querySelectorAll('button')].slice(0, 2).map((x) => (x as HTMLButtonElement).disabled));
    expect(disabled).toEqual([
      [true, false],
      [false, false],
      [false, true],
    ]);
    // A negative colour index counts from the end of the palette.
    expect((rows[2]!.querySelector('.acc-color') as HTMLElement).style.background).toMatch(/9C4221|156, 66, 33/i);
  });

  it('disables both order buttons of a single account', async () => {
    backend({ accounts: [account('a')], hasPassword: [true] });
    await open();
    const [up, down] = $$('.acc-row button') as HTMLButtonElement[];
    expect([up!.disabled, down!.disabled]).toEqual([true, true]);
  });

  it('orders the accounts and shows the stored order', async () => {
    const b = backend({ accounts: [account('a'), account('b'), account('c')], hasPassword: [true, true, true] });
    await open();
    await click($$('.acc-row')[0]!.querySelector('button[title="Descendre"]') as HTMLElement);
    expect(calls_of(b, 'accounts_order')).toEqual([{ ids: ['b', 'a', 'c'] }]);
    expect($$('.acc-text b').map((x) => x.textContent)).toEqual(['B', 'A', 'C']);
  });

  it('keeps the shown order when ordering fails', async () => {
    const b = backend({ accounts: [account('a'), account('b')], hasPassword: [true, true] });
    b.answers.accounts_order = { error: 'Réglages non enregistrés : disque plein' };
    await open();
    await click($$('.acc-row')[1]!.querySelector('button[title="Monter"]') as HTMLElement);
    expect($$('.acc-text b').map((x) => x.textContent)).toEqual(['A', 'B']);
  });

  it('gives a new account the next colour and opens a stored one with its password note', async () => {
    backend({ accounts: [account('a'), account('b')], hasPassword: [true, false] });
    await open();
    await click(button('+ Ajouter un compte'));
    expect($$('.swatches button').findIndex((s) => s.classList.contains('on'))).toBe(2);
    await click(button('Retour'));
    await click($$('.acc-row')[0]!.querySelector('button:last-child') as HTMLElement);
    expect(field('Mot de passe').placeholder).toBe('Enregistré (laisser vide pour le garder)');
    await click(button('Retour'));
    await click($$('.acc-row')[1]!.querySelector('button:last-child') as HTMLElement);
    expect(field('Mot de passe').placeholder).toBe('');
  });
});

describe('account editor', () => {
  async function edit_first(b: Backend) {
    await open();
    await click($$('.acc-row')[0]!.querySelector('button:last-child') as HTMLElement);
    return b;
  }

  it('follows the name in its heading, the address when the name is cleared', async () => {
    await edit_first(backend({ accounts: [account('a')], hasPassword: [true] }));
    expect($('.form h2')?.textContent).toBe('A');
    await type(field('Nom du compte'), 'Travail');
    expect($('.form h2')?.textContent).toBe('Travail');
    await type(field('Nom du compte'), '');
    expect($('.form h2')?.textContent).toBe('a@example.org');
  });

  it('sends what the form holds: a preset, a colour, an emptied port', async () => {
    const b = await edit_first(backend({ accounts: [account('a', { signature: '<p>S</p>' })], hasPassword: [true] }));
    await click(button('Outlook / Office 365'));
    await click($$('.swatches button')[5]!);
    await type($$('.inline')[0]!.querySelector('.port') as HTMLInputElement, '');
    await click(button('Enregistrer'));
    const [saved] = calls_of(b, 'account_save');
    expect(saved!.account).toMatchObject({
      id: 'a',
      email: 'a@example.org',
      name: 'A',
      signature: '<p>S</p>',
      colorIndex: 5,
      imapPort: 0,
      smtpPort: 587,
      smtpSecurity: 'STARTTLS',
      password: '',
    });
    // Saved: back to the list, read again.
    expect($('.form')).toBeNull();
  });

  it.each([
    ['a test that succeeds', 'account_test', { value: 'Connexion IMAP réussie' }, 'ok', 'Connexion IMAP réussie'],
    ['a test that fails', 'account_test', { error: 'A : identification refusée' }, 'error', 'A : identification refusée'],
    ['a save that fails', 'account_save', { error: 'Adresse email invalide' }, 'error', 'Adresse email invalide'],
  ])('shows %s on its result line and stays open', async (_name, command, answer, kind, text) => {
    const b = backend({ accounts: [account('a')], hasPassword: [true] });
    b.answers[command] = answer;
    await edit_first(b);
    await type(field('Adresse email'), 'changed@example.org');
    await click(button(command === 'account_test' ? 'Tester la connexion' : 'Enregistrer'));
    expect($(`.form > .${kind}`)?.textContent).toBe(text);
    expect(field('Adresse email').value).toBe('changed@example.org');
    if (command === 'account_test') expect(calls_of(b, 'account_save')).toEqual([]);
  });

  it('blocks a second action while one runs and names the test meanwhile', async () => {
    const b = backend({ accounts: [account('a')], hasPassword: [true] });
    let answer!: (value: { value: string }) => void;
    install_fake_desktop((body) => {
      if (body.command === 'account_test') return new Promise((done) => (answer = done));
      if (body.command === 'settings_get') return { value: structuredClone(b.view) };
      return { value: false };
    });
    await edit_first(b);
    await click(button('Tester la connexion'));
    expect(button('Essai…')).not.toBeNull();
    expect((button('Essai…') as HTMLButtonElement).disabled).toBe(true);
    expect((button('Enregistrer') as HTMLButtonElement).disabled).toBe(true);
    answer({ value: 'ok' });
    await settle();
    expect((button('Tester la connexion') as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    ['Annuler', 0, true],
    ['Retirer', 1, false],
  ] as const)('asks before removing; answered %s', async (reply, deletes, stays_open) => {
    const b = backend({ accounts: [account('a', { name: '' })], hasPassword: [true] });
    b.confirm = reply;
    await edit_first(b);
    await click(button('Retirer le compte'));
    expect(b.boxes).toEqual([
      {
        window: 'message_box',
        message: 'Retirer le compte « a@example.org » de ORVELO Mail ?\n\nLes messages restent sur le serveur.',
        title: 'Retirer le compte',
        kind: 'warning',
        okLabel: 'Retirer',
        cancelLabel: 'Annuler',
      },
    ]);
    expect(calls_of(b, 'account_delete')).toHaveLength(deletes);
    expect($('.form') !== null).toBe(stays_open);
  });

  it('previews a signature in a frame without scripts or the page origin, and nothing when blank', async () => {
    await edit_first(backend({ accounts: [account('a')], hasPassword: [true] }));
    const signature = $$('.grid textarea')[0] as HTMLTextAreaElement;
    await type(signature, '   ');
    expect($('.sig-preview')).toBeNull();
    await type(signature, '<p>Moi</p><img src=x onerror="parent.postMessage(1, \'*\')">');
    const frame = $('.sig-preview') as HTMLIFrameElement;
    expect(frame.tagName).toBe('IFRAME');
    expect(frame.getAttribute('sandbox')).toBe('');
    expect(frame.getAttribute('srcdoc')).toContain('<p>Moi</p>');
    expect(frame.getAttribute('srcdoc')).toContain("script-src 'none'");
  });
});

describe('general tab', () => {
  const box = (label: string) =>
    $$('.check.big').find((l) => l.textContent?.includes(label))!.querySelector('input') as HTMLInputElement;

  it('keeps both of two quick changes', async () => {
    const b = backend();
    await open('settings=1&tab=general');
    act(() => {
      box('Prévenir').click();
      box('Garder ORVELO Mail').click();
    });
    await settle();
    expect([b.view.notifications, b.view.closeToTray]).toEqual([false, true]);
    expect([box('Prévenir').checked, box('Garder ORVELO Mail').checked]).toEqual([false, true]);
  });

  it('disables the sound while notifications are off, showing its stored value', async () => {
    backend({ notifications: false, sound: true });
    await open('settings=1&tab=general');
    expect(box('Avec le son').disabled).toBe(true);
    expect(box('Avec le son').checked).toBe(true);
  });

  it('saves the chosen theme card and marks it', async () => {
    const b = backend();
    await open('settings=1&tab=general');
    expect($$('.theme-card').map((c) => c.textContent)).toEqual(['Clair', 'Sombre', 'Comme Windows']);
    await click($('.theme-card.dark'));
    expect(calls_of(b, 'prefs_save')).toEqual([
      { prefs: { theme: 'dark', notifications: true, sound: true, closeToTray: false } },
    ]);
    expect($('.theme-card.on')?.classList.contains('dark')).toBe(true);
  });

  it('shows the stored preference again when saving fails', async () => {
    const b = backend();
    b.answers.prefs_save = { error: 'Réglages non enregistrés : disque plein' };
    await open('settings=1&tab=general');
    await click(box('Garder ORVELO Mail'));
    expect(box('Garder ORVELO Mail').checked).toBe(false);
  });

  it.each([
    ['answers on, then is set off', { value: true }, true, { value: null }],
    ['fails, then cannot be set', { error: 'D-Bus absent' }, false, { error: 'lecture seule' }],
  ])('start with the session: a reading that %s', async (_name, read, shown, set_answer) => {
    const b = backend();
    b.answers.autostart_get = read as { value: unknown };
    b.answers.autostart_set = set_answer as { value: unknown };
    await open('settings=1&tab=general');
    const start = box('Lancer ORVELO Mail avec Windows');
    expect([start.checked, start.disabled]).toEqual([shown, false]);
    await click(start);
    expect(calls_of(b, 'autostart_set')).toEqual([{ on: !shown }]);
    // Shown once set; a failed call leaves it as it was.
    expect(start.checked).toBe('value' in set_answer ? !shown : shown);
  });
});

describe('backup tab', () => {
  const progress = (payload: object) =>
    act(() => window.__ovmailEvent!('backup-progress', JSON.stringify({ folder: '', done: 0, total: 0, finished: null, error: false, ...payload })));

  it('backs up the chosen accounts and follows each one to its end', async () => {
    const b = backend({ accounts: [account('a'), account('b', { name: '' })], hasPassword: [true, true] });
    b.answers.backup_default_root = { value: '/home/u/Documents/ORVELO-Mail-Sauvegardes' };
    b.answers.backup_start = { value: '/home/u/Documents/ORVELO-Mail-Sauvegardes/ORVELO-Mail-2024-03-05_14h07' };
    b.answers.accounts = { value: [{ id: 'a' }, { id: 'b' }] };
    await open('settings=1&tab=backup');
    expect(($('.inline .host') as HTMLInputElement).value).toBe('/home/u/Documents/ORVELO-Mail-Sauvegardes');
    expect($$('.check.big').map((l) => l.textContent)).toEqual(['A', 'b@example.org']);

    // Unticked, then ticked again: it goes to the end of the order.
    const boxes = $$('.check.big input') as HTMLInputElement[];
    await click(boxes[0]!);
    await click(boxes[0]!);
    await click(button('Sauvegarder maintenant'));
    expect(calls_of(b, 'backup_start')).toEqual([
      { accounts: ['b', 'a'], dest: '/home/u/Documents/ORVELO-Mail-Sauvegardes' },
    ]);
    expect(button('Interrompre')).not.toBeNull();
    expect(button('Sauvegarder maintenant')!.hasAttribute('disabled')).toBe(true);
    expect($$('.pl-head').map((h) => h.textContent)).toEqual(['Connexion…', 'AConnexion…']);

    progress({ account: 'a', folder: 'INBOX', done: 25, total: 100 });
    expect($$('.pl-head .small')[1]!.textContent).toBe('INBOX · 25 / 100');
    expect(($$('.bar > div')[1] as HTMLElement).style.width).toBe('25%');
    progress({ account: 'a', finished: '100 message(s) dans 3 dossier(s)' });
    await settle();
    expect(button('Interrompre')).not.toBeNull();
    progress({ account: 'b', finished: 'b : le serveur imap.b.example ne répond pas', error: true });
    await settle();
    expect(button('Restaurer une sauvegarde…')).not.toBeNull();
    expect($$('.pl-head .small.error').map((s) => s.textContent)).toEqual(['b : le serveur imap.b.example ne répond pas']);
    expect($$('.bar > div.bad')).toHaveLength(1);
    await click(button('Ouvrir le dossier'));
    expect(calls_of(b, 'open_folder')).toEqual([{ path: '/home/u/Documents/ORVELO-Mail-Sauvegardes/ORVELO-Mail-2024-03-05_14h07' }]);
  });

  it('ends the line of an account that the back-end no longer has', async () => {
    const b = backend({ accounts: [account('a'), account('b')], hasPassword: [true, true] });
    b.answers.backup_default_root = { value: '/root' };
    b.answers.backup_start = { value: '/root/ORVELO-Mail-2024-03-05_14h07' };
    b.answers.accounts = { value: [{ id: 'a' }] };
    await open('settings=1&tab=backup');
    await click(button('Sauvegarder maintenant'));
    await settle();
    expect($$('.pl-head .small').map((s) => s.textContent)).toEqual(['Connexion…', 'Compte inconnu']);
    expect(button('Interrompre')).not.toBeNull();
    progress({ account: 'a', finished: '1 message(s) dans 1 dossier(s)' });
    await settle();
    expect(button('Interrompre')).toBeNull();
  });

  it('shows why a backup cannot start, and cannot start without accounts or destination', async () => {
    const b = backend({ accounts: [account('a')], hasPassword: [true] });
    b.answers.backup_default_root = { value: '/ro' };
    b.answers.backup_start = { error: 'Impossible de créer /ro/ORVELO-Mail-2024-03-05_14h07 : Permission denied' };
    await open('settings=1&tab=backup');
    await click(button('Sauvegarder maintenant'));
    expect($('p.error')?.textContent).toBe('Impossible de créer /ro/ORVELO-Mail-2024-03-05_14h07 : Permission denied');
    expect(button('Sauvegarder maintenant')!.hasAttribute('disabled')).toBe(false);
    await type($('.inline .host') as HTMLInputElement, '   ');
    expect(button('Sauvegarder maintenant')!.hasAttribute('disabled')).toBe(true);
    await type($('.inline .host') as HTMLInputElement, '/home');
    await click($('.check.big input'));
    expect(button('Sauvegarder maintenant')!.hasAttribute('disabled')).toBe(true);
  });

  it('restores the backups matched to accounts after confirmation', async () => {
    const b = backend({ accounts: [account('a'), account('b')], hasPassword: [true, true] });
    b.answers.backup_default_root = { value: '/root' };
    b.answers.pick_folder = { value: '/root/ORVELO-Mail-2024-03-05_14h07' };
    b.answers.backup_list = {
      value: [
        {
          dir: '/root/x/A@example.org',
          name: 'A@example.org',
          folders: 4,
          incomplete: ['INBOX', 'Envoyés', 'Archives', 'Brouillons', 'Corbeille'],
          incompleteMore: 3,
        },
        { dir: '/root/x/old@example.org', name: 'old@example.org', folders: 1, incomplete: [] },
      ],
    };
    b.confirm = 'Restaurer';
    await open('settings=1&tab=backup');
    await click(button('Restaurer une sauvegarde…'));
    expect($$('.restore-row .host').map((h) => h.textContent)).toEqual(['A@example.org (4 dossiers)', 'old@example.org (1 dossiers)']);
    // Only the backup a cancel, a failure or a stop left in part says so, naming its folders:
    // the first five the list gives, then how many more.
    expect($$('.restore-incomplete').map((p) => p.textContent)).toEqual([
      'Sauvegarde incomplète : « INBOX », « Envoyés », « Archives », « Brouillons », « Corbeille » et 3 autre(s)',
    ]);
    const selects = $$('.restore-row select') as HTMLSelectElement[];
    expect(selects.map((s) => s.value)).toEqual(['a', '']);
    act(() => {
      selects[1]!.value = 'a';
      selects[1]!.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await click(button('Restaurer'));
    expect(b.boxes[0]!.message).toBe(
      'Restaurer 2 compte(s) sur le serveur ?\n\nLes dossiers manquants sont recréés ; les messages déjà présents ne sont pas dupliqués.',
    );
    expect(calls_of(b, 'restore_start')).toEqual([
      {
        items: [
          { dir: '/root/x/A@example.org', account: 'a' },
          { dir: '/root/x/old@example.org', account: 'a' },
        ],
      },
    ]);
    // Two restores into one account: one line, running until both have ended.
    expect($$('.pl-head')).toHaveLength(1);
    progress({ account: 'a', finished: '4 message(s) restauré(s), 0 déjà présent(s)' });
    await settle();
    expect(button('Interrompre')).not.toBeNull();
    progress({ account: 'a', finished: '0 message(s) restauré(s), 1 déjà présent(s)' });
    await settle();
    expect(button('Interrompre')).toBeNull();
  });

  it('says when a folder holds no account backup', async () => {
    const b = backend({ accounts: [account('a')], hasPassword: [true] });
    b.answers.pick_folder = { value: '/empty' };
    b.answers.backup_list = { value: [] };
    await open('settings=1&tab=backup');
    await click(button('Restaurer une sauvegarde…'));
    expect($('p.error')?.textContent).toBe('Aucune sauvegarde de compte dans ce dossier (fichiers .mbox).');
    expect(calls_of(b, 'backup_list')).toEqual([{ root: '/empty' }]);
    // The right folder next: the text of the wrong one goes.
    b.answers.backup_list = { value: [{ dir: '/b/a@example.org', name: 'a@example.org', folders: 1 }] };
    await click(button('Restaurer une sauvegarde…'));
    expect($$('.restore-row')).toHaveLength(1);
    expect($('p.error')).toBeNull();
  });
});

describe('AI tab', () => {
  const ai = (fields: Partial<SettingsView['ai']>): Partial<SettingsView> => ({ ai: { ...VIEW.ai, ...fields } });
  const radio = (label: string) =>
    $$('.provider').find((l) => l.textContent?.trim() === label)?.querySelector('input') as HTMLInputElement;

  it('asks the local server for its models when chosen, and each time it is chosen again', async () => {
    const b = backend(ai({ provider: 'ollama', ollamaUrl: 'http://localhost:11434', ollamaModel: 'mistral' }));
    b.answers.ollama_models = { value: ['llama3.2', 'qwen3'] };
    await open('settings=1&tab=ai');
    expect(calls_of(b, 'ollama_models')).toEqual([{ url: 'http://localhost:11434' }]);
    expect($('.form .ok')?.textContent).toBe('Ollama répond : 2 modèles installés.');
    // A stored model the server does not list stays first, under its own name.
    expect($$('select option').map((o) => o.textContent)).toEqual(['mistral', 'llama3.2', 'qwen3']);
    act(() => radio('Claude').click());
    await settle();
    expect(field('Clé Claude')).toBeTruthy();
    act(() => radio('Ollama (sur cet ordinateur)').click());
    await settle();
    expect(calls_of(b, 'ollama_models')).toHaveLength(2);
  });

  it.each([
    [0, 'Ollama répond : 0 modèle installé.', ['(par défaut)']],
    [1, 'Ollama répond : 1 modèle installé.', ['(par défaut)', 'm0']],
    [3, 'Ollama répond : 3 modèles installés.', ['(par défaut)', 'm0', 'm1', 'm2']],
  ])('counts %i models', async (count, line, options) => {
    const b = backend(ai({ provider: 'ollama', ollamaUrl: 'http://localhost:11434' }));
    b.answers.ollama_models = { value: Array.from({ length: count }, (_, i) => `m${i}`) };
    await open('settings=1&tab=ai');
    expect($('.form .ok')?.textContent).toBe(line);
    expect($$('select option').map((o) => o.textContent)).toEqual(options);
  });

  it('shows a failed test in the error colour', async () => {
    const b = backend(ai({ provider: 'ollama', ollamaUrl: 'http://localhost:1' }));
    b.answers.ollama_models = { error: 'Ollama ne répond pas à http://localhost:1' };
    await open('settings=1&tab=ai');
    expect($('.form .error')?.textContent).toBe('Ollama ne répond pas à http://localhost:1');
  });

  it('saves the whole form, never shows a stored key, and empties the key fields', async () => {
    const b = backend(ai({ provider: 'claude', hasClaudeKey: true, claudeModel: 'claude-x' }));
    await open('settings=1&tab=ai');
    const key = field('Clé Claude');
    expect(key.type).toBe('password');
    expect(key.value).toBe('');
    expect(key.placeholder).toBe('Clé enregistrée (laisser vide pour la garder)');
    await type(key, 'sk-ant-new');
    await type(field('Style des messages') as unknown as HTMLTextAreaElement, 'tutoiement');
    await click(button('Enregistrer'));
    expect(calls_of(b, 'ai_settings_save')).toEqual([
      {
        ai: {
          ...VIEW.ai,
          provider: 'claude',
          hasClaudeKey: true,
          claudeModel: 'claude-x',
          style: 'tutoiement',
          claudeKey: 'sk-ant-new',
          openaiKey: '',
        },
      },
    ]);
    expect($('.form .ok')?.textContent).toBe('Enregistré.');
    expect(field('Clé Claude').value).toBe('');
    expect(calls_of(b, 'settings_get')).toHaveLength(2);
  });

  it('keeps an unknown stored provider, with the style and the cloud note but no other field', async () => {
    const b = backend(ai({ provider: 'chatgpt' }));
    await open('settings=1&tab=ai');
    expect($$('.provider input').filter((input) => (input as HTMLInputElement).checked)).toHaveLength(0);
    expect($$('.grid > label').map((l) => l.textContent)).toEqual(['Style des messages']);
    expect($('.form p.muted')?.textContent).toContain('Rien ne passe par ORVELO.');
    await click(button('Enregistrer'));
    expect((calls_of(b, 'ai_settings_save')[0]!.ai as { provider: string }).provider).toBe('chatgpt');
  });
});

describe('rules tab', () => {
  const rule = (id: string, name: string): Rule => ({
    id,
    name,
    enabled: true,
    accountId: '',
    scope: 'INBOX',
    matchAll: true,
    conditions: [{ kind: 'FROM', op: 'CONTAINS', value: id }],
    action: 'DELETE',
    targetFolder: '',
  });

  it('saves a switch on the rules as stored, keeping one added meanwhile elsewhere', async () => {
    const b = backend({ rules: [rule('a', 'A'), rule('b', 'B')] });
    await open('settings=1&tab=rules');
    expect($$('.rule-text b').map((e) => e.textContent)).toEqual(['A', 'B']);
    // The main window blocks a sender: its rule is stored after the tab was drawn.
    b.view = { ...b.view, rules: [...b.view.rules, rule('blocked', 'Bloqué')] };
    const box = $$('.rule-row input[type=checkbox]')[0] as HTMLInputElement;
    act(() => {
      box.checked = false;
      box.dispatchEvent(new Event('change'));
    });
    await settle();
    const saved = calls_of(b, 'rules_save').at(-1)?.form as { rules: Rule[] };
    expect(saved.rules.map((r) => [r.id, r.enabled])).toEqual([
      ['a', false],
      ['b', true],
      ['blocked', true],
    ]);
    expect($$('.rule-row').map((row) => row.className)).toEqual(['rule-row off', 'rule-row', 'rule-row']);
  });

  it.each([
    ['on the rules tab', 'settings=1&tab=rules'],
    ['on another tab, then the rules tab', 'settings=1&tab=backup'],
  ])('shows rules stored elsewhere (a blocked sender, a restore) %s', async (_name, query) => {
    const b = backend({ rules: [rule('a', 'A')] });
    await open(query);
    b.view = { ...b.view, rules: [...b.view.rules, rule('restored', 'Restaurée')] };
    act(() => window.__ovmailEvent!('settings-changed', '"rules"'));
    await settle();
    await click($$('.settings-nav button').find((e) => e.textContent?.trim() === 'Règles de tri')!);
    expect($$('.rule-text b').map((e) => e.textContent)).toEqual(['A', 'Restaurée']);
  });

  it('opens the seed of the main window once, as a new move rule', async () => {
    window.localStorage.setItem(
      NEW_RULE_KEY,
      JSON.stringify({ accountId: '', name: 'Messages de Jean', conditions: [{ kind: 'FROM', op: 'EQUALS', value: 'j@x.fr' }] }),
    );
    const b = backend();
    await open('settings=1&tab=rules');
    expect($('.form h2')?.textContent).toBe('Nouvelle règle');
    expect(window.localStorage.getItem(NEW_RULE_KEY)).toBeNull();
    expect(button('Supprimer la règle')).toBeNull();
    // A move without its folder is not saved.
    await click(button('Enregistrer'));
    expect(calls_of(b, 'rules_save')).toEqual([]);
    expect($('.form .error')?.textContent).toBe('Indiquez le dossier de destination.');
  });

  it('opens a seed that comes while the editor is open on another rule, and saves it as new', async () => {
    const b = backend({ rules: [rule('a', 'A')] });
    await open('settings=1&tab=rules');
    await click(button('Modifier'));
    expect($('.form h2')?.textContent).toBe('Modifier la règle');
    window.localStorage.setItem(
      NEW_RULE_KEY,
      JSON.stringify({ accountId: '', name: 'Messages de Jean', conditions: [{ kind: 'FROM', op: 'EQUALS', value: 'j@x.fr' }] }),
    );
    act(() => window.__ovmailEvent!('settings-tab', '"rules"'));
    await settle();
    expect($('.form h2')?.textContent).toBe('Nouvelle règle');
    expect(field('Nom').value).toBe('Messages de Jean');
    expect(button('Supprimer la règle')).toBeNull();
    await type($('.form input[placeholder^="Nom du dossier"]') as HTMLInputElement, 'Jean');
    await click(button('Enregistrer'));
    const saved = calls_of(b, 'rules_save').at(-1)?.form as { rules: Rule[] };
    expect(saved.rules.map((r) => r.name)).toEqual(['A', 'Messages de Jean']);
    expect(saved.rules[0]).toEqual(rule('a', 'A'));
  });

  it.each([
    ['the switch of a rule', () => $$('.rule-row input[type=checkbox]')[0] as HTMLInputElement, true],
    ['the protection of flagged messages', () => $$('label.check.big input')[0] as HTMLInputElement, false],
  ])('after a failed save shows %s as stored, and why', async (_name, box, stored) => {
    const b = backend({ rules: [rule('a', 'A')] });
    b.answers.rules_save = { error: 'Réglages non enregistrés : disque plein' };
    await open('settings=1&tab=rules');
    for (const attempt of [1, 2]) {
      act(() => {
        box().checked = !stored;
        box().dispatchEvent(new Event('change'));
      });
      await settle();
      expect(calls_of(b, 'rules_save')).toHaveLength(attempt);
      expect(box().checked).toBe(stored);
      expect($('[role=alert]')?.textContent).toBe('Réglages non enregistrés : disque plein');
    }
  });

  it('shows an empty log', async () => {
    backend();
    await open('settings=1&tab=rules');
    await click(button('Journal'));
    expect($('section p.muted')?.textContent).toBe("Aucune action pour l'instant.");
  });
});
