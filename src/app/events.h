#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovmail::host {
class Host;
}

namespace ovmail::app {

struct MailChanged {
  std::string account;
  std::string folder;
  std::uint64_t newMessages = 0;
};

// "settings-changed" with the section name ("accounts", "prefs", "ai", "rules").
void emit_settings_changed(host::Host& host, std::string_view section);
// "mail-changed" with {account, folder, newMessages}.
void emit_mail_changed(host::Host& host, MailChanged change);

}  // namespace ovmail::app
