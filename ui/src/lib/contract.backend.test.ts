/// <reference types="node" />
// The contract against the back-end's own table, as `command_table_dump` prints it; run by the
// C++ test suite (ctest "page_contract"), which builds the dump and names its file.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { contract_differences, type TableRow } from './contract_check';

const dump = process.env.OVMAIL_COMMAND_TABLE;

describe.skipIf(!dump)('the contract against the back-end', () => {
  it('has every command of the table with the arguments its body reads', () => {
    const table = JSON.parse(readFileSync(dump!, 'utf8')) as TableRow[];
    expect(table.length).toBeGreaterThan(0);
    expect(contract_differences(table)).toEqual([]);
  });
});
