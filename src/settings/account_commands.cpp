/*
 * Turns the account form into stored settings and applies the account commands to them.
 * account_save validates the form, then inside one update_settings callback merges the password,
 * gives a new account an id and a colour slot, and replaces or appends it. account_delete and
 * accounts_order change the same list through the same kind of callback. A password reaches the
 * store only sealed, or copied as it is from the stored account.
 */
#include "settings/account_commands.h"

#include <algorithm>
#include <chrono>
#include <type_traits>

#include "core/error.h"
#include "core/utf8.h"
#include "settings/commands.h"
#include "settings/store.h"

namespace ovmail::settings {
namespace {

// The decimal nanoseconds since the epoch ("0" before it): the clock counts them in 64 bits.
std::string new_account_id() {
  // The count is read as nanoseconds below, so the build stops if the clock's tick differs.
  static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>);
  const auto nanoseconds = std::chrono::system_clock::now().time_since_epoch().count();
  // A clock set before the epoch gives a negative count, and the id is then "0".
  return nanoseconds < 0 ? "0" : std::to_string(nanoseconds);
}

}  // namespace

AccountCfg account_form(const Json& value) { return account_cfg_from_json(value); }

void validate_account_form(const AccountCfg& form) {
  if (form.email.find('@') == std::string::npos) throw Error("Adresse email invalide");
  // trim_white_space makes a host of spaces count as blank; the address is only checked for an
  // "@".
  if (trim_white_space(form.imapHost).empty() || trim_white_space(form.smtpHost).empty()) {
    throw Error("Indiquez les serveurs de réception (IMAP) et d'envoi (SMTP)");
  }
}

AccountCfg account_cfg_from_form(const AccountCfg& form, const Settings& current) {
  AccountCfg cfg = form;
  // A typed password replaces the stored one; an empty field means keeping the one stored under
  // the same id, or none for a new account.
  if (!form.password.empty()) {
    cfg.password = seal_for_settings(form.password);
    return cfg;
  }
  auto stored = std::find_if(current.accounts.begin(), current.accounts.end(),
                             [&](const AccountCfg& account) { return account.id == form.id; });
  // The stored value is already sealed and is copied without sealing it again.
  cfg.password = stored == current.accounts.end() ? std::string() : stored->password;
  return cfg;
}

AccountCfg account_cfg_from_form(const AccountCfg& form) {
  // Reads the settings outside any update; account_save passes the settings it is changing
  // instead.
  return account_cfg_from_form(form, load_settings());
}

void order_accounts_by_ids(std::vector<AccountCfg>& accounts, const std::vector<std::string>& ids) {
  // The first matching position, or ids.size() for an account not named: with ids {b, a}, the
  // accounts a, c, b become b, a, c.
  auto rank = [&](const AccountCfg& account) {
    return std::find(ids.begin(), ids.end(), account.id) - ids.begin();
  };
  std::stable_sort(accounts.begin(), accounts.end(),
                   [&](const AccountCfg& a, const AccountCfg& b) { return rank(a) < rank(b); });
}

std::string account_save(const AccountCfg& form) {
  validate_account_form(form);
  std::string id;
  update_settings([&](Settings& settings) {
    AccountCfg cfg = account_cfg_from_form(form, settings);
    // An empty id marks a new account; a known id replaces the stored account in its place.
    if (cfg.id.empty()) cfg.id = new_account_id();
    id = cfg.id;
    auto& accounts = settings.accounts;
    auto stored = std::find_if(accounts.begin(), accounts.end(),
                               [&](const AccountCfg& account) { return account.id == id; });
    if (stored != accounts.end()) {
      *stored = std::move(cfg);
    } else {
      // A new account without a slot takes the count before it joins, so a third account gets 2.
      if (cfg.colorIndex < 0) cfg.colorIndex = static_cast<std::int64_t>(accounts.size());
      accounts.push_back(std::move(cfg));
    }
  });
  // id is set inside the callback, so it is read only after update_settings returns.
  return id;
}

bool account_delete(const std::string& id) {
  bool stored = false;
  update_settings([&](Settings& settings) {
    stored = std::erase_if(settings.accounts,
                           [&](const AccountCfg& account) { return account.id == id; }) > 0;
  });
  return stored;
}

void accounts_order(const std::vector<std::string>& ids) {
  update_settings([&](Settings& settings) {
    // With fewer than two accounts there is nothing to order.
    if (settings.accounts.size() >= 2) order_accounts_by_ids(settings.accounts, ids);
  });
}

}  // namespace ovmail::settings
