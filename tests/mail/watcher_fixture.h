#pragma once

// What the watcher tests share: the jobs' services over a recording sink, the notifications
// it was asked to show, and bounded waits on both.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs.h"
#include "core/json.h"
#include "core/pool.h"
#include "imap/client.h"
#include "mail/engine.h"
#include "mail/job.h"
#include "mail/session.h"
#include "mail/watcher.h"
#include "platform/latest_events.h"
#include "settings/store.h"
#include "support/bounded_jobs.h"
#include "support/dovecot.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/test_ca.h"

namespace ovmail::mail {

struct Recorded {
  std::chrono::steady_clock::time_point at;
  std::string event;
  std::string payload;
};

class RecordingSink : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(m_lock);
    m_events.push_back({std::chrono::steady_clock::now(), std::string(event), std::move(payload)});
  }
  void emit_to(std::string_view, std::string_view event, std::string payload) override {
    emit(event, std::move(payload));
  }
  std::vector<Recorded> events() const {
    std::lock_guard lock(m_lock);
    return m_events;
  }
  void clear() {
    std::lock_guard lock(m_lock);
    m_events.clear();
  }

 private:
  mutable std::mutex m_lock;
  std::vector<Recorded> m_events;
};

// Polls `done` every 20 ms, at most `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One FLAG rule on the inbox for the messages of "promo".
inline void flag_promos() {
  settings::update_settings([](settings::Settings& s) {
    settings::Rule rule;
    rule.id = "r1";
    rule.name = "Promos";
    rule.conditions = {{"FROM", "CONTAINS", "promo@"}};
    rule.action = "FLAG";
    s.rules = {rule};
  });
}

class WatcherTest : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    settings::settings_store().forget();
  }
  void TearDown() override {
    jobs.stop();
    EXPECT_TRUE(jobs.join(std::chrono::steady_clock::now() + Jobs::kGrace));
    settings::settings_store().forget();
    TempHomeTest::TearDown();
  }

  // Starts the account's watcher as sync_engine_accounts does, with these durations.
  JobHandle start_watcher(const settings::Account& account, WatcherTimings timings) {
    return starter.start("watcher", [this, account, timings](const JobContext& job) {
      watch_inbox(job, account, services, timings);
    });
  }

  // The "mail-changed" payloads so far.
  std::vector<Json> mail_changed() const {
    std::vector<Json> out;
    for (const auto& e : sink.events()) {
      if (e.event == "mail-changed") out.push_back(parse_json(e.payload).value_or(Json()));
    }
    return out;
  }
  // The sum of their `newMessages`.
  std::uint64_t announced() const {
    std::uint64_t sum = 0;
    for (const auto& change : mail_changed()) sum += change["newMessages"].get<std::uint64_t>();
    return sum;
  }
  std::vector<Notice> notices() const {
    std::lock_guard lock(m_notices_lock);
    return m_notices;
  }
  void clear() {
    sink.clear();
    std::lock_guard lock(m_notices_lock);
    m_notices.clear();
  }

  RecordingSink sink;
  platform::LatestEvents events{sink};
  Engine engine;
  WorkerPool pool{4};
  testsupport::BoundedJobs jobs;
  JobStarter starter{jobs, engine, pool, events};
  WatcherServices services{{}, [this](Notice notice) {
                             std::lock_guard lock(m_notices_lock);
                             m_notices.push_back(std::move(notice));
                           }};

 private:
  mutable std::mutex m_notices_lock;
  std::vector<Notice> m_notices;
};

// The watcher against a private Dovecot with the user "me" and a trash folder, the account on
// it and a second connection, `other`, that delivers and looks as another client would.
class WatcherDovecotTest : public WatcherTest {
 protected:
  void SetUp() override {
    WatcherTest::SetUp();
    testsupport::TestCa::shared();
    server.emplace(testsupport::DovecotOptions{testsupport::Hierarchy::Slash,
                                               {{"Sent", "\\Sent"}, {"Trash", "\\Trash"}}});
    server->add_user("me", "secret");
    server->add_folder("me", "Trash");
    account = testsupport::test_account(server->port());
    engine.rebuild({account}, {});
    other = std::move(imap_connect(account).value());
  }
  void TearDown() override {
    WatcherTest::TearDown();
    other.reset();
    server.reset();
  }

  // Room for a test to deliver several messages that one cycle then finds together.
  static constexpr std::chrono::milliseconds kAfterData{1500};

  // Starts the watcher and delivers until it has announced one message: from then on it idles
  // between cycles.
  void start_watching() {
    WatcherTimings t;
    t.retry = std::chrono::milliseconds(300);
    t.after_data = kAfterData;
    watcher = start_watcher(account, t);
    bool settled = false;
    for (int i = 0; i < 20 && !settled; ++i) {
      ASSERT_TRUE(other->append("INBOX", "",
                                testsupport::simple_message("amorce@example.org", "me@example.org",
                                                            "Amorce", "Texte", 1'700'000'000)));
      settled = eventually([&] { return !mail_changed().empty(); }, std::chrono::seconds(3));
    }
    ASSERT_TRUE(settled) << "no announce of the priming mail";
  }

  std::optional<testsupport::Dovecot> server;
  settings::Account account;
  std::unique_ptr<imap::Client> other;
  JobHandle watcher;
};

}  // namespace ovmail::mail
