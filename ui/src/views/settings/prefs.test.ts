import { describe, expect, it } from 'vitest';
import type { Prefs } from '../../lib/types';
import { PrefsSaver } from './prefs';

const STORED: Prefs = { theme: 'light', notifications: true, sound: true, closeToTray: false };

// A back-end whose saves and reads wait until the test answers them, one by one.
function backend() {
  let stored = { ...STORED };
  const waiting: (() => void)[] = [];
  const log: string[] = [];
  let copy = { ...stored };
  const saver = new PrefsSaver({
    save: (prefs) =>
      new Promise<void>((done, fail) => {
        log.push(`save ${JSON.stringify(prefs)}`);
        waiting.push(() => {
          if (prefs.theme === ('broken' as Prefs['theme'])) {
            fail('Réglages non enregistrés : disque plein');
            return;
          }
          stored = { ...prefs };
          done();
        });
      }),
    reload: () =>
      new Promise<void>((done) => {
        log.push('reload');
        waiting.push(() => {
          copy = { ...stored };
          done();
        });
      }),
    changed: () => undefined,
  });
  const flush = async () => {
    await Promise.resolve();
    await Promise.resolve();
  };
  return {
    saver,
    log,
    change: <K extends keyof Prefs>(field: K, value: Prefs[K]) => saver.change(copy, field, value),
    shown: () => saver.shown(copy),
    copy: () => copy,
    stored: () => stored,
    /** Answers every waiting call, and those they lead to, in order. */
    async answer_all() {
      while (waiting.length) {
        waiting.shift()!();
        await flush();
        await flush();
      }
    },
    async answer_one() {
      waiting.shift()!();
      await flush();
      await flush();
    },
  };
}

describe('saving the general preferences', () => {
  it('keeps both of two changes made before the first save answered', async () => {
    const b = backend();
    b.change('notifications', false);
    b.change('closeToTray', true);
    expect(b.shown()).toEqual({ ...STORED, notifications: false, closeToTray: true });
    await b.answer_all();
    expect(b.stored()).toEqual({ ...STORED, notifications: false, closeToTray: true });
    expect(b.copy()).toEqual(b.stored());
    // One save at a time, the second with the latest wishes, then one reload.
    expect(b.log).toEqual([
      `save ${JSON.stringify({ ...STORED, notifications: false })}`,
      `save ${JSON.stringify({ ...STORED, notifications: false, closeToTray: true })}`,
      'reload',
    ]);
  });

  it('keeps a change made while the reload of an earlier one runs', async () => {
    const b = backend();
    b.change('theme', 'dark');
    await b.answer_one(); // the save
    expect(b.log.at(-1)).toBe('reload');
    b.change('sound', false);
    // The controls never fall back to the old theme meanwhile.
    expect(b.shown()).toEqual({ ...STORED, theme: 'dark', sound: false });
    await b.answer_one(); // the reload, made before the sound changed
    expect(b.shown()).toEqual({ ...STORED, theme: 'dark', sound: false });
    await b.answer_all();
    expect(b.stored()).toEqual({ ...STORED, theme: 'dark', sound: false });
    expect(b.copy()).toEqual(b.stored());
  });

  it('shows the stored preferences again after a failed save', async () => {
    const b = backend();
    b.change('theme', 'broken' as Prefs['theme']);
    expect(b.shown().theme).toBe('broken');
    await b.answer_all();
    expect(b.stored()).toEqual(STORED);
    expect(b.shown()).toEqual(STORED);
  });
});
