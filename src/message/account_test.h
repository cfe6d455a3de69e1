#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "mail/slot.h"
#include "settings/records.h"

namespace ovmail::message {

inline constexpr std::string_view kAccountTestPassed = "Réception et envoi : connexion réussie.";

// Checks the account as the form holds it, unsaved: logs in to its IMAP server on a connection
// of its own, then to its SMTP server (NOOP), and closes both. Saves and changes nothing.
// Answers kAccountTestPassed; throws ovmail::Error with the form's validation texts,
// "Réception (IMAP) : {}" or "Envoi (SMTP) : {}".
// The waits of an account test; tests lengthen them, the product keeps these.
struct AccountTestLimits {
  mail::ConnectLimits imap;
  std::chrono::milliseconds smtp{20'000};
};

std::string account_test(const settings::AccountCfg& form, const std::stop_token& stop = {},
                         const AccountTestLimits& limits = {});

}  // namespace ovmail::message
