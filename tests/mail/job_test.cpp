#include "mail/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "support/bounded_jobs.h"
#include "support/wait_limit.h"

namespace ovmail::mail {
namespace {

using namespace std::chrono_literals;

struct NoPages : platform::EventSink {
  void emit(std::string_view, std::string) override {}
  void emit_to(std::string_view, std::string_view, std::string) override {}
};

settings::Account account(std::string id) {
  settings::Account a;
  a.id = id;
  a.email = id + "@example.org";
  a.username = a.email;
  a.imapHost = "127.0.0.1";
  a.imapPort = 1;
  return a;
}

class JobOnAccount : public ::testing::Test {
 protected:
  JobOnAccount() { engine.rebuild({account("a"), account("b")}, {}); }

  NoPages pages;
  platform::LatestEvents events{pages};
  Engine engine;
  WorkerPool pool{4};
  testsupport::BoundedJobs jobs;
  JobStarter starter{jobs, engine, pool, events};
};

// A job's work on an account takes the account's turn like a command, and the job gets its
// value or its error back.
TEST_F(JobOnAccount, GetsTheWorksValueOrError) {
  struct Case {
    const char* name;
    std::string account;
    std::function<int(AccountSlot&, std::stop_token)> work;
    std::string outcome;
  } cases[] = {
      {"value", "a", [](AccountSlot& slot, std::stop_token) { return int(slot.account.id.size()); },
       "1"},
      {"error", "a", [](AccountSlot&, std::stop_token) -> int { throw Error("Refusé"); }, "Refusé"},
      {"unknown account", "z", [](AccountSlot&, std::stop_token) { return 0; }, "Compte inconnu"},
  };
  for (const auto& c : cases) {
    std::promise<std::string> outcome;
    JobHandle running = starter.start("on account", [&](const JobContext& job) {
      try {
        outcome.set_value(std::to_string(job.on_account<int>(c.account, c.work)));
      } catch (const Error& e) {
        outcome.set_value(e.what());
      }
    });
    auto answered = outcome.get_future();
    ASSERT_EQ(answered.wait_for(testsupport::kWaitLimit), std::future_status::ready) << c.name;
    EXPECT_EQ(answered.get(), c.outcome) << c.name;
    ASSERT_TRUE(running.wait(testsupport::kWaitLimit)) << c.name;
  }
}

// A job waiting for a busy account's turn ends as soon as it is stopped, its work never runs,
// and the other account's work goes on meanwhile.
TEST_F(JobOnAccount, AStopCancelsWorkThatHasNotBegun) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> busy;
  run_on_account<int>(
      engine, pool, "a", {},
      [&](AccountSlot&, std::stop_token) {
        busy.set_value();
        released.wait();
        return 0;
      },
      [](Settled<int>) {});
  busy.get_future().wait();

  std::promise<std::string> outcome;
  std::atomic<bool> ran{false};
  JobHandle waiting = starter.start("waiting", [&](const JobContext& job) {
    try {
      job.on_account<int>("a", [&ran](AccountSlot&, std::stop_token) {
        ran = true;
        return 1;
      });
      outcome.set_value("ran");
    } catch (const Stopped&) {
      outcome.set_value("stopped");
    }
  });
  std::promise<int> other;
  JobHandle other_job = starter.start("other", [&](const JobContext& job) {
    other.set_value(job.on_account<int>("b", [](AccountSlot&, std::stop_token) { return 2; }));
  });
  auto other_value = other.get_future();
  ASSERT_EQ(other_value.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(other_value.get(), 2);

  waiting.stop();
  EXPECT_TRUE(waiting.wait(testsupport::kWaitLimit));
  EXPECT_EQ(outcome.get_future().get(), "stopped");
  EXPECT_TRUE(other_job.wait(testsupport::kWaitLimit));
  release.set_value();
  // A later command's turn proves the queue went past the cancelled work.
  std::promise<void> later;
  run_on_account<int>(
      engine, pool, "a", {}, [](AccountSlot&, std::stop_token) { return 0; },
      [&](Settled<int>) { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(testsupport::kWaitLimit), std::future_status::ready);
  EXPECT_FALSE(ran);
  pool.join();
}

// A stop while the work runs interrupts it through its token and waits for it: the job's
// stack, which the work reads, is still there when the work ends.
TEST_F(JobOnAccount, AStopWaitsForWorkThatRuns) {
  std::promise<void> running;
  std::atomic<bool> work_ended{false};
  std::atomic<bool> ended_before_job{false};
  JobHandle job_handle = starter.start("running", [&](const JobContext& job) {
    const std::string on_stack = "lu par le travail";
    try {
      job.on_account<int>("a", [&](AccountSlot&, std::stop_token stop) {
        running.set_value();
        std::mutex lock;
        std::condition_variable_any woken;
        std::unique_lock held(lock);
        woken.wait(held, stop, [] { return false; });
        // What a session's shutdown leaves a moment later: the work still reads the job's stack.
        std::this_thread::sleep_for(50ms);
        const int size = static_cast<int>(on_stack.size());
        work_ended = true;
        return size;
      });
    } catch (const Stopped&) {
    }
    ended_before_job = work_ended.load();
  });
  ASSERT_EQ(running.get_future().wait_for(testsupport::kWaitLimit), std::future_status::ready);
  job_handle.stop();
  EXPECT_TRUE(job_handle.wait(testsupport::kWaitLimit));
  EXPECT_TRUE(ended_before_job);
  pool.join();
}

}  // namespace
}  // namespace ovmail::mail
