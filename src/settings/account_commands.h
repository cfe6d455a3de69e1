#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "settings/records.h"

namespace ovmail::settings {

// The account form: an AccountCfg object whose `password` is clear, or empty when the user
// typed no new one. Throws JsonTypeError.
AccountCfg account_form(const Json& value);

// Throws ovmail::Error: "Adresse email invalide" when `email` holds no "@", else "Indiquez les
// serveurs de réception (IMAP) et d'envoi (SMTP)" when a host is blank.
void validate_account_form(const AccountCfg& form);

// The account to store: the form as received, with its password sealed, or, when the form
// brings none, the sealed password of the first stored account with the same `id` in
// `current`. Throws when a password cannot be sealed.
AccountCfg account_cfg_from_form(const AccountCfg& form, const Settings& current);
AccountCfg account_cfg_from_form(const AccountCfg& form);

// A stable sort by each account's first position in `ids`; accounts not named go last.
void order_accounts_by_ids(std::vector<AccountCfg>& accounts, const std::vector<std::string>& ids);

// The commands' changes of the stored accounts; each throws ovmail::Error when nothing was
// saved. The caller then rebuilds the runtime accounts and announces "accounts".
std::string account_save(const AccountCfg& form);  // answers the account's id
// Removes every account with this id; answers whether there was one.
bool account_delete(const std::string& id);
void accounts_order(const std::vector<std::string>& ids);

}  // namespace ovmail::settings
