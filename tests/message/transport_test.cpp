// How an account's SMTP settings become a connection, and when the Sent copy is the server's.
#include "message/transport.h"

#include <gtest/gtest.h>

#include "message/send.h"

namespace ovmail::message {
namespace {

// Setting names match regardless of case, even with a non-ASCII long s in "ſtarttls"; SSL and TLS
// both give Tls, and any unmatched text, including the empty setting and a NONE with a leading
// space, falls back to Tls.
TEST(Transport, SecurityModeFromTheSetting) {
  struct Case {
    const char* setting;
    net::SmtpSecurity mode;
  };
  const std::vector<Case> cases = {
      {"NONE", net::SmtpSecurity::None},         {"none", net::SmtpSecurity::None},
      {"StartTLS", net::SmtpSecurity::StartTls}, {"ſtarttls", net::SmtpSecurity::StartTls},
      {"SSL", net::SmtpSecurity::Tls},           {"", net::SmtpSecurity::Tls},
      {"TLS", net::SmtpSecurity::Tls},           {" NONE", net::SmtpSecurity::Tls},
  };
  for (const Case& c : cases) EXPECT_EQ(smtp_security(c.setting), c.mode) << c.setting;

  settings::Account account;
  account.smtpHost = "smtp.example.org";
  account.smtpPort = 587;
  account.smtpSecurity = "";
  account.username = "me";
  // The empty setting yields Tls while port 587 passes through unchanged, so port and security
  // mode are checked separately.
  const net::SmtpServer server = smtp_server(account, kSendTimeout);
  EXPECT_EQ(server.port, 587);  // never adjusted to the mode
  EXPECT_EQ(server.security, net::SmtpSecurity::Tls);
  EXPECT_EQ(server.password, "");  // given, even empty
}

// A host is usable when smtp_host_problem returns nothing: underscores, IP literals and a
// non-ASCII name pass, while empty text, a leading space, user info, a path, a port and line
// breaks are refused.
TEST(Transport, HostsThatCannotBeUsed) {
  struct Case {
    const char* host;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"smtp.example.org", true},
      {"mx-1_a.example.org", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"smtp.exämple.org", true},
      {"", false},
      {" smtp.example.org", false},
      {"evil.example@smtp.example.org", false},
      {"smtp.example.org/x", false},
      {"smtp.example.org:25", false},
      {"a\r\nb", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!net::smtp_host_problem(c.host), c.usable) << c.host;
  }
}

// Upper-case names still match, but a look-alike short host such as gmail.co does not.
TEST(Transport, GoogleKeepsItsOwnSentCopy) {
  EXPECT_TRUE(server_keeps_sent_copy("smtp.gmail.com"));
  EXPECT_TRUE(server_keeps_sent_copy("SMTP.GoogleMail.com"));
  EXPECT_FALSE(server_keeps_sent_copy("smtp.example.org"));
  EXPECT_FALSE(server_keeps_sent_copy("gmail.co"));
}

}  // namespace
}  // namespace ovmail::message
