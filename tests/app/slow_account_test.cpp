// A dead account must not hold up the commands of another: its commands wait in its queue
// without holding a thread, however many there are.
#include <dirent.h>
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "core/pool.h"
#include "mail/slot.h"
#include "support/case_name.h"
#include "support/fake_host.h"
#include "support/fake_imap_server.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/wait_limit.h"

namespace ovmail::app {
namespace {

using SlowAccount = testsupport::TempHomeTest;

std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

settings::Account account_on(std::string id, std::uint16_t port) {
  std::string name = "Compte " + id;
  return testsupport::test_account(port, std::move(id), std::move(name));
}

// One row: the commands that pile up on the dead account (taken in turn), and a command of the
// healthy account with what its server answers and what it answers.
struct Row {
  const char* name;
  std::vector<std::pair<std::string, std::string>> queued;  // (command, arguments)
  std::string command;
  std::string args;
  testsupport::Conversation served;  // after the listing of the first call
  std::string answer;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class SlowAccountRows : public testsupport::TempHomeTest,
                        public testing::WithParamInterface<Row> {};

TEST_P(SlowAccountRows, SixHundredQueuedCommandsDoNotDelayAnotherAccount) {
  const Row& row = GetParam();
  // The dead server accepts the connection and never says a word.
  testsupport::FakeImapServer dead({{"STALL"}});
  testsupport::Conversation script = {
      testsupport::greeting(), "C: A1 LOGIN \"me\" \"secret\"",
      "S: A1 OK Logged in",    "C: A2 SELECT \"INBOX\"",
      "S: * 0 EXISTS",         "S: A2 OK Select completed",
  };
  script.insert(script.end(), row.served.begin(), row.served.end());
  testsupport::FakeImapServer healthy({script});
  testsupport::FakeHost host;
  WorkerPool pool;
  App app(host, pool);
  app.engine.rebuild({account_on("dead", dead.port()), account_on("other", healthy.port())}, {});
  // Deadlines no run of the test reaches, however loaded the machine: a command waiting behind
  // the dead account would wait for the whole run.
  mail::ConnectLimits& limits = app.engine.slot("dead")->limits;
  limits.connect = limits.io = limits.command = std::chrono::hours(1);

  auto call = [&](std::string command, std::string args) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    host.post_to_main([&app, command, args, answer] {
      dispatch(app, Call{command, args, false, "main",
                         [answer](bool, std::string json) { answer->set_value(json); }});
    });
    return future;
  };
  // The other account's session is up before the dead one's commands pile up.
  auto first = call("messages", R"({"account":"other","folder":"INBOX"})");
  ASSERT_EQ(first.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(first.get(), "[]");

  constexpr int kQueued = 600;
  static_assert(kQueued > WorkerPool::kDefaultThreads);
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < kQueued; ++i) {
    const auto& [command, args] = row.queued[i % row.queued.size()];
    waiting.push_back(call(command, args));
  }
  host.run_on_main([] {});  // every call has been dispatched

  // Waiting behind the dead account would last until its first deadline (its greeting gets the
  // answer deadline), an hour; the healthy account answers at once.
  auto answer = call(row.command, row.args);
  ASSERT_EQ(answer.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(answer.get(), row.answer);
  EXPECT_LE(thread_count(), 100u);
  EXPECT_EQ(dead.connections(), 1);
  for (auto& future : waiting) {
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }

  // Stopping gives up the queued commands and interrupts the running one: no deadline waited.
  pool.stop();
  testsupport::within("the pool's end", [&] { pool.join(); });
}

const std::string kDead = R"("account":"dead")";

INSTANTIATE_TEST_SUITE_P(
    Commands, SlowAccountRows,
    testing::Values(Row{"messages behind the dead account's messages",
                        {{"messages", "{" + kDead + R"(,"folder":"INBOX"})"}},
                        "messages",
                        R"({"account":"other","folder":"INBOX"})",
                        {"C: A3 SELECT \"INBOX\"", "S: * 0 EXISTS", "S: A3 OK Select completed"},
                        "[]"},
                    Row{"a search behind the dead account's mailbox changes",
                        {{"set_flags",
                          "{" + kDead + R"(,"folder":"INBOX","uids":[1],"flag":"seen","on":true})"},
                         {"move_messages",
                          "{" + kDead + R"(,"folder":"INBOX","uids":[1],"target":"Archives"})"},
                         {"folder_trash_all", "{" + kDead + R"(,"folder":"INBOX"})"},
                         {"folder_create", "{" + kDead + R"(,"name":"Projets","parent":null})"},
                         {"search", "{" + kDead + R"(,"folder":"INBOX","text":"devis"})"},
                         {"sort_sender",
                          "{" + kDead + R"(,"address":"a@b.fr","folderName":"Amis"})"}},
                        "search",
                        R"({"account":"other","folder":"INBOX","text":"devis"})",
                        {"C: A3 SELECT \"INBOX\"",
                         "C: A4 UID SEARCH OR OR OR SUBJECT \"devis\" FROM \"devis\" TO \"devis\" "
                         "BODY \"devis\"",
                         "S: * 0 EXISTS", "S: A3 OK Select completed", "S: * SEARCH",
                         "S: A4 OK Search completed"},
                        "[]"},
                    Row{"a folder command behind the dead account's folder commands",
                        {{"folder_empty", "{" + kDead + R"(,"folder":"INBOX"})"},
                         {"folder_rename", "{" + kDead + R"(,"path":"Vieux","name":"Neuf"})"},
                         {"folder_merge", "{" + kDead + R"(,"path":"Vieux","role":"archive"})"},
                         {"folder_delete", "{" + kDead + R"(,"path":"Vieux"})"},
                         {"block_sender", "{" + kDead + R"(,"address":"a@b.fr","domain":false})"}},
                        "folder_mark_read",
                        R"({"account":"other","folder":"INBOX"})",
                        {"C: A3 SELECT \"INBOX\"", "S: * 0 EXISTS", "S: A3 OK Select completed"},
                        "null"}),
    [](const testing::TestParamInfo<Row>& info) {
      return testsupport::case_name(info.param.name);
    });

}  // namespace
}  // namespace ovmail::app
