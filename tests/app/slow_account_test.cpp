// A dead account must not hold up the commands of another: its commands wait in its queue
// without holding a thread, however many there are.
#include <dirent.h>
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "core/pool.h"
#include "support/fake_host.h"
#include "support/fake_imap_server.h"
#include "support/test_account.h"
#include "support/temp_home.h"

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

TEST_F(SlowAccount, SixHundredQueuedCommandsDoNotDelayAnotherAccount) {
  // The dead server accepts the connection and never says a word.
  testsupport::FakeImapServer dead({{"STALL"}});
  testsupport::FakeImapServer healthy({{
      testsupport::greeting(),
      "C: A1 LOGIN \"me\" \"secret\"",
      "S: A1 OK Logged in",
      "C: A2 SELECT \"INBOX\"",
      "S: * 0 EXISTS",
      "S: A2 OK Select completed",
      "C: A3 SELECT \"INBOX\"",
      "S: * 0 EXISTS",
      "S: A3 OK Select completed",
  }});
  testsupport::FakeHost host;
  WorkerPool pool;
  App app(host, pool);
  app.engine.rebuild({account_on("dead", dead.port()), account_on("other", healthy.port())}, {});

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
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), "[]");

  constexpr int kQueued = 600;
  static_assert(kQueued > WorkerPool::kDefaultThreads);
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < kQueued; ++i) {
    waiting.push_back(call("messages", R"({"account":"dead","folder":"INBOX"})"));
  }
  host.run_on_main([] {});  // every call has been dispatched

  auto answer = call("messages", R"({"account":"other","folder":"INBOX"})");
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "[]");
  EXPECT_LE(thread_count(), 100u);
  EXPECT_EQ(dead.connections(), 1);
  for (auto& future : waiting) {
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }

  // Stopping gives up the queued commands and interrupts the running one: no deadline waited.
  pool.stop();
  pool.join();
}

}  // namespace
}  // namespace ovmail::app
