// The watcher against scripted servers: no IDLE, a server gone silent during IDLE, stops.
#include "mail/watcher.h"

#include <gtest/gtest.h>

#include "support/fake_imap_server.h"
#include "support/test_account.h"
#include "support/test_ca.h"
#include "watcher_fixture.h"

namespace ovmail::mail {
namespace {

using namespace std::chrono_literals;
using testsupport::Conversation;
using testsupport::FakeImapServer;
using testsupport::greeting;

Conversation logged_in(Conversation rest) {
  Conversation script = {greeting(), "C: A1 LOGIN \"me\" \"secret\"", "S: A1 OK Logged in"};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

const Conversation kSelect = {"C: A2 SELECT \"INBOX\"", "S: * 3 EXISTS",
                              "S: * OK [UIDNEXT 4] Predicted next UID", "S: A2 OK Selected"};

Conversation with_select(Conversation rest) {
  Conversation script = kSelect;
  script.insert(script.end(), rest.begin(), rest.end());
  return logged_in(script);
}

WatcherTimings fast() {
  WatcherTimings t;
  t.retry = 300ms;
  t.after_data = 10ms;
  t.limits.connect = 5s;
  t.limits.io = 5s;
  return t;
}

using WatcherFaults = WatcherTest;

// A server that refuses IDLE: a new pass, with its cycle and its event, after each pause.
TEST_F(WatcherFaults, WithoutIdleANewPassAfterEachPause) {
  testsupport::TestCa::shared();
  const Conversation refused = with_select({"C: A3 IDLE", "S: A3 BAD Unknown command"});
  FakeImapServer server({refused, refused, refused});
  JobHandle watcher = start_watcher(testsupport::test_account(server.port()), fast());
  ASSERT_TRUE(eventually([&] { return mail_changed().size() >= 2; }));
  EXPECT_GE(server.connections(), 3);
  // The first pass only records where the INBOX stands; each later one tells the pages.
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& e : sink.events()) {
    EXPECT_EQ(e.event, "mail-changed");
    EXPECT_EQ(e.payload, R"({"account":"a1","folder":"INBOX","newMessages":0})");
    at.push_back(e.at);
  }
  // The passes wait their pause: they never run back to back.
  ASSERT_GE(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], fast().retry - 50ms);
  EXPECT_TRUE(server.mismatches().empty());
}

// A server that stops answering while the watcher idles: the probe's DONE goes unanswered, the
// connection's deadline ends it, and the watcher connects again.
TEST_F(WatcherFaults, ASilentServerDuringIdleIsNoticed) {
  testsupport::TestCa::shared();
  const Conversation silent = with_select({"C: A3 IDLE", "S: + idling", "STALL"});
  FakeImapServer server({silent, silent});
  WatcherTimings t = fast();
  t.idle_probe = 200ms;
  t.limits.io = 300ms;
  JobHandle watcher = start_watcher(testsupport::test_account(server.port()), t);
  ASSERT_TRUE(eventually([&] { return server.connections() >= 2; }));
  const auto received = server.received();
  EXPECT_NE(std::find(received.begin(), received.end(), "DONE"), received.end());
}

// The probe's DONE answered: the same IDLE goes on, with no new cycle, until the renewal.
TEST_F(WatcherFaults, AnAnsweringServerKeepsItsIdleUntilTheRenewal) {
  testsupport::TestCa::shared();
  FakeImapServer server(
      {with_select({"C: A3 IDLE", "S: + idling", "C: DONE", "S: A3 OK Idle done", "C: A4 IDLE",
                    "S: + idling", "C: DONE", "S: A4 OK Idle done", "C: A5 SELECT \"INBOX\"",
                    "S: * 3 EXISTS", "S: * OK [UIDNEXT 4] Predicted next UID", "S: A5 OK Selected",
                    "C: A6 IDLE", "S: + idling", "STALL"})});
  WatcherTimings t = fast();
  t.idle_probe = 150ms;
  t.idle_renewal = 300ms;
  JobHandle watcher = start_watcher(testsupport::test_account(server.port()), t);
  ASSERT_TRUE(eventually([&] { return server.count_commands("IDLE") >= 3; }));
  EXPECT_EQ(server.count_commands("SELECT"), 2);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(mail_changed().size(), 1u);
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

// Stopped while it idles (the account deleted or changed), while it waits to reconnect, or
// while it connects to a server that never answers: it ends within a second.
TEST_F(WatcherFaults, AStopEndsItWithinASecondWhereverItWaits) {
  testsupport::TestCa::shared();
  struct Case {
    const char* name;
    Conversation conversation;
    std::function<bool(const FakeImapServer&)> ready;
  } cases[] = {
      {"idling", with_select({"C: A3 IDLE", "S: + idling", "STALL"}),
       [](const FakeImapServer& s) { return s.count_commands("IDLE") == 1; }},
      {"pausing after a failure", logged_in({"C: A2 SELECT \"INBOX\"", "S: A2 NO Nope"}),
       [](const FakeImapServer& s) { return s.wait_until_ended(1, 0ms); }},
      {"connecting", {"STALL"}, [](const FakeImapServer& s) { return s.connections() == 1; }},
  };
  for (auto& c : cases) {
    FakeImapServer server({c.conversation});
    WatcherTimings t = fast();
    t.retry = 60s;
    t.limits.io = 60s;
    JobHandle watcher = start_watcher(testsupport::test_account(server.port()), t);
    ASSERT_TRUE(eventually([&] { return c.ready(server); })) << c.name;
    std::this_thread::sleep_for(50ms);
    watcher.stop();
    EXPECT_TRUE(watcher.wait(1s)) << c.name;
  }
}

// The Engine stops the watcher of a deleted or changed account; the new one starts at once.
TEST_F(WatcherFaults, RebuildsStopTheWatchersOfChangedAndDeletedAccounts) {
  testsupport::TestCa::shared();
  const Conversation idling = with_select({"C: A3 IDLE", "S: + idling", "STALL"});
  FakeImapServer server({idling, idling});
  std::vector<JobHandle> started;
  auto sync = [&](std::vector<settings::Account> accounts) {
    engine.rebuild(std::move(accounts), [&](const settings::Account& account) {
      started.push_back(start_watcher(account, fast()));
      return started.back();
    });
  };
  settings::Account account = testsupport::test_account(server.port());
  sync({account});
  ASSERT_TRUE(eventually([&] { return server.count_commands("IDLE") == 1; }));
  account.password = "changed";
  sync({account});
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(started[0].wait(1s));
  EXPECT_FALSE(started[1].ended());
  sync({});
  EXPECT_TRUE(started[1].wait(1s));
}

}  // namespace
}  // namespace ovmail::mail
