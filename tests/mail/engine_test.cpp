/*
 * Tests for the mail Engine. Its rebuild takes a list of accounts and keeps, replaces or drops a
 * slot for each account, starting or stopping one watcher per slot through the caller's starter.
 * Its lookups by id throw Error for unknown accounts, and it keeps a bounded ring of recent raw
 * messages. The SlotsTest fixture records every watcher its starter launches, so the number of
 * starts shows which rebuilds restarted an account. Some tests hold slot locks or run readers on
 * other threads while rebuilds go on.
 */
#include "mail/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/error.h"
#include "imap/client.h"
#include "mail/slot.h"
#include "support/bounded_jobs.h"
#include "support/error_of.h"
#include "support/wait_limit.h"

namespace ovmail::mail {
namespace {

using testsupport::error_of;

// Fills every connection field with a fixed value, so each case below changes exactly one field
// from a known baseline.
settings::Account account(std::string id) {
  settings::Account a;
  a.id = id;
  a.name = "Compte " + id;
  a.email = id + "@example.org";
  a.username = a.email;
  a.password = "secret";
  a.imapHost = "imap.example.org";
  a.smtpHost = "smtp.example.org";
  a.smtpSecurity = "SSL";
  return a;
}

// A watcher that only waits for its stop, as a real one ends on it.
JobHandle start_waiting(Jobs& jobs) { return jobs.start("watcher", wait_until_stopped); }

class SlotsTest : public ::testing::Test {
 protected:
  // Each watcher the engine asks for is started and appended to started, so started.size() counts
  // starts across all rebuilds, not the watchers still running.
  void sync(std::vector<settings::Account> accounts) {
    engine.rebuild(std::move(accounts), [this](const settings::Account& a) {
      JobHandle watcher = start_waiting(jobs);
      started.emplace_back(a.id, watcher);
      return watcher;
    });
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& a : engine.accounts()) out.push_back(a.id);
    return out;
  }

  // Declared before engine so it is destroyed after it, in reverse order of declaration.
  testsupport::BoundedJobs jobs;  // after the Engine goes, its destructor joins the watchers
  Engine engine;
  std::vector<std::pair<std::string, JobHandle>> started;
};

TEST_F(SlotsTest, StartThenReorderThenDelete) {
  sync({account("a"), account("b"), account("c")});
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(engine.slot_count(), 3u);
  EXPECT_EQ(engine.watched().size(), 3u);
  ASSERT_EQ(started.size(), 3u);
  // Kept to check by pointer that a reorder reuses the same slot rather than building a new one.
  auto slot_b = engine.slot("b");

  sync({account("c"), account("a"), account("b")});
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b"}));
  // Still three: reordering the same accounts starts no new watcher.
  EXPECT_EQ(started.size(), 3u);
  EXPECT_EQ(engine.slot("b"), slot_b);

  sync({account("a"), account("c")});
  EXPECT_THROW(engine.slot("b"), Error);
  // started[1] is b's watcher, because the first rebuild started a, b, c in that order.
  EXPECT_TRUE(started[1].second.stop_requested());
  EXPECT_EQ(engine.watched().size(), 2u);
  EXPECT_FALSE(started[0].second.stop_requested());

  sync({});
  EXPECT_TRUE(engine.accounts().empty());
  EXPECT_EQ(engine.slot_count(), 0u);
  EXPECT_TRUE(engine.watched().empty());
  for (const auto& [id, watcher] : started) {
    EXPECT_TRUE(watcher.stop_requested()) << id;
    // A stopped watcher's thread ends, and the owner does not keep it.
    EXPECT_TRUE(watcher.wait(testsupport::kWaitLimit)) << id;
  }
  EXPECT_EQ(jobs.running(), 0u);
}

// Fields that only change what is shown keep the slot and its state; fields of the connection
// replace the slot, stop the old watcher and start a new one.
TEST_F(SlotsTest, WhichChangesRestartTheAccount) {
  struct Case {
    const char* name;
    std::function<void(settings::Account&)> change;
    bool restarts;
  } cases[] = {
      {"signature", [](settings::Account& a) { a.signature = "<p>Bien à vous</p>"; }, false},
      {"name and colour", [](settings::Account& a) { a.name = "Autre", a.color = "#2B6CB0"; },
       false},
      {"display name", [](settings::Account& a) { a.displayName = "Moi"; }, false},
      {"password", [](settings::Account& a) { a.password = "new"; }, true},
      {"IMAP port", [](settings::Account& a) { a.imapPort = 994; }, true},
      {"IMAP TLS", [](settings::Account& a) { a.imapSsl = false; }, true},
      {"SMTP security", [](settings::Account& a) { a.smtpSecurity = "STARTTLS"; }, true},
      {"login", [](settings::Account& a) { a.username = "other"; }, true},
      {"address", [](settings::Account& a) { a.email = "x@y.fr"; }, true},
  };
  for (const auto& c : cases) {
    // Dropping every account and clearing started gives each case a fresh slot, so started[0] is
    // that case's first watcher.
    sync({});
    started.clear();
    sync({account("a")});
    auto old_slot = engine.slot("a");
    // Marks state on the slot, so the check below can tell whether it survived the change.
    old_slot->selected = "INBOX";
    auto old_stop = started.at(0).second;

    settings::Account changed = account("a");
    c.change(changed);
    sync({changed});
    auto slot = engine.slot("a");
    EXPECT_EQ(slot != old_slot, c.restarts) << c.name;
    EXPECT_EQ(old_stop.stop_requested(), c.restarts) << c.name;
    EXPECT_EQ(started.size(), c.restarts ? 2u : 1u) << c.name;
    // A replaced slot starts with no selected folder; a kept slot still has "INBOX".
    EXPECT_EQ(slot->selected.has_value(), !c.restarts) << c.name;
    // The slot works with the new values either way.
    EXPECT_EQ(connection_signature(slot->account), connection_signature(changed)) << c.name;
    EXPECT_EQ(slot->account.signature, changed.signature) << c.name;
    EXPECT_EQ(engine.accounts()[0].name, changed.name) << c.name;
  }
}

// Both slots are locked by another thread, so rebuild cannot update them in place: it leaves a
// busy slot with its old copy when only the signature changed, and it replaces b because its port
// changed.
TEST_F(SlotsTest, BusySlotsAreOnlyTried) {
  sync({account("a"), account("b")});
  auto slot_a = engine.slot("a");
  auto slot_b = engine.slot("b");
  std::promise<void> holding, release;
  auto released = release.get_future();
  // A long command holds both slots while the settings change.
  std::thread command([&] {
    // std::scoped_lock takes both mutexes without deadlock, so rebuild sees both as held.
    std::scoped_lock locks(slot_a->lock, slot_b->lock);
    holding.set_value();
    released.wait();
    slot_b->selected = "still mine";
  });
  auto held = holding.get_future();
  testsupport::get_within("the command holding both slots", held);

  settings::Account renamed = account("a");
  renamed.signature = "new";
  settings::Account moved = account("b");
  moved.imapPort = 994;
  sync({renamed, moved});  // returns although both slots are busy
  EXPECT_EQ(engine.slot("a"), slot_a);
  EXPECT_NE(engine.slot("b"), slot_b);
  release.set_value();
  testsupport::within("the command", [&] { command.join(); });
  EXPECT_EQ(slot_a->account.signature, "");   // it was busy: the old copy stays
  EXPECT_EQ(slot_b->selected, "still mine");  // the command finished on the old slot
  // The replacement slot for b is fresh, so the old command's write never reaches it.
  EXPECT_FALSE(engine.slot("b")->selected);
}

// Four readers lock and write slot a while 200 rebuilds alternate a's port, restarting it each
// round, and drop a every third round; a lookup that misses a throws Error, which the readers
// ignore.
TEST_F(SlotsTest, LookupsRaceWithRebuilds) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        try {
          auto slot = engine.slot("a");
          std::lock_guard lock(slot->lock);
          slot->selected = "INBOX";
        } catch (const Error&) {
        }
        engine.accounts();
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    settings::Account a = account("a");
    a.imapPort = static_cast<std::uint16_t>(round % 2 ? 993 : 994);
    a.signature = std::to_string(round);
    sync(round % 3 ? std::vector{a, account("b")} : std::vector{account("b")});
  }
  done = true;
  testsupport::join_within("the readers", readers);
  // Each slot must still have exactly one watcher after the races; round 199 keeps both accounts.
  EXPECT_EQ(engine.slot_count(), engine.watched().size());
}

TEST(Engine, EmptyEngineLookups) {
  Engine engine;
  EXPECT_TRUE(engine.accounts().empty());
  // Lookups match ids exactly: an empty id and "A1" in another case are as unknown as "a1".
  for (const char* id : {"a1", "", "A1"}) {
    EXPECT_EQ(error_of([&] { engine.slot(id); }), "Compte inconnu") << id;
    EXPECT_THROW(engine.account(id), Error) << id;
  }
}

// accounts() returns a copy: a later rebuild changes the engine's account but not the vector
// already handed out.
TEST(Engine, AccountsAreCopiedOut) {
  Engine engine;
  settings::Account first = account("a1");
  first.signature = "old";
  // An empty starter is accepted; this test never needs a watcher.
  engine.rebuild({first}, {});
  auto copy = engine.accounts();
  first.signature = "new";
  engine.rebuild({first}, {});
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].signature, "old");
  EXPECT_EQ(engine.account("a1").signature, "new");
}

TEST(Engine, WatchersStartAndStopOutsideTheLock) {
  Engine engine;
  // A watcher's start looks the Engine up, as a real one does: under the lock it would deadlock.
  testsupport::BoundedJobs jobs;
  // The starter runs after the new slots are in place and the engine's lock is released, so it can
  // count slots and look up its own account.
  engine.rebuild({account("a")}, [&](const settings::Account& a) {
    EXPECT_EQ(engine.slot_count(), 1u);
    EXPECT_EQ(engine.slot(a.id)->account.id, a.id);
    return start_waiting(jobs);
  });
  EXPECT_EQ(engine.watched(), std::vector<std::string>{"a"});
}

// The ring keeps entries newest first and drops the oldest when there are more than 12 entries or
// more than kRecentRawBytes bytes in all.
TEST(Engine, RingIsBoundedByCountAndBytes) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // remembered in this order
    std::vector<std::string> kept;   // newest first
  } cases[] = {
      {"count",
       std::vector<std::size_t>(14, 10),
       {"13", "12", "11", "10", "9", "8", "7", "6", "5", "4", "3", "2"}},
      {"bytes", {Engine::kRecentRawBytes / 2, Engine::kRecentRawBytes / 2, 1}, {"2", "1"}},
      {"one too large", {10, Engine::kRecentRawBytes + 1}, {"0"}},
  };
  for (const auto& c : cases) {
    Engine engine;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      engine.remember_raw(std::to_string(i), std::make_shared<const std::string>(c.sizes[i], 'x'));
    }
    EXPECT_EQ(engine.recent_raw_keys(), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace ovmail::mail
