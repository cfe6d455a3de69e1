// The accounts tab: the list of accounts in their order, and the editor of one account.
import { useState } from 'preact/hooks';
import { settingsApi } from '../../lib/api';
import { account_color } from '../../lib/colors';
import type { AccountCfg } from '../../lib/types';
import { AccountEditor } from './AccountEditor';
import { moved_ids, new_account } from './accounts';
import type { TabProps } from './SettingsWindow';

const IMPORT_NOTE =
  'Les comptes ont été repris de ORVELO Mail 1.x au premier lancement. Les changements faits ici ne modifient pas la 1.x.';

interface Editing {
  form: AccountCfg;
  hasPassword: boolean;
}

export function AccountsTab({ copy, reload }: TabProps) {
  // With no account at all, the tab starts on the form of a first one.
  const [editing, set_editing] = useState<Editing | null>(() =>
    copy.accounts.length === 0 ? { form: new_account(0), hasPassword: false } : null,
  );

  if (editing) {
    return (
      <AccountEditor
        account={editing.form}
        hasPassword={editing.hasPassword}
        close={() => {
          set_editing(null);
          void reload();
        }}
      />
    );
  }

  const move = (index: number, step: -1 | 1) => {
    settingsApi.orderAccounts(moved_ids(copy.accounts, index, step)).then(
      () => reload(),
      () => {
        // The list keeps showing the stored order.
      },
    );
  };
  const last = copy.accounts.length - 1;

  return (
    <section>
      <div class="sec-head">
        <h2>Comptes</h2>
        <button
          class="primary"
          onClick={() => set_editing({ form: new_account(copy.accounts.length), hasPassword: false })}
        >
          + Ajouter un compte
        </button>
      </div>
      <div class="acc-list">
        {copy.accounts.map((account, index) => {
          const has_password = copy.hasPassword[index] ?? false;
          return (
            <div class="acc-row" key={account.id}>
              <span class="acc-color" style={{ background: account_color(account.colorIndex) }} />
              <div class="acc-text">
                <b>{account.name || account.email}</b>
                <div class="small muted">
                  {[account.email, account.imapHost].join(' · ')}
                  {!has_password && <b class="error"> · mot de passe manquant</b>}
                </div>
              </div>
              <button title="Monter" disabled={index === 0} onClick={() => move(index, -1)}>
                ↑
              </button>
              <button title="Descendre" disabled={index === last} onClick={() => move(index, 1)}>
                ↓
              </button>
              <button onClick={() => set_editing({ form: account, hasPassword: has_password })}>Modifier</button>
            </div>
          );
        })}
      </div>
      <p class="small muted">{IMPORT_NOTE}</p>
    </section>
  );
}
