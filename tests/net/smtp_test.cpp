// The SMTP client's refusals before any byte leaves, and a stop that ends a conversation with a
// server that never answers.
#include "net/smtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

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
    EXPECT_EQ(smtp_transfer(server_on(silent.port()), c.envelope, "x"), c.error);
  }
  SmtpServer bad_host = server_on(silent.port());
  bad_host.host = "a@b";
  EXPECT_EQ(smtp_transfer(bad_host, {"me@x.org", {"a@x.org"}}, "x"),
            "nom de serveur SMTP invalide : « a@b »");
}

// The stop comes while the server has taken the connection and says nothing.
TEST(SmtpClient, AStopEndsTheConversationWithASilentServer) {
  const std::vector<std::function<std::string(const SmtpServer&, std::stop_token)>> calls = {
      [](const SmtpServer& server, std::stop_token stop) {
        return smtp_transfer(server, {"me@x.org", {"a@x.org"}}, "x", stop).value_or("sent");
      },
      [](const SmtpServer& server, std::stop_token stop) {
        const SmtpCheck check = smtp_check(server, stop);
        return check.verdict == SmtpCheck::Verdict::Failed ? check.error : "not failed";
      },
  };
  for (const auto& call : calls) {
    testsupport::FakeImapServer silent({{"STALL"}}, {.tls = false});
    std::stop_source stop;
    // On a thread of its own, so that a test that gives up on the call does not wait for it.
    auto promise = std::make_shared<std::promise<std::string>>();
    std::thread([promise, call, server = server_on(silent.port()), token = stop.get_token()] {
      promise->set_value(call(server, token));
    }).detach();
    auto answer = promise->get_future();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (silent.connections() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(silent.connections(), 1);
    stop.request_stop();
    // The client looks at the stop about once a second.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get(), "envoi interrompu");
  }
}

}  // namespace
}  // namespace ovmail::net
