#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "settings/account.h"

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

}  // namespace ovmail::testsupport
