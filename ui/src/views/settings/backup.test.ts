import { describe, expect, it } from 'vitest';
import type { AccountCfg, BackupProgress } from '../../lib/types';
import { new_account } from './accounts';
import {
  account_folder_name,
  all_done,
  line_text,
  line_width,
  match_entries,
  started,
  with_event,
  without_unknown,
} from './backup';

const account = (id: string, email: string): AccountCfg => ({ ...new_account(0), id, name: id, email });
const event = (account: string, fields: Partial<BackupProgress>): BackupProgress => ({
  account,
  folder: '',
  done: 0,
  total: 0,
  finished: null,
  error: false,
  ...fields,
});

describe('backup folders and accounts', () => {
  it('names folders as the back-end does, in lower case', () => {
    expect(account_folder_name('Jé+News@Exemple.fr')).toBe('j__news@exemple.fr');
    // A character beyond U+FFFF is two units here, one character there: never matched.
    expect(account_folder_name('a📧@x.fr')).toBe('a__@x.fr');
  });

  it('matches each entry to the first account whose folder it is', () => {
    const accounts = [account('a', 'Jean@X.fr'), account('b', 'jean@x.fr'), account('c', 'c📧@x.fr')];
    const choice = match_entries(
      [
        { dir: '/b/jean@x.fr', name: 'JEAN@x.fr', folders: 3 },
        { dir: '/b/other', name: 'other', folders: 1 },
        { dir: '/b/c_@x.fr', name: 'c_@x.fr', folders: 1 },
      ],
      accounts,
    );
    expect([...choice]).toEqual([
      ['/b/jean@x.fr', 'a'],
      ['/b/other', ''],
      ['/b/c_@x.fr', ''],
    ]);
  });
});

describe('progress lines', () => {
  it('shows connection, folder counts, then the final text', () => {
    let progress = started(['a']);
    const line = () => progress.get('a')!;
    expect([line_text(line()), line_width(line())]).toEqual(['Connexion…', 8]);
    progress = with_event(progress, event('a', { folder: 'INBOX', done: 25, total: 200 }));
    expect([line_text(line()), line_width(line())]).toEqual(['INBOX · 25 / 200', 13]);
    progress = with_event(progress, event('a', { folder: 'INBOX', done: 10 }));
    expect([line_text(line()), line_width(line())]).toEqual(['INBOX · 10', 8]);
    expect(all_done(progress)).toBe(false);
    progress = with_event(progress, event('a', { finished: 'Échec', error: true }));
    expect([line_text(line()), line_width(line()), line().error]).toEqual(['Échec', 100, true]);
    expect(all_done(progress)).toBe(true);
  });

  it('keeps running until every run of an account has ended', () => {
    let progress = started(['a', 'a', 'b']);
    expect([...progress.keys()]).toEqual(['a', 'b']);
    progress = with_event(progress, event('a', { finished: '3 message(s) restauré(s), 0 déjà présent(s)' }));
    progress = with_event(progress, event('b', { finished: '1 message(s) restauré(s), 0 déjà présent(s)' }));
    expect(all_done(progress)).toBe(false);
    expect(line_text(progress.get('a')!)).toBe('Connexion…');
    progress = with_event(progress, event('a', { finished: '2 message(s) restauré(s), 1 déjà présent(s)' }));
    expect(all_done(progress)).toBe(true);
    expect(line_text(progress.get('a')!)).toBe(
      '3 message(s) restauré(s), 0 déjà présent(s) · 2 message(s) restauré(s), 1 déjà présent(s)',
    );
  });

  it('keeps the bar where an interrupted run stopped, full for a whole or failed one', () => {
    const cases: { name: string; finished: string; error: boolean; width: number }[] = [
      { name: 'interrupted', finished: 'Interrompue : 50 message(s) dans 1 dossier(s)', error: false, width: 25 },
      { name: 'whole', finished: '200 message(s) dans 12 dossier(s)', error: false, width: 100 },
      { name: 'failed', finished: 'No space left on device', error: true, width: 100 },
    ];
    for (const c of cases) {
      let progress = started(['a']);
      progress = with_event(progress, event('a', { folder: 'INBOX', done: 50, total: 200 }));
      progress = with_event(progress, event('a', { finished: c.finished, error: c.error }));
      expect([line_text(progress.get('a')!), line_width(progress.get('a')!)], c.name).toEqual([c.finished, c.width]);
    }
  });

  it('ends the lines of accounts that the back-end started no run for', () => {
    let progress = without_unknown(started(['a', 'gone']), ['a', 'gone'], ['a', 'b']);
    expect(all_done(progress)).toBe(false);
    expect([line_text(progress.get('gone')!), progress.get('gone')!.error]).toEqual(['Compte inconnu', true]);
    progress = with_event(progress, event('a', { finished: '1 message(s) dans 1 dossier(s)' }));
    expect(all_done(progress)).toBe(true);
    expect(line_text(progress.get('a')!)).toBe('1 message(s) dans 1 dossier(s)');
  });
});
