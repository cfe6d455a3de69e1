// Servers that never answer cost their own accounts a deadline, once, and nobody else anything:
// the commands queued behind a failed connection answer at once, identical reads share one
// exchange, and no number of silent IMAP and SMTP servers delays an account that answers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/dispatcher.h"
#include "core/pool.h"
#include "mail/slot.h"
#include "support/fake_host.h"
#include "support/fake_imap_server.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/wait_limit.h"

namespace ovmail::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Conversation;
using testsupport::FakeImapServer;

struct Answer {
  bool ok = false;
  std::string json;
};

class DeadPeers : public testsupport::TempHomeTest {
 protected:
  ~DeadPeers() override {
    // Nothing a command uses goes before the commands: the stop interrupts what still waits.
    pool.stop();
    testsupport::within("the pool's end", [&] { pool.join(); });
  }

  // One call of the page, dispatched on the main loop as the host does.
  std::future<Answer> call(std::string command, std::string args) {
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    host.post_to_main([this, command = std::move(command), args = std::move(args), answer] {
      dispatch(app, Call{command, args, false, "main", [answer](bool ok, std::string json) {
                           answer->set_value({ok, std::move(json)});
                         }});
    });
    return future;
  }

  static Answer wait(std::future<Answer>& future, std::chrono::milliseconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) return {false, "no answer"};
    return future.get();
  }

  static settings::Account account_on(std::string id, std::uint16_t port) {
    std::string name = "Compte " + id;
    return testsupport::test_account(port, std::move(id), std::move(name));
  }

  testsupport::FakeHost host;
  WorkerPool pool;
  App app{host, pool};
};

const Conversation kLogin = {testsupport::greeting(), "C: A1 LOGIN \"me\" \"secret\"",
                             "S: A1 OK Logged in"};

Conversation logged_in(const Conversation& rest) {
  Conversation script = kLogin;
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

std::string messages_of(const std::string& account) {
  return R"({"account":")" + account + R"(","folder":"INBOX"})";
}
std::string folders_of(const std::string& account) { return R"({"account":")" + account + R"("})"; }

// A server that takes the connection and never says a word: the first of 100 queued reads
// waits out the deadline, the 99 others answer its failure at once; another account answers
// meanwhile, and once the server answers again the account's next command reaches it.
TEST_F(DeadPeers, QueuedCommandsOfADeadAccountAnswerItsFailureAtOnce) {
  FakeImapServer dead(
      {{"STALL"},
       logged_in({"C: A2 SELECT \"INBOX\"", "S: * 0 EXISTS", "S: A2 OK Select completed"})});
  FakeImapServer healthy(
      {logged_in({"C: A2 SELECT \"INBOX\"", "S: * 0 EXISTS", "S: A2 OK Select completed"})});
  app.engine.rebuild({account_on("dead", dead.port()), account_on("other", healthy.port())}, {});
  mail::ConnectLimits limits;
  limits.connect = seconds(5);
  limits.io = seconds(5);
  limits.backoff = milliseconds(500);
  app.engine.slot("dead")->limits = limits;

  const auto queued_at = std::chrono::steady_clock::now();
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < 50; ++i) {
    waiting.push_back(call("messages", messages_of("dead")));
    waiting.push_back(call("folders", folders_of("dead")));
  }
  auto other = call("messages", messages_of("other"));
  const Answer answered = wait(other, testsupport::kWaitLimit);
  EXPECT_TRUE(answered.ok) << answered.json;
  EXPECT_EQ(answered.json, "[]");

  std::vector<Answer> answers;
  for (auto& future : waiting) {
    // One deadline and the time to answer for them all, not one deadline each (500 s).
    const auto left =
        queued_at + limits.io + testsupport::kWaitLimit - std::chrono::steady_clock::now();
    answers.push_back(wait(future, std::chrono::duration_cast<milliseconds>(left)));
  }
  ASSERT_FALSE(answers[0].ok);
  EXPECT_TRUE(answers[0].json.starts_with("\"Compte dead : ")) << answers[0].json;
  for (const Answer& answer : answers) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, answers[0].json);
  }
  EXPECT_EQ(dead.connections(), 1);

  // The back-off over, the server that answers again is reached.
  ASSERT_TRUE(dead.wait_until_ended(1));
  std::this_thread::sleep_for(limits.backoff);
  auto again = call("messages", messages_of("dead"));
  const Answer recovered = wait(again, seconds(30));
  EXPECT_TRUE(recovered.ok) << recovered.json;
  EXPECT_EQ(recovered.json, "[]");
  EXPECT_EQ(dead.connections(), 2);
  EXPECT_TRUE(dead.mismatches().empty()) << dead.mismatches().front();
}

// Reads queued behind a slow one: each kind is answered by one exchange, in the order queued.
TEST_F(DeadPeers, IdenticalQueuedReadsShareOneExchange) {
  FakeImapServer server(
      {logged_in({"C: A2 SELECT \"INBOX\"", "HOLD", "S: * 0 EXISTS", "S: A2 OK Select completed",
                  "C: A3 SELECT \"INBOX\"", "S: * 0 EXISTS", "S: A3 OK Select completed",
                  "C: A4 LIST \"\" \"*\"", "S: * LIST (\\HasNoChildren) \"/\" INBOX",
                  "S: A4 OK List completed", "C: A5 NOOP", "S: A5 OK done",
                  "C: A6 UID SEARCH UNSEEN", "S: * SEARCH 1 2", "S: A6 OK done",
                  "C: A7 SELECT \"Archives\"", "S: * 0 EXISTS", "S: A7 OK Select completed"})});
  app.engine.rebuild({account_on("a1", server.port())}, {});
  auto first = call("messages", messages_of("a1"));
  // The first read has begun: what comes now waits behind it.
  const auto limit = std::chrono::steady_clock::now() + seconds(30);
  while (server.count_commands("SELECT") == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::vector<std::future<Answer>> lists, folders;
  for (int i = 0; i < 10; ++i) {
    lists.push_back(call("messages", messages_of("a1")));
    folders.push_back(call("folders", folders_of("a1")));
  }
  auto archives = call("messages", R"({"account":"a1","folder":"Archives"})");
  host.run_on_main([] {});  // every call has been dispatched
  server.release();
  EXPECT_EQ(wait(first, seconds(30)).json, "[]");
  for (auto& list : lists) EXPECT_EQ(wait(list, seconds(30)).json, "[]");
  for (auto& answer : folders) {
    const Answer listed = wait(answer, seconds(30));
    EXPECT_TRUE(listed.ok) << listed.json;
    EXPECT_NE(listed.json.find("\"unread\":2"), std::string::npos) << listed.json;
  }
  EXPECT_EQ(wait(archives, seconds(30)).json, "[]");
  EXPECT_EQ(server.count_commands("SELECT"), 3);
  EXPECT_EQ(server.count_commands("LIST"), 1);
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

// 40 accounts whose servers never answer, 40 sends to an SMTP server that never answers and 40
// account tests at once: the healthy account's reads answer as they would alone (a benchmark
// measures how fast; here only a hang limit, far below the silent IMAP servers' deadlines).
TEST_F(DeadPeers, SilentServersDelayNoHealthyAccount) {
  constexpr int kEach = 40;
  static_assert(kEach > WorkerPool::kDefaultThreads);
  testsupport::SilentPort silent;
  FakeImapServer healthy({logged_in(
      {"C: A2 LIST \"\" \"*\"", "S: * LIST (\\HasNoChildren) \"/\" INBOX",
       "S: A2 OK List completed", "C: A3 STATUS \"INBOX\" (UNSEEN)", "S: * STATUS INBOX (UNSEEN 0)",
       "S: A3 OK done", "C: A4 SELECT \"INBOX\"", "S: * 0 EXISTS", "S: A4 OK Select completed"})});
  std::vector<settings::Account> accounts;
  for (int i = 0; i < kEach; ++i) {
    accounts.push_back(account_on("dead" + std::to_string(i), silent.port()));
  }
  settings::Account sender = account_on("sender", silent.port());
  sender.email = "me@example.org";
  sender.smtpHost = "127.0.0.1";
  sender.smtpPort = silent.port();
  sender.smtpSecurity = "SSL";
  accounts.push_back(sender);
  accounts.push_back(account_on("healthy", healthy.port()));
  app.engine.rebuild(accounts, {});
  // The silent servers hold the accounts, the sends and the account tests for the whole run,
  // however loaded the machine.
  for (int i = 0; i < kEach; ++i) {
    mail::ConnectLimits& limits = app.engine.slot("dead" + std::to_string(i))->limits;
    limits.connect = limits.io = limits.command = std::chrono::hours(1);
  }
  app.send_limits.answer = app.send_limits.data_end = std::chrono::hours(1);
  mail::ConnectLimits& tested = app.account_test_limits.imap;
  tested.connect = tested.io = tested.command = std::chrono::hours(1);
  app.account_test_limits.smtp = std::chrono::hours(1);

  const std::string draft =
      R"({"draft":{"account":"sender","to":["a@example.net"],"cc":[],"bcc":[],"subject":"Objet",)"
      R"("html":"<p>Bonjour</p>","attachments":[],"messageId":"<m@orvelo-mail>"}})";
  const std::string form =
      R"({"account":{"id":"","name":"Muet","email":"m@example.org","displayName":"",)"
      R"("username":"m","password":"x","imapHost":"127.0.0.1","imapPort":)" +
      std::to_string(silent.port()) + R"(,"imapSsl":true,"smtpHost":"127.0.0.1","smtpPort":)" +
      std::to_string(silent.port()) + R"(,"smtpSecurity":"SSL","signature":"","colorIndex":0}})";
  std::vector<std::future<Answer>> stuck;
  for (int i = 0; i < kEach; ++i) {
    stuck.push_back(call("folders", folders_of("dead" + std::to_string(i))));
    stuck.push_back(call("send_mail", draft));
    stuck.push_back(call("account_test", form));
  }
  host.run_on_main([] {});  // every call has been dispatched

  auto folders = call("folders", folders_of("healthy"));
  const Answer listed = wait(folders, testsupport::kWaitLimit);
  EXPECT_TRUE(listed.ok) << listed.json;
  auto messages = call("messages", messages_of("healthy"));
  EXPECT_EQ(wait(messages, testsupport::kWaitLimit).json, "[]");
  // Nothing the silent servers hold has answered: each waits for its own deadline.
  for (auto& one : stuck) {
    EXPECT_EQ(one.wait_for(milliseconds(0)), std::future_status::timeout);
  }
  EXPECT_LE(pool.thread_count(), WorkerPool::kThreadLimit);
  EXPECT_TRUE(healthy.mismatches().empty()) << healthy.mismatches().front();
}

}  // namespace
}  // namespace ovmail::app
