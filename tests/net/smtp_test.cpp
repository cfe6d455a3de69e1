// The SMTP client's refusals before any byte leaves, a stop that ends a conversation with a
// server that never answers, each wait ended at its own limit, and the server's refusals told
// in its words.
#include "net/smtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support/fake_imap_server.h"
#include "support/smtp_server.h"
#include "support/wait_limit.h"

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

using Mode = testsupport::SmtpServerOptions::Mode;

// The tests' SMTP server, plain, with its login.
SmtpServer login_on(const testsupport::SmtpServer& peer) {
  SmtpServer server = server_on(peer.port());
  server.password = "secret";
  return server;
}

constexpr std::string_view kMessage = "From: me@x.org\r\nSubject: Essai\r\n\r\nBonjour\r\n";
constexpr std::string_view kMayHaveLeft =
    " après la transmission du message ; il est peut-être parti, vérifiez avant de le renvoyer";

// Scaled limits: 3 s for each answer, 6 s for the answer to the end of the data. Each failure
// comes at its limit, not after a second wait (a goodbye unanswered) nor later for what the
// server trickles meanwhile, and an answer to the end of the data later than the answer limit is
// a sent message.
TEST(SmtpClient, EachWaitEndsAtItsOwnLimit) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    testsupport::SmtpServerOptions options;
    std::optional<std::string> answer;  // nothing: sent
    std::size_t kept;                   // messages the server kept
  };
  const std::vector<Case> cases = {
      {"answered 4 s after the data",
       {.mode = Mode::Plain, .answer_after = milliseconds(4'000)},
       std::nullopt,
       1},
      {"answered after the data's limit",
       {.mode = Mode::Plain, .answer_after = milliseconds(9'000)},
       "le serveur ne répond pas (délai dépassé)" + std::string(kMayHaveLeft),
       1},
      {"no answer to MAIL",
       {.mode = Mode::Plain, .silent_at = "MAIL"},
       "le serveur ne répond pas (délai dépassé)",
       0},
      {"no answer to DATA",
       {.mode = Mode::Plain, .silent_at = "DATA"},
       "le serveur ne répond pas (délai dépassé)",
       0},
      {"connection closed after the data",
       {.mode = Mode::Plain, .drop_after_data = true},
       "connexion interrompue" + std::string(kMayHaveLeft),
       1},
      {"250- lines trickled after the data",
       {.mode = Mode::Plain, .trickle_at = ".", .trickle_every = milliseconds(500)},
       "le serveur ne répond pas (délai dépassé)" + std::string(kMayHaveLeft),
       1},
      {"a 250- line trickled byte by byte after the data",
       {.mode = Mode::Plain,
        .trickle_at = ".",
        .trickle_every = milliseconds(500),
        .trickle_bytes = true},
       "le serveur ne répond pas (délai dépassé)" + std::string(kMayHaveLeft),
       1},
      {"250- lines trickled to MAIL",
       {.mode = Mode::Plain, .trickle_at = "MAIL", .trickle_every = milliseconds(500)},
       "le serveur ne répond pas (délai dépassé)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::SmtpServer peer(c.options);
    SmtpServer server = login_on(peer);
    server.timeout = milliseconds(3'000);
    server.data_end_timeout = milliseconds(6'000);
    // The longest case ends at 6 s; a second wait of either limit would pass the bound.
    const auto answer = testsupport::within(
        c.what,
        [&] {
          return smtp_transfer(server, {"me@x.org", {"a@x.org"}}, kMessage);
        },
        milliseconds(8'500));
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(peer.received().size(), c.kept);
  }
}

// A stop while the server holds its answer to the end of the data, with the real limits: the
// conversation ends at once, without waiting for the answer to a goodbye that the busy server
// would give only after the limit.
TEST(SmtpClient, AStopEndsTheConversationWhileTheServerHoldsItsAnswer) {
  testsupport::SmtpServer peer({.mode = Mode::Plain, .hold = true});
  std::stop_source stop;
  auto answer = std::async(std::launch::async, [&] {
    return smtp_transfer(login_on(peer), {"me@x.org", {"a@x.org"}}, kMessage, stop.get_token());
  });
  ASSERT_TRUE(peer.wait_holding());
  stop.request_stop();
  EXPECT_EQ(testsupport::get_within("the stopped send", answer, std::chrono::seconds(5)),
            "envoi interrompu" + std::string(kMayHaveLeft));
  peer.release();
}

// One recipient of three, the DATA command, a message over the SIZE the server offers: the
// answer names the server's refusal in its words, every line of it up to the shown bound, and the
// recipient it refused.
TEST(SmtpClient, ARefusalIsToldInTheServersWords) {
  struct Case {
    const char* what;
    testsupport::SmtpServerOptions options;
    std::string answer;
  };
  // 10 KB: a line, then a hundred of 100 letters each, "aaa…", "bbb…".
  std::vector<std::string> long_refusal = {"5.7.1 Policy"};
  for (int i = 0; i < 100; ++i) long_refusal.push_back("5.7.1 " + std::string(100, 'a' + i % 26));
  const std::vector<Case> cases = {
      {"a recipient refused",
       {.mode = Mode::Plain, .refuse_recipient = "a2@x.example"},
       "destinataire refusé par le serveur : a2@x.example (550 5.1.1 <a2@x.example> unknown "
       "user)"},
      {"DATA refused",
       {.mode = Mode::Plain, .refuse_data = true},
       "refusé par le serveur (554 5.7.1 Message refused by policy)"},
      {"DATA refused in three lines",
       {.mode = Mode::Plain,
        .refusal = {"5.7.1 Message refused by policy", "5.7.1 see https://x.example/policy",
                    "5.7.1 or write to postmaster"}},
       "refusé par le serveur (554 5.7.1 Message refused by policy see https://x.example/policy "
       "or write to postmaster)"},
      {"DATA refused in 10 KB",
       {.mode = Mode::Plain, .refusal = long_refusal},
       "refusé par le serveur (554 5.7.1 Policy " + std::string(100, 'a') + " " +
           std::string(100, 'b') + " " + std::string(81, 'c') + "…)"},
      {"over the server's SIZE",
       {.mode = Mode::Plain, .size = 40},
       "message trop volumineux pour le serveur (552 Error: message size exceeds fixed maximum "
       "message size)"},
      {"a UTF-8 address to a server without SMTPUTF8",
       {.mode = Mode::Plain, .smtputf8 = false},
       "le serveur n'accepte pas les adresses internationales (SMTPUTF8) : josé@x.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::SmtpServer peer(c.options);
    const SmtpEnvelope envelope{"me@x.org", {"a1@x.example", "a2@x.example", "josé@x.example"}};
    const auto answer = testsupport::within(
        c.what, [&] { return smtp_transfer(login_on(peer), envelope, kMessage); });
    EXPECT_EQ(answer, c.answer);
    EXPECT_TRUE(peer.received().empty());
  }
}

}  // namespace
}  // namespace ovmail::net
