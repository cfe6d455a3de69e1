// The contract at compile time: `tsc --noEmit` (in scripts/test and the page's build) checks
// these lines; each @ts-expect-error must meet the error it announces, or tsc fails.
import { describe, expect, expectTypeOf, it } from 'vitest';
import { call, mailApi, settingsApi } from './api';
import type { ArgsOf, ResultOf } from './contract';
import { COMMANDS } from './contract';
import { emit, listen, useEvent } from './events';
import type { Folder, MailChanged, SettingsSection, Summary } from './types';

// Never called: these lines are for the compiler only.
function mistyped_calls() {
  // @ts-expect-error: no command of that name
  call('folder', { account: 'a' });
  // @ts-expect-error: misspelt argument
  call('folders', { acount: 'a' });
  // @ts-expect-error: the account is a text
  call('folders', { account: 1 });
  // @ts-expect-error: a required argument left out
  call('messages', { account: 'a' });
  // @ts-expect-error: a command with required arguments called without any
  call('message');
  // @ts-expect-error: an argument the command does not read
  call('accounts', { account: 'a' });
  // @ts-expect-error: the uids are numbers
  mailApi.remove('a', 'INBOX', ['1']);
  // @ts-expect-error: no such tab
  settingsApi.open('réglages');
  // @ts-expect-error: the payload of "mail-changed" is a record
  listen('mail-changed', (payload: string) => payload);
  // @ts-expect-error: no event of that name
  useEvent('mail-change', () => undefined);
  // @ts-expect-error: the page sends "mail-changed" only
  emit('mail-sent', 'a');
  // @ts-expect-error: newMessages missing
  emit('mail-changed', { account: 'a', folder: 'INBOX' });

  // Optional arguments may be left out or null; a command without arguments takes none.
  call('open_settings');
  call('open_settings', { tab: null });
  call('messages', { account: 'a', folder: 'INBOX', limit: 20 });
  call('accounts');
}

describe('the typed contract', () => {
  it('types results, arguments and payloads from one table', () => {
    expectTypeOf(mailApi.folders).returns.resolves.toEqualTypeOf<Folder[]>();
    expectTypeOf<ResultOf<'cached_messages'>>().toEqualTypeOf<Summary[] | null>();
    expectTypeOf<ArgsOf<'messages'>>().toEqualTypeOf<{ account: string; folder: string; limit?: number | null }>();
    expectTypeOf<ArgsOf<'accounts'>>().toEqualTypeOf<Record<string, never>>();
    expectTypeOf(listen<'mail-changed'>).parameter(1).parameter(0).toEqualTypeOf<MailChanged>();
    expectTypeOf(listen<'settings-changed'>).parameter(1).parameter(0).toEqualTypeOf<SettingsSection>();
    expect(typeof mistyped_calls).toBe('function');
  });

  it('lists the arguments in the order the wrappers fill them', () => {
    expect(Object.keys(COMMANDS.attachment_for_drag.args)).toEqual(['account', 'folder', 'uid', 'index']);
    expect(Object.keys(COMMANDS.ai_summarize.args)).toEqual(['requestId', 'account', 'folder', 'uid']);
    expect(COMMANDS.search.built).toBe(true);
    expect(COMMANDS.backup_start.built).toBe(true);
  });
});
