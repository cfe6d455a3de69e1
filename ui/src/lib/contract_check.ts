// Compares the contract with the back-end's command table as the back-end lists it.
import { COMMANDS } from './contract';

/** One row of the back-end's table dump: name, where it runs, the arguments its body reads. */
export interface TableRow {
  name: string;
  runs: string;
  args: { name: string; kind: string }[];
}

interface ContractCommand {
  readonly args: Readonly<Record<string, { readonly kind: string }>>;
  readonly built: boolean;
}

function arg_list(args: { name: string; kind: string }[]): string {
  return args.map((arg) => `${arg.name}: ${arg.kind}`).join(', ');
}

/**
 * What differs between the table and the contract, one line each; empty when they agree. A
 * command of the table must be in the contract, marked built, with the same arguments in the
 * same order read the same way; a contract command missing from the table must be marked as
 * still to be built.
 */
export function contract_differences(
  table: readonly TableRow[],
  commands: Readonly<Record<string, ContractCommand>> = COMMANDS,
): string[] {
  const found: string[] = [];
  const in_table = new Set(table.map((row) => row.name));
  for (const row of table) {
    const command = commands[row.name];
    if (!command) {
      found.push(`\`${row.name}\` is in the command table but not in the contract`);
      continue;
    }
    if (!command.built) found.push(`\`${row.name}\` is in the command table: mark it built in the contract`);
    const table_args = arg_list(row.args);
    const contract_args = arg_list(Object.entries(command.args).map(([name, arg]) => ({ name, kind: arg.kind })));
    if (table_args !== contract_args) {
      found.push(`\`${row.name}\` reads (${table_args}) in the back-end, (${contract_args}) in the contract`);
    }
  }
  for (const [name, command] of Object.entries(commands)) {
    if (command.built && !in_table.has(name)) {
      found.push(`\`${name}\` is marked built in the contract but the command table has no such command`);
    }
  }
  return found;
}
