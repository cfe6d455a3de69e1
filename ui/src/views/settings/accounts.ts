// The account forms of the settings window: a new account, the providers' server presets, the
// heading and the new order of the list.
import type { AccountCfg } from '../../lib/types';

export interface AccountPreset {
  label: string;
  imapHost: string;
  imapPort: number;
  imapSsl: boolean;
  smtpHost: string;
  smtpPort: number;
  smtpSecurity: AccountCfg['smtpSecurity'];
}

export const ACCOUNT_PRESETS: readonly AccountPreset[] = [
  {
    label: 'OVH',
    imapHost: 'ssl0.ovh.net',
    imapPort: 993,
    imapSsl: true,
    smtpHost: 'ssl0.ovh.net',
    smtpPort: 465,
    smtpSecurity: 'SSL',
  },
  {
    label: 'Gmail',
    imapHost: 'imap.gmail.com',
    imapPort: 993,
    imapSsl: true,
    smtpHost: 'smtp.gmail.com',
    smtpPort: 465,
    smtpSecurity: 'SSL',
  },
  {
    label: 'Outlook / Office 365',
    imapHost: 'outlook.office365.com',
    imapPort: 993,
    imapSsl: true,
    smtpHost: 'smtp.office365.com',
    smtpPort: 587,
    smtpSecurity: 'STARTTLS',
  },
  {
    label: 'iCloud',
    imapHost: 'imap.mail.me.com',
    imapPort: 993,
    imapSsl: true,
    smtpHost: 'smtp.mail.me.com',
    smtpPort: 587,
    smtpSecurity: 'STARTTLS',
  },
];

/** The form with a preset's six server fields; every other field is kept. */
export function with_preset(form: AccountCfg, preset: AccountPreset): AccountCfg {
  const { imapHost, imapPort, imapSsl, smtpHost, smtpPort, smtpSecurity } = preset;
  return { ...form, imapHost, imapPort, imapSsl, smtpHost, smtpPort, smtpSecurity };
}

/** The form of an account not yet saved, the `count`-th: the first preset's servers. */
export function new_account(count: number): AccountCfg {
  const blank: AccountCfg = {
    id: '',
    name: '',
    email: '',
    displayName: '',
    username: '',
    password: '',
    imapHost: '',
    imapPort: 0,
    imapSsl: false,
    smtpHost: '',
    smtpPort: 0,
    smtpSecurity: 'SSL',
    signature: '',
    colorIndex: count % 8,
  };
  return with_preset(blank, ACCOUNT_PRESETS[0]!);
}

/** What names an account: its name, or its address when it has none. */
export function account_label(account: Pick<AccountCfg, 'name' | 'email'>): string {
  return account.name || account.email;
}

/** A number field's content as a number; an empty or unreadable field gives 0. */
export function field_number(text: string): number {
  const value = Number(text);
  return Number.isFinite(value) ? value : 0;
}

/** The ids in their new order once the account at `index` moved one row up (-1) or down (+1). */
export function moved_ids(accounts: readonly Pick<AccountCfg, 'id'>[], index: number, step: -1 | 1): string[] {
  const ids = accounts.map((account) => account.id);
  const target = index + step;
  if (index < 0 || index >= ids.length || target < 0 || target >= ids.length) return ids;
  const [moving] = ids.splice(index, 1);
  ids.splice(target, 0, moving!);
  return ids;
}

/** The text of the confirmation asked before an account is removed. */
export function removal_question(form: Pick<AccountCfg, 'name' | 'email'>): string {
  return `Retirer le compte « ${account_label(form)} » de ORVELO Mail ?\n\nLes messages restent sur le serveur.`;
}
