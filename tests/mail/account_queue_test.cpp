// The account's queue and the one helper for a command's IMAP work, against the scripted server.
#include "mail/account_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>
#include "core/async.h"
#include "core/error.h"

#include "core/json.h"
#include "imap/client.h"
#include "mail/cache.h"
#include "mail/list_commands.h"
#include "mail/session.h"
#include "support/fake_imap_server.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/wait_limit.h"

namespace ovmail::mail {
namespace {

using testsupport::Conversation;
using testsupport::FakeImapServer;
using testsupport::greeting;

settings::Account account_on(std::uint16_t port) { return testsupport::test_account(port); }

Conversation logged_in(Conversation rest) {
  Conversation script = {greeting(), "C: A1 LOGIN \"me\" \"secret\"", "S: A1 OK Logged in"};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

// Waits, under a long overall limit, until the server has read `count` lines.
bool wait_for_lines(const FakeImapServer& server, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.received().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(WithSession, AStopEndsABlockedIdleWithinASecondAndDropsTheSession) {
  FakeImapServer server({logged_in({"C: A2 IDLE", "S: + idling", "STALL"})});
  AccountSlot slot(account_on(server.port()));  // the product's limits: a minute per answer
  std::stop_source stop;
  auto idle = std::async(std::launch::async, [&] {
    return with_session(slot, stop.get_token(), [](AccountSlot& s) {
      if (!s.session->idle_start()) throw Error("no idle");
      auto woken = s.session->idle_wait(std::chrono::minutes(29));
      if (!woken) throw Error(woken.error().text());
      return *woken;
    });
  });
  ASSERT_TRUE(wait_for_lines(server, 2));  // LOGIN, then IDLE: the read now blocks
  stop.request_stop();
  ASSERT_EQ(idle.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_THROW(idle.get(), Error);
  EXPECT_FALSE(slot.session);
}

using Folders = testsupport::TempHomeTest;

TEST_F(Folders, AConnectionLostDuringThePipelinedStatusIsNotReused) {
  FakeImapServer server({
      logged_in({
          "C: A2 LIST \"\" \"*\"",
          "S: * LIST (\\HasNoChildren) \"/\" INBOX",
          "S: * LIST (\\HasNoChildren) \"/\" Projets",
          "S: A2 OK List completed",
          "C: A3 STATUS \"INBOX\" (UNSEEN)",
          "C: A4 STATUS \"Projets\" (UNSEEN)",
          "S: * STATUS INBOX (UNSEEN 2)",
          "X",
      }),
      logged_in({
          "C: A2 SELECT \"INBOX\"",
          "S: * 0 EXISTS",
          "S: A2 OK Select completed",
      }),
  });
  AccountSlot slot(account_on(server.port()));
  // STATUS answers never completed count as unread 0, as any failed STATUS does; the broken
  // session goes.
  const Json tree = folders(slot, "a1", {});
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree[0]["unread"], 0);
  EXPECT_EQ(tree[1]["unread"], 0);
  EXPECT_FALSE(slot.session);
  // The next command connects again and answers.
  EXPECT_EQ(dump_json(messages(slot, "a1", "INBOX", std::nullopt, {})), "[]");
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(server.mismatches().empty());
}

using AnsweredList = testsupport::TempHomeTest;

// The list is the folder's cached list by the time it is answered (a page reading the cache
// next sees it); only forcing the file to the disk comes after the answer.
TEST_F(AnsweredList, IsCachedWhenAnsweredAndLeavesNothingUnsynced) {
  FakeImapServer server({logged_in({
      "C: A2 SELECT \"INBOX\"",
      "S: * 0 EXISTS",
      "S: A2 OK Select completed",
  })});
  Engine engine;
  engine.rebuild({account_on(server.port())}, {});
  WorkerPool pool(2);
  ASSERT_EQ(cached_messages("a1", "INBOX"), Json(nullptr));
  std::promise<std::pair<std::string, std::string>> answered;
  run_on_account<Json>(
      engine, pool, "a1", {},
      [](AccountSlot& slot, std::stop_token stop) {
        return messages(slot, "a1", "INBOX", std::nullopt, stop);
      },
      [&](Settled<Json> result) {
        answered.set_value({dump_json(result()), dump_json(cached_messages("a1", "INBOX"))});
      });
  auto answer_of = answered.get_future();
  auto [answer, cached] = testsupport::get_within("the messages' answer", answer_of);
  EXPECT_EQ(answer, "[]");
  EXPECT_EQ(cached, "[]");
  auto slot = engine.slot("a1");
  std::lock_guard lock(slot->lock);
  EXPECT_TRUE(slot->unsynced.empty());
}

TEST(AccountQueue, RunsOneAccountsWorkInOrderAndAnswersUnknownAccountsAtOnce) {
  Engine engine;
  engine.rebuild({account_on(1)}, {});
  WorkerPool pool(4);
  std::vector<int> order;
  std::promise<void> all_done;
  for (int i = 0; i < 50; ++i) {
    run_on_account<int>(
        engine, pool, "a1", {},
        [&order, i](AccountSlot&, std::stop_token) {
          order.push_back(i);  // no lock: the queue runs one at a time
          return i;
        },
        [&all_done](Settled<int> result) {
          if (result() == 49) all_done.set_value();
        });
  }
  auto last = all_done.get_future();
  testsupport::get_within("the answer of the last work", last);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_THROW(run_on_account<int>(
                   engine, pool, "nobody", {}, [](AccountSlot&, std::stop_token) { return 0; },
                   [](Settled<int>) {}),
               Error);
}

TEST(AccountQueue, AStoppedPoolGivesUpTheQueuedWork) {
  Engine engine;
  engine.rebuild({account_on(1)}, {});
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    run_on_account<int>(
        engine, pool, "a1", pool.stop_token(),
        [&, gate](AccountSlot&, std::stop_token) {
          ++ran;
          gate.wait();
          return 0;
        },
        [](Settled<int>) {});
  }
  testsupport::within("the first work to run", [&] {
    while (ran.load() == 0) std::this_thread::yield();
  });
  pool.stop();
  release.set_value();
  testsupport::within("the pool's end", [&] { pool.join(); });
  EXPECT_EQ(ran.load(), 1);  // only the one that was running
}

}  // namespace
}  // namespace ovmail::mail
