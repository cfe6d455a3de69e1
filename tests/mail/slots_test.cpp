/*
 * Checks how rebuild_engine_accounts brings an engine's accounts, slots and watchers in line with
 * a new account list. The fixture's sync passes a starter that records each started account with
 * its stop flag, so a test can count starts and see which flags went up. ids reads back the order
 * the engine keeps the accounts in. The tests cover keeping, reordering and dropping accounts,
 * which setting changes replace a slot, a rebuild that meets slots held by a running command, and
 * lookups racing with rebuilds from other threads.
 */
#include "mail/slots.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/error.h"
#include "imap/client.h"
#include "mail/slot.h"

namespace ovmail::mail {
namespace {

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

class SlotsTest : public ::testing::Test {
 protected:
  // Each start appends one entry in start order; a slot that is kept as it is adds nothing, as the
  // reorder case checks.
  void sync(std::vector<settings::Account> accounts) {
    rebuild_engine_accounts(engine, std::move(accounts),
                            [this](const settings::Account& a, const app::StopFlag& flag) {
                              started.emplace_back(a.id, flag);
                            });
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& a : app::engine_accounts(engine)) out.push_back(a.id);
    return out;
  }

  app::Engine engine;
  std::vector<std::pair<std::string, app::StopFlag>> started;
};

TEST_F(SlotsTest, StartThenReorderThenDelete) {
  sync({account("a"), account("b"), account("c")});
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(engine.slots.size(), 3u);
  EXPECT_EQ(engine.watchers.size(), 3u);
  ASSERT_EQ(started.size(), 3u);
  // Kept to check after the reorder that b goes on with the same slot object instead of a new one.
  auto slot_b = app::account_slot(engine, "b");

  sync({account("c"), account("a"), account("b")});
  EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(started.size(), 3u);
  EXPECT_EQ(app::account_slot(engine, "b"), slot_b);

  // started[1] is b because a, b and c started in that order: dropping b raises its flag and
  // removes its watcher, while a's flag stays down.
  sync({account("a"), account("c")});
  EXPECT_THROW(app::account_slot(engine, "b"), Error);
  EXPECT_TRUE(started[1].second->load());
  EXPECT_FALSE(engine.watchers.contains("b"));
  EXPECT_FALSE(started[0].second->load());

  // An empty list stops every account started so far, the one already dropped above included.
  sync({});
  EXPECT_TRUE(engine.accounts.empty());
  EXPECT_TRUE(engine.slots.empty());
  EXPECT_TRUE(engine.watchers.empty());
  for (const auto& [id, flag] : started) EXPECT_TRUE(flag->load()) << id;
}

TEST_F(SlotsTest, WhichChangesRestartTheAccount) {
  struct Case {
    const char* name;
    std::function<void(settings::Account&)> change;
    bool restarts;
  } cases[] = {
      {"signature", [](settings::Account& a) { a.signature = "<p>Bien à vous</p>"; }, false},
      {"name and colour", [](settings::Account& a) { a.name = "Autre", a.color = "#2B6CB0"; }, false},
      {"display name", [](settings::Account& a) { a.displayName = "Moi"; }, false},
      {"password", [](settings::Account& a) { a.password = "new"; }, true},
      {"IMAP port", [](settings::Account& a) { a.imapPort = 994; }, true},
      {"IMAP TLS", [](settings::Account& a) { a.imapSsl = false; }, true},
      {"SMTP security", [](settings::Account& a) { a.smtpSecurity = "STARTTLS"; }, true},
      {"login", [](settings::Account& a) { a.username = "other"; }, true},
      {"address", [](settings::Account& a) { a.email = "x@y.fr"; }, true},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty engine, so started holds only this case's starts: one, or two
    // when the change restarts the account.
    engine.accounts.clear();
    engine.slots.clear();
    engine.watchers.clear();
    started.clear();
    sync({account("a")});
    auto old_slot = app::account_slot(engine, "a");
    // A selected mailbox marks the old slot: a restart yields a fresh slot without one, while a
    // kept slot still has it.
    old_slot->selected = "INBOX";
    auto old_flag = engine.watchers["a"];

    settings::Account changed = account("a");
    c.change(changed);
    sync({changed});
    auto slot = app::account_slot(engine, "a");
    EXPECT_EQ(slot != old_slot, c.restarts) << c.name;
    EXPECT_EQ(old_flag->load(), c.restarts) << c.name;
    EXPECT_EQ(started.size(), c.restarts ? 2u : 1u) << c.name;
    EXPECT_EQ(slot->selected.has_value(), !c.restarts) << c.name;
    // The slot works with the new values either way.
    EXPECT_EQ(connection_signature(slot->account), connection_signature(changed)) << c.name;
    EXPECT_EQ(slot->account.signature, changed.signature) << c.name;
    EXPECT_EQ(app::engine_accounts(engine)[0].name, changed.name) << c.name;
  }
}

// A second thread holds both slots locked through the rebuild, while a changes only its signature
// and b its port.
TEST_F(SlotsTest, BusySlotsAreOnlyTried) {
  sync({account("a"), account("b")});
  auto slot_a = app::account_slot(engine, "a");
  auto slot_b = app::account_slot(engine, "b");
  std::promise<void> holding, release;
  auto released = release.get_future();
  // A long command holds both slots while the settings change.
  std::thread command([&] {
    std::scoped_lock locks(slot_a->lock, slot_b->lock);
    holding.set_value();
    released.wait();
    slot_b->selected = "still mine";
  });
  // Waits until the command holds both locks, so the rebuild surely finds both slots busy.
  holding.get_future().wait();

  settings::Account renamed = account("a");
  renamed.signature = "new";
  settings::Account moved = account("b");
  moved.imapPort = 994;
  sync({renamed, moved});  // returns although both slots are busy
  // Busy a keeps its slot and, as checked after the join, its old account copy; busy b still gets
  // a new slot because its connection changed.
  EXPECT_EQ(app::account_slot(engine, "a"), slot_a);
  EXPECT_NE(app::account_slot(engine, "b"), slot_b);
  release.set_value();
  command.join();
  EXPECT_EQ(slot_a->account.signature, "");  // it was busy: the old copy stays
  EXPECT_EQ(slot_b->selected, "still mine");  // the command finished on the old slot
  EXPECT_FALSE(app::account_slot(engine, "b")->selected);
}

TEST_F(SlotsTest, LookupsRaceWithRebuilds) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        try {
          // Throws Error in the rounds where a is absent; here that is expected and swallowed.
          auto slot = app::account_slot(engine, "a");
          std::lock_guard lock(slot->lock);
          slot->selected = "INBOX";
        } catch (const Error&) {
        }
        app::engine_accounts(engine);
      }
    });
  }
  // Round 0 keeps only b, round 1 adds a at port 993, round 2 moves it to 994 and round 3 drops it
  // again, so a is added, restarted and removed over and over while the readers look it up.
  for (int round = 0; round < 200; ++round) {
    settings::Account a = account("a");
    a.imapPort = static_cast<std::uint16_t>(round % 2 ? 993 : 994);
    a.signature = std::to_string(round);
    sync(round % 3 ? std::vector{a, account("b")} : std::vector{account("b")});
  }
  done = true;
  for (auto& reader : readers) reader.join();
  // Whatever order the rebuilds and lookups ran in, slots and watchers end with the same count.
  EXPECT_EQ(engine.slots.size(), engine.watchers.size());
}

}  // namespace
}  // namespace ovmail::mail
