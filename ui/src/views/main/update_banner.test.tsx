import { render } from 'preact';
import { useMemo } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useStore } from '../../lib/store';
import type { UpdateInfo } from '../../lib/types';
import { install_fake_desktop, remove_fake_desktop, type Answer } from '../../test/fake_desktop';
import { Sidebar } from './Sidebar';
import { MAIN_START, create_main_store } from './store';
import { CHECK_EVERY_MS, FIRST_CHECK_MS, useUpdateCheck } from './use_update';
import type { MainWindowBase } from './use_window';

const info = (fields: Partial<UpdateInfo> = {}): UpdateInfo => ({
  version: '2.1',
  url: 'https://www.orvelo.fr/downloads/orvelo-mail-2.1.run',
  sizeMb: 12.5,
  notes: ['Plus rapide', 'Agenda partagé', 'Thème sombre revu', 'Quatrième', 'Cinquième'],
  ...fields,
});

// The sidebar as the main window draws it, with the window's update hook over one store.
function Window({ recovery }: { recovery: string[] }) {
  const base: MainWindowBase = useMemo(
    () => ({
      store: create_main_store({ ...MAIN_START, recovery }),
      painted: Promise.resolve(),
      show_toast: () => undefined,
    }),
    [],
  );
  const update = useUpdateCheck(base);
  const state = useStore(base.store, (whole) => whole);
  const none = () => undefined;
  return (
    <Sidebar
      state={state}
      unread_total={0}
      on_settings={none}
      on_account_settings={none}
      on_new_message={none}
      on_install_update={update.install}
      on_later_update={update.later}
      on_resume={none}
      on_ignore={none}
      on_view={none}
      on_toggle={none}
      on_expand_for_drop={none}
      on_folder_menu={none}
      on_drag_over={none}
      on_drag_leave={none}
      on_drop={none}
    />
  );
}

let host: HTMLElement | null = null;
// What the back-end answers next: update_check takes the first of `checks` (the last one stays).
let checks: Answer[] = [];
let install: Answer = { value: null };
let calls: string[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  checks = [];
  install = { value: null };
  calls = [];
  install_fake_desktop((body) => {
    const name = String(body.command);
    calls.push(name);
    if (name === 'update_check') return checks.length > 1 ? checks.shift()! : (checks[0] ?? { value: null });
    if (name === 'update_install') return install;
    return { value: null };
  });
});

afterEach(() => {
  if (host) act(() => render(null, host!));
  host?.remove();
  host = null;
  remove_fake_desktop();
  vi.useRealTimers();
});

function open(recovery: string[] = []) {
  host = document.createElement('div');
  document.body.append(host);
  act(() => render(<Window recovery={recovery} />, host!));
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const $ = (selector: string) => host!.querySelector(selector) as HTMLElement | null;
const banner = () => $('.update');
const texts = (selector: string) => [...host!.querySelectorAll(selector)].map((element) => element.textContent);
const buttons = () => [...host!.querySelectorAll<HTMLButtonElement>('.update button')];
const checks_made = () => calls.filter((name) => name === 'update_check').length;

async function click(button: HTMLButtonElement | undefined) {
  expect(button).toBeDefined();
  act(() => button!.click());
  await advance(0);
}

describe('update banner', () => {
  it.each<[string, Answer, { text: string; notes: string[]; install: string } | null]>([
    [
      'a newer version with its size and five notes shows three',
      { value: info() },
      {
        text: "Installation en une minute, l'application redémarre ensuite.",
        notes: ['Plus rapide', 'Agenda partagé', 'Thème sombre revu'],
        install: 'Installer (12.5 Mo)',
      },
    ],
    [
      'no size and no notes',
      { value: info({ sizeMb: 0, notes: [] }) },
      { text: "Installation en une minute, l'application redémarre ensuite.", notes: [], install: 'Installer' },
    ],
    ['a size in tenths, with a point', { value: info({ sizeMb: 14.2, notes: [] }) }, { text: expect.any(String) as string, notes: [], install: 'Installer (14.2 Mo)' }],
    ['a whole number of megabytes', { value: info({ sizeMb: 42, notes: ['Une'] }) }, { text: expect.any(String) as string, notes: ['Une'], install: 'Installer (42 Mo)' }],
    ['no newer version', { value: null }, null],
    ['a failed check', { error: 'Site www.orvelo.fr injoignable' }, null],
  ])('%s', async (_name, answer, expected) => {
    checks = [answer];
    open();
    // Nothing before the first check.
    await advance(FIRST_CHECK_MS - 1);
    expect(checks_made()).toBe(0);
    expect(banner()).toBeNull();
    await advance(1);
    expect(checks_made()).toBe(1);
    if (expected === null) {
      expect(banner()).toBeNull();
      return;
    }
    expect($('.update strong')!.textContent).toBe('ORVELO Mail 2.1 est disponible');
    expect($('.update-text')!.textContent).toEqual(expected.text);
    expect(texts('.update li')).toEqual(expected.notes);
    expect(host!.querySelectorAll('.update ul').length).toBe(expected.notes.length > 0 ? 1 : 0);
    expect(buttons().map((button) => button.textContent)).toEqual([expected.install, 'Plus tard']);
  });

  it('stands directly below "Nouveau message", above the recovery banner', async () => {
    checks = [{ value: info() }];
    open(['ovmail2.recovery.1']);
    await advance(FIRST_CHECK_MS);
    const order = [...$('.sidebar')!.children].map((child) => child.className);
    expect(order.slice(0, 4)).toEqual(['brand', 'new-mail', 'update', 'recover']);
  });

  it('checks every 6 hours counted from the start, and keeps its banner when a check fails', async () => {
    checks = [{ value: info() }, { error: 'Site www.orvelo.fr injoignable' }, { value: info({ version: '2.2' }) }];
    open();
    await advance(FIRST_CHECK_MS);
    expect(banner()).not.toBeNull();
    await advance(CHECK_EVERY_MS - FIRST_CHECK_MS - 1);
    expect(checks_made()).toBe(1);
    await advance(1);
    expect(checks_made()).toBe(2);
    expect($('.update strong')!.textContent).toBe('ORVELO Mail 2.1 est disponible');
    await advance(CHECK_EVERY_MS);
    expect(checks_made()).toBe(3);
    expect($('.update strong')!.textContent).toBe('ORVELO Mail 2.2 est disponible');
    // A later answer of no newer version takes the banner away.
    checks = [{ value: null }];
    await advance(CHECK_EVERY_MS);
    expect(banner()).toBeNull();
  });

  it('installs: the button waits while downloading, and a failure shows its text and frees it', async () => {
    checks = [{ value: info() }];
    let answer_install: (answer: Answer) => void = () => undefined;
    install_fake_desktop((body) => {
      calls.push(String(body.command));
      if (body.command === 'update_install') return new Promise<Answer>((resolve) => (answer_install = resolve));
      return checks[0]!;
    });
    open();
    await advance(FIRST_CHECK_MS);
    await click(buttons()[0]);
    expect($('.update-text')!.textContent).toBe('Téléchargement…');
    expect(buttons()[0]!.textContent).toBe('Téléchargement…');
    expect(buttons()[0]!.disabled).toBe(true);
    // A second press cannot start a second installation.
    act(() => buttons()[0]!.click());
    expect(calls.filter((name) => name === 'update_install').length).toBe(1);
    answer_install({ error: 'Téléchargement impossible : vérifiez la connexion internet.' });
    await advance(0);
    expect($('.update-text')!.textContent).toBe('Téléchargement impossible : vérifiez la connexion internet.');
    expect($('.update-text')!.classList.contains('error')).toBe(true);
    expect(buttons()[0]!.textContent).toBe('Installer (12.5 Mo)');
    expect(buttons()[0]!.disabled).toBe(false);
  });

  it('"Plus tard" hides the version until another one is announced', async () => {
    checks = [{ value: info() }];
    open();
    await advance(FIRST_CHECK_MS);
    await click(buttons()[1]);
    expect(banner()).toBeNull();
    await advance(CHECK_EVERY_MS);
    expect(checks_made()).toBe(2);
    expect(banner()).toBeNull();
    checks = [{ value: info({ version: '2.2' }) }];
    await advance(CHECK_EVERY_MS);
    expect($('.update strong')!.textContent).toBe('ORVELO Mail 2.2 est disponible');
  });

  it('stops checking when the window goes', async () => {
    open();
    act(() => render(null, host!));
    await advance(FIRST_CHECK_MS + CHECK_EVERY_MS);
    expect(checks_made()).toBe(0);
  });
});
