import { describe, expect, it } from 'vitest';
import { contract_differences, type TableRow } from './contract_check';

const contract = {
  folders: { args: { account: { kind: 'text' } }, built: true },
  messages: { args: { account: { kind: 'text' }, folder: { kind: 'text' }, limit: { kind: 'optional_u32' } }, built: true },
  search: { args: { account: { kind: 'text' }, text: { kind: 'text' } }, built: false },
};

const row = (name: string, ...args: [string, string][]): TableRow => ({
  name,
  runs: 'task',
  args: args.map(([arg, kind]) => ({ name: arg, kind })),
});

const folders = row('folders', ['account', 'text']);
const messages = row('messages', ['account', 'text'], ['folder', 'text'], ['limit', 'optional_u32']);

describe('the contract against the command table', () => {
  it.each<[string, TableRow[], string[]]>([
    ['agrees, a command still to be built left out of the table', [folders, messages], []],
    [
      'a command renamed in the back-end',
      [row('folder_list', ['account', 'text']), messages],
      [
        '`folder_list` is in the command table but not in the contract',
        '`folders` is marked built in the contract but the command table has no such command',
      ],
    ],
    [
      'an argument renamed in the back-end',
      [row('folders', ['acount', 'text']), messages],
      ['`folders` reads (acount: text) in the back-end, (account: text) in the contract'],
    ],
    [
      'an argument read another way',
      [row('folders', ['account', 'u32']), messages],
      ['`folders` reads (account: u32) in the back-end, (account: text) in the contract'],
    ],
    [
      'arguments read in another order',
      [folders, row('messages', ['folder', 'text'], ['account', 'text'], ['limit', 'optional_u32'])],
      [
        '`messages` reads (folder: text, account: text, limit: optional_u32) in the back-end, ' +
          '(account: text, folder: text, limit: optional_u32) in the contract',
      ],
    ],
    [
      'a planned command that the back-end now has',
      [folders, messages, row('search', ['account', 'text'], ['text', 'text'])],
      ['`search` is in the command table: mark it built in the contract'],
    ],
  ])('%s', (_name, table, differences) => {
    expect(contract_differences(table, contract)).toEqual(differences);
  });
});
