import { describe, expect, it } from 'vitest';
import type { EventHandler } from './bridge';
import { apply_theme, start_theme } from './theme';

describe('apply_theme', () => {
  it.each([
    ['light', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['sepia', true, 'light'],
    ['', true, 'light'],
  ])('theme "%s" with a dark system %s gives %s', (theme, system_dark, expected) => {
    const root = document.createElement('html');
    apply_theme(theme, system_dark, root);
    expect(root.getAttribute('data-theme')).toBe(expected);
  });
});

// A media query whose answer the test switches, as the system would.
class FakeMedia extends EventTarget {
  matches: boolean;
  constructor(dark: boolean) {
    super();
    this.matches = dark;
  }
  switch_to(dark: boolean) {
    this.matches = dark;
    this.dispatchEvent(new Event('change'));
  }
}

function harness(dark: boolean) {
  const root = document.createElement('html');
  const media = new FakeMedia(dark);
  const answers: ((view: { theme: string }) => void)[] = [];
  const failures: ((error: string) => void)[] = [];
  const handlers = new Map<string, EventHandler>();
  const stop = start_theme({
    load_settings: () =>
      new Promise((resolve, reject) => {
        answers.push(resolve);
        failures.push(reject);
      }),
    listen: (name, handler) => {
      handlers.set(name, handler);
      return () => handlers.delete(name);
    },
    media: media as unknown as MediaQueryList,
    root,
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return { root, media, answers, failures, handlers, stop, settle };
}

describe('start_theme', () => {
  it('leaves the attribute absent until the settings answer', async () => {
    const h = harness(true);
    expect(h.root.hasAttribute('data-theme')).toBe(false);
    h.answers[0]!({ theme: 'dark' });
    await h.settle();
    expect(h.root.getAttribute('data-theme')).toBe('dark');
  });

  it('follows the system with "system", without reading the settings again', async () => {
    const h = harness(true);
    h.answers[0]!({ theme: 'system' });
    await h.settle();
    expect(h.root.getAttribute('data-theme')).toBe('dark');
    h.media.switch_to(false);
    expect(h.root.getAttribute('data-theme')).toBe('light');
    expect(h.answers).toHaveLength(1);
  });

  it('reads the settings again on "prefs" only', async () => {
    const h = harness(false);
    h.answers[0]!({ theme: 'light' });
    await h.settle();
    h.handlers.get('settings-changed')!('accounts');
    expect(h.answers).toHaveLength(1);
    h.handlers.get('settings-changed')!('prefs');
    expect(h.answers).toHaveLength(2);
    h.answers[1]!({ theme: 'dark' });
    await h.settle();
    expect(h.root.getAttribute('data-theme')).toBe('dark');
  });

  it('takes an empty theme as light and keeps the theme when a reload fails', async () => {
    const h = harness(true);
    h.answers[0]!({ theme: '' });
    await h.settle();
    expect(h.root.getAttribute('data-theme')).toBe('light');
    h.handlers.get('settings-changed')!('prefs');
    h.failures[1]!('Réglages illisibles');
    await h.settle();
    expect(h.root.getAttribute('data-theme')).toBe('light');
  });

  it('leaves the document unthemed when the first read fails', async () => {
    const h = harness(true);
    h.failures[0]!('Réglages illisibles');
    await h.settle();
    expect(h.root.hasAttribute('data-theme')).toBe(false);
  });

  it('stops following the system once stopped', async () => {
    const h = harness(false);
    h.answers[0]!({ theme: 'system' });
    await h.settle();
    h.stop();
    h.media.switch_to(true);
    expect(h.root.getAttribute('data-theme')).toBe('light');
    expect(h.handlers.size).toBe(0);
  });
});
