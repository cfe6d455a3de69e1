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
#include "mail/engine.h"
#include "mail/job.h"
#include "mail/watcher.h"
#include "platform/latest_events.h"
#include "settings/store.h"
#include "support/bounded_jobs.h"
#include "support/temp_home.h"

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

// Polls `done` every 20 ms, at most 30 s.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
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

}  // namespace ovmail::mail
