import { afterEach, describe, expect, it, vi } from 'vitest';
import { install_fake_desktop, remove_fake_desktop } from './test/fake_desktop';

function settle() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

async function start_page(search: string, theme: string) {
  document.documentElement.removeAttribute('data-theme');
  document.body.innerHTML = '<div id="root"></div>';
  history.replaceState(null, '', `/index.html${search}`);
  let release: () => void = () => {};
  const held = new Promise<void>((resolve) => (release = resolve));
  const posted = install_fake_desktop(async (body) => {
    if (body.command !== 'settings_get') return { value: null };
    await held;
    return { value: { theme } };
  });
  vi.resetModules();
  await import('./main');
  return { posted, release };
}

afterEach(async () => {
  // What a view left to do after its first frame stops with it (the page's own Preact, loaded
  // anew with its modules).
  const { render } = await import('preact');
  const root = document.getElementById('root');
  if (root) render(null, root);
  remove_fake_desktop();
  document.documentElement.removeAttribute('data-theme');
});

describe('start-up of the page', () => {
  // [address, the view's element, a text it shows at once (null: it draws none before its data)]
  it.each<[string, string, string | null]>([
    ['', '.app .brand', 'ORVELO Mail'],
    ['?compose=1&message=1', '.compose', 'Envoyer'],
    ['?calendar=1', '.calendar', null],
    ['?settings=1&tab=rules', '.settings', 'Réglages'],
    ['?message=1&account=a', '.message-window', null],
    ['?print=1', '.print-wait', null],
  ])('"%s" renders %s without waiting for the settings', async (search, selector, text) => {
    await start_page(search, 'light');
    // Only the view's own chunk is awaited; the settings answer is still held.
    const view = await vi.waitFor(() => {
      const found = document.querySelector(`#root ${selector}`);
      if (!found) throw new Error(`no ${selector} yet`);
      return found;
    }, { timeout: 10000 });
    if (text !== null) expect(view!.textContent).toContain(text);
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
    // The first row also compiles the main view's modules: on a loaded machine that alone may
    // pass the default five seconds.
  }, 20000);

  it('applies the stored theme, then again after "settings-changed" "prefs"', async () => {
    const { posted, release } = await start_page('', 'dark');
    release();
    await settle();
    expect(posted[0]).toEqual({ command: 'settings_get', args: '{}' });
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    window.__ovmailEvent!('settings-changed', '"prefs"');
    await settle();
    expect(posted.filter((body) => body.command === 'settings_get')).toHaveLength(2);
  });

  it('guards the context menu of the page', async () => {
    await start_page('', 'light');
    await vi.waitFor(() => expect(document.querySelector('.brand')).not.toBeNull(), { timeout: 10000 });
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.querySelector('.brand')!.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});
