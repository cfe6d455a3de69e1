// The SMTP client's refusals before any byte leaves, a stop that ends a conversation with a
// server that never answers, each wait ended at its own limit, and the server's refusals told
// in its words.
#include "net/smtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/utf8.h"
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

// The client looks at its clock about once a second: a wait ends up to that long after its limit.
constexpr std::chrono::milliseconds kLook{1'000};

// Scaled limits: 4 s for each answer, 8 s for the answer to the end of the data. Each row ends
// when its limit passes (or its answer comes), give or take the client's look at its clock and
// room for a loaded machine; not after a second wait (a goodbye unanswered), which adds at least
// the answer limit and so passes the row's bound, nor later for what the server trickles
// meanwhile. An answer to the end of the data later than the answer limit is a sent message.
TEST(SmtpClient, EachWaitEndsAtItsOwnLimit) {
  using std::chrono::milliseconds;
  constexpr milliseconds kAnswer{4'000};
  constexpr milliseconds kDataEnd{8'000};
  constexpr milliseconds kRoom{2'500};
  static_assert(kLook + kRoom < kAnswer, "a second wait must pass a row's bound");
  struct Case {
    const char* what;
    testsupport::SmtpServerOptions options;
    std::optional<std::string> answer;  // nothing: sent
    std::size_t kept;                   // messages the server kept
    milliseconds ends_after;            // the limit or the answer that ends the row
  };
  const std::vector<Case> cases = {
      {"answered 6 s after the data",
       {.mode = Mode::Plain, .answer_after = milliseconds(6'000)},
       std::nullopt,
       1,
       milliseconds(6'000)},
      {"answered after the data's limit",
       {.mode = Mode::Plain, .answer_after = kDataEnd + kLook + kRoom + milliseconds(1'000)},
       "le serveur ne répond pas (délai dépassé)" + std::string(kMayHaveLeft),
       1,
       kDataEnd},
      {"no answer to MAIL",
       {.mode = Mode::Plain, .silent_at = "MAIL"},
       "le serveur ne répond pas (délai dépassé)",
       0,
       kAnswer},
      {"no answer to DATA",
       {.mode = Mode::Plain, .silent_at = "DATA"},
       "le serveur ne répond pas (délai dépassé)",
       0,
       kAnswer},
      {"connection closed after the data",
       {.mode = Mode::Plain, .drop_after_data = true},
       "connexion interrompue" + std::string(kMayHaveLeft),
       1,
       milliseconds(0)},
      {"250- lines trickled after the data",
       {.mode = Mode::Plain, .trickle_at = ".", .trickle_every = milliseconds(500)},
       "le serveur ne répond pas (délai dépassé)" + std::string(kMayHaveLeft),
       1,
       kDataEnd},
      {"a 250- line trickled byte by byte after the data",
       {.mode = Mode::Plain,
        .trickle_at = ".",
        .trickle_every = milliseconds(500),
        .trickle_bytes = true},
       "le serveur ne répond pas (délai dépassé)" + std::string(kMayHaveLeft),
       1,
       kDataEnd},
      {"250- lines trickled to MAIL",
       {.mode = Mode::Plain, .trickle_at = "MAIL", .trickle_every = milliseconds(500)},
       "le serveur ne répond pas (délai dépassé)",
       0,
       kAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::SmtpServer peer(c.options);
    SmtpServer server = login_on(peer);
    server.timeout = kAnswer;
    server.data_end_timeout = kDataEnd;
    const auto answer = testsupport::within(
        c.what,
        [&] {
          return smtp_transfer(server, {"me@x.org", {"a@x.org"}}, kMessage);
        },
        c.ends_after + kLook + kRoom);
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

// A server that reads the message slowly, longer in all than the limit of an answer, each piece
// well within it: every piece that leaves starts the wait again, and the message goes whole.
TEST(SmtpClient, AMessageReadSlowlyPastTheAnswerLimitGoesWhole) {
  using std::chrono::milliseconds;
  testsupport::SmtpServer peer({.mode = Mode::Plain, .read_slowly = milliseconds(6'000)});
  SmtpServer server = login_on(peer);
  server.timeout = milliseconds(3'000);
  // More than the buffers of both ends hold, so that the client still sends when the slow
  // reading has lasted past the limit.
  std::string message = "From: me@x.org\r\nSubject: Lent\r\n\r\n";
  const std::string line = std::string(76, 'x') + "\r\n";
  while (message.size() < 8 * 1024 * 1024) message += line;
  const auto answer = testsupport::within("the slowly read message", [&] {
    return smtp_transfer(server, {"me@x.org", {"a@x.org"}}, message);
  });
  EXPECT_EQ(answer, std::nullopt);
  ASSERT_EQ(peer.received().size(), 1u);
  EXPECT_TRUE(peer.received()[0].data == message) << peer.received()[0].data.size();
  EXPECT_TRUE(peer.outlasted_slow_read()) << "the message went before the limit could pass";
}

// 10 KB of accented words refused: the text shown is cut on a character, never inside one.
TEST(SmtpClient, ARefusalCutInsideACharacterEndsBeforeIt) {
  // "554 5.7.1 Refusé", a space and 200 bytes of "é" fill 218 bytes; the cut at 300 bytes falls
  // between the two bytes of the 41st "é" of the next line.
  std::vector<std::string> refusal = {"5.7.1 Refusé"};
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "é";
  for (int i = 0; i < 50; ++i) refusal.push_back("5.7.1 " + accents);
  testsupport::SmtpServer peer({.mode = Mode::Plain, .refusal = refusal});
  const auto answer = testsupport::within("the refused message", [&] {
    return smtp_transfer(login_on(peer), {"me@x.org", {"a@x.org"}}, kMessage);
  });
  std::string shown_accents;
  for (int i = 0; i < 40; ++i) shown_accents += "é";
  EXPECT_EQ(answer,
            "refusé par le serveur (554 5.7.1 Refusé " + accents + " " + shown_accents + "…)");
  EXPECT_TRUE(is_valid_utf8(answer.value_or("")));
}

// A server that never answers the goodbye, with the real limits: the outcome is what came before
// it, a refusal in the server's words or a sent message, told once the goodbye's second is over,
// never as a wait past its limit nor after the minute of an answer.
TEST(SmtpClient, AGoodbyeLeftUnansweredChangesNoOutcome) {
  struct Case {
    const char* what;
    testsupport::SmtpServerOptions options;
    std::optional<std::string> answer;  // nothing: sent
  };
  const std::vector<Case> cases = {
      {"a recipient refused",
       {.mode = Mode::Plain, .refuse_recipient = "a@x.org", .silent_at = "QUIT"},
       "destinataire refusé par le serveur : a@x.org (550 5.1.1 <a@x.org> unknown user)"},
      {"DATA refused",
       {.mode = Mode::Plain, .refuse_data = true, .silent_at = "QUIT"},
       "refusé par le serveur (554 5.7.1 Message refused by policy)"},
      {"over the server's SIZE",
       {.mode = Mode::Plain, .size = 40, .silent_at = "QUIT"},
       "message trop volumineux pour le serveur (552 Error: message size exceeds fixed maximum "
       "message size)"},
      {"accepted", {.mode = Mode::Plain, .silent_at = "QUIT"}, std::nullopt},
  };
  // The goodbye's second, the client's look at its clock, and room for a loaded machine: far
  // less than the minute an answer may take.
  const auto bound = std::chrono::milliseconds(1'000) + kLook + std::chrono::milliseconds(6'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::SmtpServer peer(c.options);
    const SmtpServer server = login_on(peer);
    ASSERT_EQ(server.timeout, std::chrono::seconds(60));
    const auto answer = testsupport::within(
        c.what,
        [&] {
          return smtp_transfer(server, {"me@x.org", {"a@x.org"}}, kMessage);
        },
        bound);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(peer.received().size(), c.answer ? 0u : 1u);
  }
}

}  // namespace
}  // namespace ovmail::net
