#pragma once

#include <cstdint>
#include <string>

namespace ovmail::settings {

// The runtime form of one mail account: login settled, password open, colour chosen.
// Held by value; the open password lives only in memory.
struct Account {
  std::string id;
  std::string name;
  std::string email;
  std::string displayName;
  std::string username;
  std::string password;
  std::string imapHost;
  std::uint16_t imapPort = 993;
  bool imapSsl = true;
  std::string smtpHost;
  std::uint16_t smtpPort = 465;
  std::string smtpSecurity;
  std::string signature;
  std::string color;
};

}  // namespace ovmail::settings
