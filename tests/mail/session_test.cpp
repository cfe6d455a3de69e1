#include "mail/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/case_name.h"
#include "support/dovecot.h"
#include "support/fake_imap_server.h"

namespace ovmail::mail {
namespace {

using std::chrono::milliseconds;
using testsupport::Conversation;
using testsupport::FakeImapServer;
using testsupport::FakeServerOptions;
using testsupport::greeting;

settings::Account account_on(std::uint16_t port, std::string host = "localhost") {
  settings::Account account;
  account.id = "a1";
  account.name = "Perso";
  account.username = "me";
  account.password = "secret";
  account.imapHost = std::move(host);
  account.imapPort = port;
  account.imapSsl = true;
  return account;
}

// For the rows that fail by a limit; one second, so that their steps that succeed first (the
// greeting, the login) are not failed by a busy machine.
ConnectLimits short_limits() {
  return {milliseconds(1'000), milliseconds(1'000), milliseconds(5'000)};
}

// A slot of the account on the fake server, with the usual limits.
std::unique_ptr<AccountSlot> slot_on(const FakeImapServer& server) {
  return std::make_unique<AccountSlot>(account_on(server.port()));
}

const Conversation kLogin = {greeting(), "C: A1 LOGIN \"me\" \"secret\"", "S: A1 OK Logged in"};

Conversation logged_in(Conversation rest) {
  Conversation script = kLogin;
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

TEST(ConnectLimits, AreTwentySecondsToConnectOneMinuteForAnswersAndTwoForACommand) {
  EXPECT_EQ(ConnectLimits{}.connect, std::chrono::seconds(20));
  EXPECT_EQ(ConnectLimits{}.io, std::chrono::seconds(60));
  EXPECT_EQ(ConnectLimits{}.command, std::chrono::minutes(2));
  EXPECT_EQ(imap::CommandBounds{}.total, std::chrono::minutes(2));
  EXPECT_EQ(imap::CommandBounds{}.body_bytes_per_second, 64u * 1024);
  EXPECT_EQ(imap::ReaderLimits{}.max_small_literal, 64u * 1024);
  EXPECT_EQ(imap::ReaderLimits{}.max_body, 64u * 1024 * 1024);
}

// One row per failure of imap_connect; each runs against a fake server that records the wire.
struct ConnectCase {
  const char* name;
  std::function<void(settings::Account&)> change;  // the account, given the fake server's port
  Conversation script;
  FakeServerOptions server;
  std::string text;
  int connections;                // what the fake server saw: 0 when nothing may be sent
  bool unanswered_login = false;  // LOGIN was sent and got no answer
};

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << c.name; }

class ImapConnect : public testing::TestWithParam<ConnectCase> {};

TEST_P(ImapConnect, FailsWithTheAccountsText) {
  const ConnectCase& c = GetParam();
  FakeImapServer server({c.script}, c.server);
  settings::Account account = account_on(server.port());
  c.change(account);
  auto session = imap_connect(account, short_limits());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), c.text);
  EXPECT_EQ(server.count_commands("LOGIN"),
            c.unanswered_login || c.text.find("no response") != std::string::npos);
  // The fake server counts a connection on its own thread: give it a moment to do so.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.connections() < c.connections && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(server.connections(), c.connections);
}

FakeServerOptions other_certificate() {
  FakeServerOptions options;
  options.certificate_names = {"mail.example.org"};
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ImapConnect,
    testing::Values(
        ConnectCase{"ssl off sends nothing, whatever the password",
                    [](settings::Account& a) {
                      a.imapSsl = false;
                      a.password.clear();
                    },
                    kLogin,
                    {},
                    "Perso : connexion sans SSL pas encore prise en charge par la maquette",
                    0},
        ConnectCase{"empty password sends nothing",
                    [](settings::Account& a) { a.password.clear(); },
                    kLogin,
                    {},
                    "Perso : mot de passe illisible dans les réglages",
                    0},
        ConnectCase{"refused port",
                    [](settings::Account& a) {
                      a.imapHost = "127.0.0.1";
                      a.imapPort = testsupport::refused_port();
                    },
                    kLogin,
                    {},
                    "Perso : connexion à 127.0.0.1 impossible (Connection refused)",
                    0},
        ConnectCase{"certificate for another host", [](settings::Account&) {}, kLogin,
                    other_certificate(), "Perso : TLS invalid peer certificate: hostname mismatch",
                    1},
        ConnectCase{"host that is not a server name",
                    [](settings::Account& a) { a.imapHost = "127.1"; },
                    kLogin,
                    {},
                    "invalid dns name",
                    1},
        ConnectCase{"line break in the user name is refused before LOGIN",
                    [](settings::Account& a) { a.username = "me\nA9 DELETE INBOX"; },
                    kLogin,
                    {},
                    "Perso : identification refusée (validate: invalid character in input: '\n')",
                    1},
        ConnectCase{"wrong password",
                    [](settings::Account&) {},
                    {greeting(), "C: A1 LOGIN \"me\" \"secret\"",
                     "S: A1 NO [AUTHENTICATIONFAILED] Authentication failed."},
                    {},
                    "Perso : identification refusée (no response: Authentication failed.)",
                    1},
        ConnectCase{"server that hangs up after the greeting",
                    [](settings::Account&) {},
                    {greeting(), "X"},
                    {},
                    "Perso : identification refusée (connection lost)",
                    1},
        // A server that goes silent refused nothing.
        ConnectCase{"server silent during the handshake",
                    [](settings::Account&) {},
                    {"STALL"},
                    [] {
                      FakeServerOptions plain;
                      plain.tls = false;
                      return plain;
                    }(),
                    "Perso : le serveur localhost ne répond pas",
                    1},
        ConnectCase{"server silent before its greeting",
                    [](settings::Account&) {},
                    {"STALL"},
                    {},
                    "Perso : le serveur localhost ne répond pas",
                    1},
        ConnectCase{"server silent after the greeting",
                    [](settings::Account&) {},
                    {greeting(), "C: A1 LOGIN \"me\" \"secret\"", "STALL"},
                    {},
                    "Perso : le serveur localhost ne répond pas",
                    1,
                    true}),
    [](const testing::TestParamInfo<ConnectCase>& info) {
      return testsupport::case_name(info.param.name);
    });

TEST(ImapConnect, ServerThatDoesNotAnswerFailsByTheConnectLimit) {
  testsupport::SilentPort silent;
  settings::Account account = account_on(silent.port(), "127.0.0.1");
  auto session = imap_connect(account, short_limits());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Perso : le serveur 127.0.0.1 ne répond pas");
}

// A server that greets with PREAUTH has logged the user in: no LOGIN is sent (it would be
// refused in that state).
TEST(ImapConnect, PreauthGreetingCountsAsLoggedIn) {
  FakeImapServer server({{"S: * PREAUTH [CAPABILITY IMAP4rev1 IDLE] welcome back",
                          "C: A1 SELECT \"INBOX\"", "S: * 3 EXISTS", "S: A1 OK done"}});
  auto slot = slot_on(server);
  ASSERT_TRUE(ensure_session(*slot));
  auto count = select_folder(*slot, "INBOX");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(server.count_commands("LOGIN"), 0);
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

// A session whose connection broke is not handed out again, even when nobody reset the slot.
TEST(EnsureSession, ABrokenSessionIsReplaced) {
  FakeImapServer server(
      {logged_in({"C: A2 NOOP", "S: \x01 garbage"}), logged_in({"C: A2 NOOP", "S: A2 OK fine"})});
  auto slot = slot_on(server);
  auto first = ensure_session(*slot);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE((*first)->noop());
  auto second = ensure_session(*slot);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE((*second)->noop());
  EXPECT_EQ(server.connections(), 2);
}

TEST(EnsureSelected, SelectsOnlyWhenTheFolderDiffers) {
  FakeImapServer server({logged_in({
      "C: A2 SELECT \"INBOX\"",
      "S: * 2 EXISTS",
      "S: A2 OK [READ-WRITE] Select completed",
      "C: A3 SELECT \"inbox\"",
      "S: * 2 EXISTS",
      "S: A3 OK [READ-WRITE] Select completed",
  })});
  auto owned_slot = slot_on(server);
  AccountSlot& slot = *owned_slot;
  ASSERT_TRUE(ensure_session(slot));
  ASSERT_TRUE(ensure_selected(slot, "INBOX"));
  ASSERT_TRUE(ensure_selected(slot, "INBOX"));
  EXPECT_EQ(server.count_commands("SELECT"), 1);
  ASSERT_TRUE(ensure_selected(slot, "inbox"));
  EXPECT_EQ(server.count_commands("SELECT"), 2);
  EXPECT_EQ(slot.selected, "inbox");
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

struct SelectFailure {
  const char* name;
  Conversation failure;  // what the server does after the client's SELECT "Autre"
  ConnectLimits limits;
  std::string error;
};

void PrintTo(const SelectFailure& c, std::ostream* out) { *out << c.name; }

class SelectFolderFails : public testing::TestWithParam<SelectFailure> {};

// A SELECT that fails, by a refusal or by the command's bound against a server that stalls,
// floods or drips, leaves the slot as it was until the operation holding it resets the
// session; the account's next command then reaches the server on a new connection.
TEST_P(SelectFolderFails, LeavesTheSlotAsItWasAndTheNextCallReconnects) {
  const SelectFailure& c = GetParam();
  Conversation first = logged_in({"C: A2 SELECT \"INBOX\"", "S: * 4 EXISTS",
                                  "S: A2 OK Select completed", "C: A3 SELECT \"Autre\""});
  first.insert(first.end(), c.failure.begin(), c.failure.end());
  FakeImapServer server(
      {first, logged_in({"C: A2 SELECT \"Autre\"", "S: * 5 EXISTS", "S: A2 OK Select completed"})});
  auto owned_slot = slot_on(server);
  AccountSlot& slot = *owned_slot;
  slot.limits = c.limits;
  ASSERT_TRUE(ensure_session(slot));
  EXPECT_EQ(*select_folder(slot, "INBOX"), 4u);
  auto failed = select_folder(slot, "Autre");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), c.error);
  EXPECT_EQ(slot.selected, "INBOX");
  EXPECT_TRUE(slot.session);
  reset_session(slot);  // what the operation holding the slot does after a failed step
  EXPECT_FALSE(slot.session);
  EXPECT_FALSE(slot.selected);
  ASSERT_TRUE(ensure_session(slot));
  EXPECT_EQ(*select_folder(slot, "Autre"), 5u);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.count_commands("SELECT"), 3);
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

// A server that floods or drips without ever completing holds the account no longer than the
// command's bound: the answers' own limit is far longer.
const ConnectLimits kCommandBound = {milliseconds(1'000), milliseconds(60'000),
                                     milliseconds(1'500)};

INSTANTIATE_TEST_SUITE_P(
    Session, SelectFolderFails,
    testing::Values(
        SelectFailure{"a refusal",
                      {"S: A3 NO Mailbox doesn't exist: Autre"},
                      ConnectLimits{},
                      "Ouverture de « Autre » : no response: Mailbox doesn't exist: Autre"},
        SelectFailure{"a stalled server",
                      {"STALL"},
                      short_limits(),
                      "Ouverture de « Autre » : Perso : le serveur localhost ne répond pas"},
        SelectFailure{"a flood",
                      {"FLOOD: 2 * OK still working"},
                      kCommandBound,
                      "Ouverture de « Autre » : Perso : le serveur localhost ne termine pas sa "
                      "réponse (plus de 1 s)"},
        SelectFailure{"a drip",
                      {"DRIP: 50 * OK still working"},
                      kCommandBound,
                      "Ouverture de « Autre » : Perso : le serveur localhost ne termine pas sa "
                      "réponse (plus de 1 s)"}),
    [](const testing::TestParamInfo<SelectFailure>& info) {
      return testsupport::case_name(info.param.name);
    });

TEST(Session, AConnectionTheServerClosedFailsTheNextCommandWithTheClientsText) {
  FakeImapServer server({logged_in({"X"})});
  auto owned_slot = slot_on(server);
  AccountSlot& slot = *owned_slot;
  ASSERT_TRUE(ensure_session(slot));
  auto selected = select_folder(slot, "INBOX");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), "Ouverture de « INBOX » : connection lost");
}

TEST(Session, UntaggedDataInTheMiddleOfACommandIsReadAndDropped) {
  FakeImapServer server({logged_in({
      "C: A2 SELECT \"INBOX\"",
      "S: * 3 EXISTS",
      "S: A2 OK Select completed",
      "C: A3 UID STORE 7 +FLAGS.SILENT (\\Seen)",
      "S: * 2 EXPUNGE",
      "S: * 1 FETCH (UID 4 FLAGS (\\Flagged))",
      "S: * 2 EXISTS",
      "S: A3 OK Store completed",
      "C: A4 SELECT \"INBOX\"",
      "S: * 2 EXISTS",
      "S: A4 OK Select completed",
  })});
  auto owned_slot = slot_on(server);
  AccountSlot& slot = *owned_slot;
  ASSERT_TRUE(ensure_session(slot));
  ASSERT_TRUE(ensure_selected(slot, "INBOX"));
  auto session = ensure_session(slot);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session.value()->uid_store("7", "+FLAGS.SILENT (\\Seen)"));
  EXPECT_TRUE(session.value()->take_unsolicited().empty());
  EXPECT_EQ(*select_folder(slot, "INBOX"), 2u);
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

// A folder selected by a session that is gone must not outlive it: the next session would
// skip its SELECT and act on whatever folder it has open.
TEST(EnsureSession, AFailedConnectionLeavesNoSessionAndNoFolderSelected) {
  AccountSlot slot(account_on(testsupport::refused_port(), "127.0.0.1"));
  slot.selected = "INBOX";
  slot.folders = {{"INBOX", "inbox"}, {"Envoyés", "sent"}};
  auto session = ensure_session(slot);
  ASSERT_FALSE(session);
  EXPECT_FALSE(slot.session);
  EXPECT_FALSE(slot.selected);
  EXPECT_EQ(slot.folders.size(), 2u);
}

// The helpers work on the session with_session opened: none of them connects on its own.
TEST(WithSession, TheHelpersNeverConnect) {
  FakeImapServer server({logged_in({})});
  AccountSlot slot(account_on(server.port()));
  auto selected = select_folder(slot, "INBOX");
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), "Perso : connexion interrompue");
  EXPECT_FALSE(ensure_selected(slot, "INBOX"));
  EXPECT_THROW(live_session(slot), Error);
  EXPECT_EQ(server.connections(), 0);
}

// After a failure to connect, the account answers that failure at once for its back-off,
// without trying; once the back-off is over the next command connects, and a success ends it.
TEST(WithSession, AFailedConnectionIsAnsweredAtOnceForTheBackOff) {
  FakeImapServer server({{"STALL"}, logged_in({"C: A2 NOOP", "S: A2 OK fine"})});
  AccountSlot slot(account_on(server.port()));
  slot.limits = short_limits();
  slot.limits.backoff = milliseconds(300);
  auto noop = [](AccountSlot& s) { return static_cast<bool>(live_session(s).noop()); };
  std::string first;
  try {
    with_session(slot, {}, noop);
    ADD_FAILURE() << "a silent server connected";
  } catch (const Error& e) {
    first = e.what();
  }
  EXPECT_TRUE(first.starts_with("Perso : ")) << first;
  for (int i = 0; i < 20; ++i) {
    try {
      with_session(slot, {}, noop);
      ADD_FAILURE() << "connected during the back-off";
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), first);
    }
  }
  EXPECT_EQ(server.connections(), 1);
  ASSERT_TRUE(server.wait_until_ended(1));
  std::this_thread::sleep_for(slot.limits.backoff);
  EXPECT_TRUE(with_session(slot, {}, noop));
  EXPECT_FALSE(slot.unreachable);
  EXPECT_EQ(server.connections(), 2);
}

// A stop reaches a connect wherever it happens: the first one, and the new session that work
// opens after its connection broke (a search going on folder by folder), on a server that
// takes the connection and never says a word.
TEST(WithSession, AStopEndsAReconnectAtOnce) {
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "reconnect inside the work" : "first connect");
    std::vector<Conversation> script;
    if (nested) script.push_back(logged_in({"C: A2 NOOP", "X"}));
    script.push_back({"STALL"});
    FakeImapServer server(script);
    AccountSlot slot(account_on(server.port()));  // the product's minute-long deadlines
    std::stop_source stop;
    std::jthread stopper([&] {
      // The stop comes while the silent server holds the connect.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (server.connections() < static_cast<int>(script.size()) &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      std::this_thread::sleep_for(milliseconds(100));
      stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto work = [&](AccountSlot& s) {
      if (!nested) return true;
      EXPECT_FALSE(live_session(s).noop());
      return with_session(s, stop.get_token(), [](AccountSlot&) { return true; });
    };
    EXPECT_THROW(with_session(slot, stop.get_token(), work), Stopped);
    stopper.join();
    // Far below the minute of the deadlines: only a hang fails this.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(slot.session);
    EXPECT_FALSE(slot.unreachable) << "a stop is no failure of the server";
  }
}

// Against a real Dovecot.
class SessionOnDovecot : public testing::Test {
 protected:
  settings::Account account(const std::string& user, const std::string& password) {
    settings::Account a = account_on(server.port());
    a.name = "Boulot";
    a.username = user;
    a.password = password;
    return a;
  }
  testsupport::Dovecot server;
};

TEST_F(SessionOnDovecot, ConnectsLogsInAndSelectsWithTheMessageCount) {
  server.add_user("anne", "pa\"ss\\word");
  std::vector<testsupport::MaildirMessage> messages;
  for (int i = 0; i < 3; ++i) {
    messages.push_back({testsupport::simple_message("a@example.com", "anne@example.com", "Hello",
                                                    "Hi", 1700000000 + i),
                        1700000000 + i, ""});
  }
  server.add_messages("anne", "INBOX", messages);
  AccountSlot slot(account("anne", "pa\"ss\\word"));
  ASSERT_TRUE(ensure_session(slot));
  auto count = select_folder(slot, "INBOX");
  ASSERT_TRUE(count) << count.error() << "\n" << server.log();
  EXPECT_EQ(*count, 3u);
  EXPECT_EQ(slot.selected, "INBOX");
}

TEST_F(SessionOnDovecot, WrongPasswordGivesTheServersWords) {
  server.add_user("anne", "right");
  auto session = imap_connect(account("anne", "wrong"));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(),
            "Boulot : identification refusée (no response: Authentication failed.)");
}

}  // namespace
}  // namespace ovmail::mail
