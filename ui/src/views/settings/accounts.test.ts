import { describe, expect, it } from 'vitest';
import { color_slot } from '../../lib/colors';
import { ACCOUNT_PRESETS, field_number, moved_ids, new_account, removal_question, with_preset } from './accounts';

describe('account forms', () => {
  it.each([
    [0, 0],
    [2, 2],
    [7, 7],
    [8, 0],
    [9, 1],
  ])('the account added after %i others gets colour position %i', (count, slot) => {
    expect(new_account(count).colorIndex).toBe(slot);
  });

  it('starts a new account blank on the first preset, one server for both directions', () => {
    const form = new_account(0);
    expect(form).toMatchObject({ id: '', email: '', password: '', imapPort: 993, imapSsl: true, smtpPort: 465 });
    expect(form.smtpSecurity).toBe('SSL');
    expect(form.imapHost).not.toBe('');
    expect(form.smtpHost).toBe(form.imapHost);
  });

  it.each(ACCOUNT_PRESETS.map((preset) => [preset.label, preset] as const))(
    'the preset %s sets the six server fields and nothing else',
    (_label, preset) => {
      const before = { ...new_account(3), email: 'a@b.fr', name: 'Pro', signature: '<p>x</p>', password: 'pw' };
      const after = with_preset(before, preset);
      const { label: _, ...servers } = preset;
      expect(after).toEqual({ ...before, ...servers });
    },
  );

  it('offers Outlook with STARTTLS on 587', () => {
    const outlook = ACCOUNT_PRESETS.find((preset) => preset.label === 'Outlook / Office 365')!;
    expect([outlook.smtpPort, outlook.smtpSecurity]).toEqual([587, 'STARTTLS']);
  });

  it.each([
    ['993', 993],
    ['', 0],
    ['  ', 0],
    ['abc', 0],
    ['1e3', 1000],
  ])('reads the number field %j as %i', (text, value) => {
    expect(field_number(text)).toBe(value);
  });

  const three = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
  it.each<[number, -1 | 1, string[]]>([
    [1, -1, ['b', 'a', 'c']],
    [1, 1, ['a', 'c', 'b']],
    [2, -1, ['a', 'c', 'b']],
    [0, 1, ['b', 'a', 'c']],
    [0, -1, ['a', 'b', 'c']],
    [2, 1, ['a', 'b', 'c']],
  ])('moves the account at %i by %i', (index, step, ids) => {
    expect(moved_ids(three, index, step)).toEqual(ids);
  });

  it.each([
    [-1, 7],
    [-8, 0],
    [-9, 7],
    [10, 2],
  ])('puts the colour index %i at palette position %i', (index, slot) => {
    expect(color_slot(index)).toBe(slot);
  });

  it('names the account in the removal question, by its address without a name', () => {
    expect(removal_question({ name: 'Pro', email: 'a@b.fr' })).toBe(
      'Retirer le compte « Pro » de ORVELO Mail ?\n\nLes messages restent sur le serveur.',
    );
    expect(removal_question({ name: '', email: 'a@b.fr' })).toContain('« a@b.fr »');
  });
});
