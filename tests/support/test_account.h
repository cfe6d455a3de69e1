#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "settings/account.h"
#include "settings/records.h"

namespace ovmail::testsupport {

// An account of user "me", password "secret", on a test server of this machine over TLS.
inline settings::Account test_account(std::uint16_t port, std::string id = "a1",
                                      std::string name = "Perso") {
  settings::Account account;
  account.id = std::move(id);
  account.name = std::move(name);
  account.username = "me";
  account.password = "secret";
  account.imapHost = "localhost";
  account.imapPort = port;
  account.imapSsl = true;
  return account;
}

// The same account as the settings window stores it (the id is given when it is saved).
inline settings::AccountCfg test_account_form(std::uint16_t port, std::string name = "Perso") {
  settings::AccountCfg form;
  form.name = std::move(name);
  form.email = "me@example.org";
  form.username = "me";
  form.password = "secret";
  form.imapHost = "localhost";
  form.imapPort = port;
  form.imapSsl = true;
  form.smtpHost = "localhost";
  form.smtpPort = 465;
  form.smtpSecurity = "SSL";
  return form;
}

}  // namespace ovmail::testsupport
