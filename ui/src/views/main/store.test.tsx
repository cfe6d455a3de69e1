import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { useStore } from '../../lib/store';
import type { Folder } from '../../lib/types';
import { MAIN_START, create_main_store, main_reducer, type FolderList, type MainAction } from './store';

const folder = (path: string): Folder => ({ path, name: path, depth: 0, role: '', unread: 0, duplicateOf: '' });
const cached: Folder[] = [folder('INBOX')];
const live: Folder[] = [folder('INBOX'), folder('Archives')];

const act_on = (actions: MainAction[]) => actions.reduce(main_reducer, MAIN_START).folders['a'];
const has_cached: MainAction = { type: 'folders-cached', account: 'a', folders: cached };
const has_live: MainAction = { type: 'folders-live', account: 'a', folders: live };
const fails = (error: string): MainAction => ({ type: 'folders-failed', account: 'a', error });

describe('main window store: folder lists answered in any order', () => {
  it.each<[string, MainAction[], FolderList | undefined]>([
    ['nothing yet', [], undefined],
    ['the cached list first', [has_cached], cached],
    ['then the live list replaces it', [has_cached, has_live], live],
    ['a cached list after the live one is ignored', [has_live, has_cached], live],
    ['a live failure keeps the cached list', [has_cached, fails('connection lost')], cached],
    ['a live failure keeps the live list', [has_live, fails('connection lost')], live],
    ['a failure without a list shows its text', [fails('Compte inconnu')], { error: 'Compte inconnu' }],
    ['a later failure replaces an earlier one', [fails('one'), fails('two')], { error: 'two' }],
    ['a cached list replaces a failure', [fails('one'), has_cached], cached],
  ])('%s', (_name, actions, expected) => {
    expect(act_on(actions)).toEqual(expected);
  });

  it.each<[string, number, number]>([
    ['raises the count', 2, 5],
    ['lowers the count', -2, 1],
    ['never below 0', -9, 0],
  ])('unread of a folder: %s', (_name, by, expected) => {
    const start = main_reducer(MAIN_START, {
      type: 'folders-live',
      account: 'a',
      folders: [{ ...folder('INBOX'), unread: 3 }, folder('Archives')],
    });
    const after = main_reducer(start, { type: 'adjust-unread', account: 'a', path: 'INBOX', by });
    expect((after.folders['a'] as Folder[]).map((f) => f.unread)).toEqual([expected, 0]);
  });

  it('leaves counts alone without a stored list', () => {
    const failed = main_reducer(MAIN_START, fails('hors ligne'));
    expect(main_reducer(failed, { type: 'adjust-unread', account: 'a', path: 'INBOX', by: -1 })).toBe(failed);
  });

  it('keeps the state itself when an answer changes nothing', () => {
    const state = main_reducer(MAIN_START, has_live);
    expect(main_reducer(state, has_cached)).toBe(state);
  });

  it('sets the fatal text when the accounts cannot be read', () => {
    expect(main_reducer(MAIN_START, { type: 'accounts-failed', error: 'erreur interne' }).fatal).toBe('erreur interne');
  });
});

describe('main window store: failing accounts', () => {
  const failures = (actions: MainAction[]) => actions.reduce(main_reducer, MAIN_START).failures;
  it.each<[string, MainAction[], Record<string, string>]>([
    ['a failure with a cached list still marks the account', [has_cached, fails('Connexion refusée')], { a: 'Connexion refusée' }],
    ['a live list ends the failure', [fails('Connexion refusée'), has_live], {}],
    ['a failed inbox of the unified view marks it', [{ type: 'account-failed', account: 'a', error: 'délai dépassé' }], { a: 'délai dépassé' }],
    ['an answered list ends it', [fails('x'), { type: 'account-answered', account: 'a' }], {}],
  ])('%s', (_name, actions, expected) => {
    expect(failures(actions)).toEqual(expected);
  });
});

describe('useStore', () => {
  it('re-renders a component only when the part it picks changes', () => {
    const store = create_main_store();
    const renders: string[] = [];
    function Toast() {
      const text = useStore(store, (state) => state.toast);
      renders.push(String(text));
      return null;
    }
    const host = document.createElement('div');
    act(() => render(<Toast />, host));
    act(() => store.dispatch({ type: 'version', version: '2.0.9' }));
    act(() => store.dispatch({ type: 'toast', text: 'Dossier créé' }));
    act(() => store.dispatch(has_live));
    act(() => render(null, host));
    act(() => store.dispatch({ type: 'toast', text: null }));
    expect(renders).toEqual(['null', 'Dossier créé']);
  });
});
