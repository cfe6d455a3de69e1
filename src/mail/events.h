#pragma once

#include <cstdint>
#include <string>

#include "platform/event_sink.h"

namespace ovmail::mail {

// "mail-changed", payload {account, folder, newMessages}: a folder's messages changed.
struct MailChanged {
  std::string account;
  std::string folder;
  std::uint64_t newMessages = 0;
};

void emit_mail_changed(platform::EventSink& events, MailChanged change);

}  // namespace ovmail::mail
