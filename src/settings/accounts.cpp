/*
 * Builds the runtime accounts from the stored settings, copying each AccountCfg field by field.
 * Blank names and logins fall back to the address, the password is opened, and the colour comes
 * from the stored slot or the list position. account_by_id searches the list that load_accounts
 * returns.
 */
#include "settings/accounts.h"

#include "core/error.h"
#include "core/utf8.h"
#include "settings/secrets.h"
#include "settings/store.h"

namespace ovmail::settings {
namespace {

// Returns a reference to one of its arguments, so the result lives only as long as they do.
const std::string& unless_blank(const std::string& text, const std::string& fallback) {
  return trim_white_space(text).empty() ? fallback : text;
}

}  // namespace

Account account_from_cfg(const AccountCfg& cfg, std::size_t position) {
  Account account;
  account.id = cfg.id;
  account.name = unless_blank(cfg.name, cfg.email);
  account.email = cfg.email;
  account.displayName = cfg.displayName;
  account.username = unless_blank(cfg.username, cfg.email);
  account.password = decrypt_secret(cfg.password);
  account.imapHost = cfg.imapHost;
  account.imapPort = cfg.imapPort;
  account.imapSsl = cfg.imapSsl;
  account.smtpHost = cfg.smtpHost;
  account.smtpPort = cfg.smtpPort;
  account.smtpSecurity = cfg.smtpSecurity;
  account.signature = cfg.signature;
  const std::uint64_t index =
      cfg.colorIndex >= 0 ? static_cast<std::uint64_t>(cfg.colorIndex) : position;
  // The low three bits pick one of the eight colours: a colorIndex of 10, or a position of 10 when
  // it is negative, gives ACCOUNT_COLORS[2].
  account.color = ACCOUNT_COLORS[index & 7];
  return account;
}

std::vector<Account> load_accounts() {
  const Settings settings = load_settings();
  std::vector<Account> accounts;
  accounts.reserve(settings.accounts.size());
  for (std::size_t i = 0; i < settings.accounts.size(); ++i) {
    accounts.push_back(account_from_cfg(settings.accounts[i], i));
  }
  return accounts;
}

Account account_by_id(const std::vector<Account>& accounts, std::string_view id) {
  for (const auto& account : accounts) {
    // Answers a copy, with the opened password.
    if (account.id == id) return account;
  }
  throw Error("Compte inconnu");
}

}  // namespace ovmail::settings
