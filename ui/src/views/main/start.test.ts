import { describe, expect, it } from 'vitest';
import { UNIFIED_INBOX, view_key } from '../../lib/keys';
import type { AccountInfo } from '../../lib/types';
import type { ListItem } from './list_logic';
import { first_state, type StartAnswers } from './start';

const account = (id: string) => ({ id, name: id }) as AccountInfo;
const item = (acc: string, uid: number, date: number) => ({ acc, fld: 'INBOX', uid, date }) as ListItem;

function came(accounts: AccountInfo[] | null, inboxes: [string, ListItem[]][]): StartAnswers {
  return {
    accounts: Promise.resolve(accounts ?? []),
    inboxes: new Map(),
    came: { accounts, inboxes: new Map(inboxes.map(([id, list]) => [view_key(id, 'INBOX'), list])) },
  };
}

describe('the main window first state', () => {
  const a1 = item('a', 1, 100);
  const b1 = item('b', 1, 200);
  it.each([
    ['nothing asked', null, null, null],
    ['the accounts not come yet', came(null, [['a', [a1]]]), null, null],
    ['no account', came([], []), null, null],
    ['one account and its inbox', came([account('a')], [['a', [a1]]]), { account: 'a', folder: 'INBOX' }, [a1]],
    ['one account, its inbox not come', came([account('a')], []), { account: 'a', folder: 'INBOX' }, null],
    [
      'two accounts and both inboxes, newest first',
      came([account('a'), account('b')], [['a', [a1]], ['b', [b1]]]),
      { account: UNIFIED_INBOX, folder: 'INBOX' },
      [b1, a1],
    ],
    // A unified inbox missing an account's rows would show as complete: it waits for them all.
    ['two accounts, one inbox come', came([account('a'), account('b')], [['a', [a1]]]), { account: UNIFIED_INBOX, folder: 'INBOX' }, null],
  ])('%s', (_, start, view, rows) => {
    const first = first_state(start);
    expect(first.state.view).toEqual(view);
    expect(first.rows).toEqual(rows);
  });
});
