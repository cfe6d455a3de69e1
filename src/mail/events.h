#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/event_sink.h"

namespace ovmail::mail {

// "mail-changed", payload {account, folder, newMessages[, folders]}: a folder's messages
// changed. `folders` names every folder of the account that changed with it (the folder first,
// then those the rules moved messages to), and is left out when it is the folder alone.
struct MailChanged {
  std::string account;
  std::string folder;
  std::uint64_t newMessages = 0;
  std::vector<std::string> folders = {};
};

void emit_mail_changed(platform::EventSink& events, MailChanged change);

}  // namespace ovmail::mail
