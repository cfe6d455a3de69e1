// The SMTP client's refusals before any byte leaves, and a stop that ends a conversation with a
// server that never answers.
#include "net/smtp.h"

#include <gtest/gtest.h>

#include "support/fake_imap_server.h"

namespace ovmail::net {
namespace {

SmtpServer server_on(std::uint16_t port) {
  SmtpServer server;
  server.host = "127.0.0.1";
  server.port = port;
  server.security = SmtpSecurity::None;
  server.username = "me";
  return server;
}

TEST(SmtpClient, EnvelopesThatCannotBeWrittenAreRefused) {
  testsupport::SilentPort silent;  // nothing would ever answer: a refusal must come first
  struct Case {
    SmtpEnvelope envelope;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"me@x.org\r\nRCPT TO:<spy@evil.example>", {"a@x.org"}},
       "adresse d'expéditeur invalide : me@x.org\r\nRCPT TO:<spy@evil.example>"},
      {{"me@x.org", {"a@x.org>"}}, "adresse de destinataire invalide : a@x.org>"},
      {{"me@x.org", {"a b@x.org"}}, "adresse de destinataire invalide : a b@x.org"},
      {{"", {"a@x.org"}}, "adresse d'expéditeur invalide : "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(smtp_send(server_on(silent.port()), c.envelope, "x"), c.error);
  }
  SmtpServer bad_host = server_on(silent.port());
  bad_host.host = "a@b";
  EXPECT_EQ(smtp_send(bad_host, {"me@x.org", {"a@x.org"}}, "x"),
            "nom de serveur SMTP invalide : « a@b »");
}

TEST(SmtpClient, AStopEndsTheConversation) {
  testsupport::SilentPort silent;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(smtp_send(server_on(silent.port()), {"me@x.org", {"a@x.org"}}, "x", stop.get_token()),
            "envoi interrompu");
  const SmtpCheck check = smtp_check(server_on(silent.port()), stop.get_token());
  EXPECT_EQ(check.verdict, SmtpCheck::Verdict::Failed);
  EXPECT_EQ(check.error, "envoi interrompu");
}

}  // namespace
}  // namespace ovmail::net
