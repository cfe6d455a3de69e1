#include "core/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded_jobs.h"
#include "support/wait_limit.h"

namespace ovmail {
namespace {

using namespace std::chrono_literals;

// Every wait of these tests ends after this, so a fault fails instead of hanging; a job that works
// ends long before, however loaded the machine.
constexpr auto kLimit = testsupport::kWaitLimit;

using testsupport::BoundedJobs;

TEST(Jobs, StoppingOneEndsOnlyItsThread) {
  BoundedJobs jobs;
  std::atomic<long> steps{0};
  // A busy job that looks at its token between steps, as a stream reader does between pieces.
  JobHandle busy = jobs.start("busy", [&](std::stop_token stop) {
    while (!stop.stop_requested()) steps++;
  });
  JobHandle waiting = jobs.start("waiting", wait_until_stopped);
  testsupport::within(
      "the busy job's first steps",
      [&] {
        while (steps.load() < 1000) std::this_thread::yield();
      },
      kLimit);

  busy.stop();
  // Stopped mid-way, it ends.
  EXPECT_TRUE(busy.wait(kLimit));
  EXPECT_TRUE(busy.ended());
  EXPECT_FALSE(waiting.stop_requested());
  EXPECT_FALSE(waiting.ended());
  EXPECT_EQ(jobs.running(), 1u);

  waiting.stop();
  EXPECT_TRUE(waiting.wait(kLimit));
  EXPECT_EQ(jobs.running(), 0u);
}

// A key stops its job alone; a group stops the jobs of the group that run, none started later.
TEST(Jobs, KeysAndGroupsStopWhatRunsUnderThem) {
  BoundedJobs jobs;
  JobHandle request = jobs.start("request", {"ai r1", {"window compose"}}, wait_until_stopped);
  JobHandle other = jobs.start("other", {"ai r2", {"window compose"}}, wait_until_stopped);
  JobHandle backup = jobs.start("backup", {"", {"backup"}}, wait_until_stopped);
  JobHandle restore = jobs.start("restore", {"", {"backup"}}, wait_until_stopped);

  jobs.stop_key("ai r1");
  EXPECT_TRUE(request.wait(kLimit));
  EXPECT_FALSE(other.stop_requested());

  jobs.stop_group("backup");
  EXPECT_TRUE(backup.wait(kLimit));
  EXPECT_TRUE(restore.wait(kLimit));
  JobHandle later = jobs.start("backup", {"", {"backup"}}, wait_until_stopped);
  EXPECT_FALSE(later.stop_requested());

  jobs.stop_group("window compose");
  EXPECT_TRUE(other.wait(kLimit));
  EXPECT_FALSE(later.ended());
  later.stop();
  EXPECT_TRUE(later.wait(kLimit));
}

// Starts jobs as Jobs does and returns once the job has ended: its starter looks at the handle
// after the job's end, the order that a quick job and a slow starter take now and then.
struct EndedBeforeItsStarterLooks {
  Jobs& jobs;
  JobHandle start(std::string name, JobKeys keys, std::function<void(std::stop_token)> body) {
    JobHandle job = jobs.start(std::move(name), std::move(keys), std::move(body));
    EXPECT_TRUE(job.wait(kLimit));
    return job;
  }
};

// A job's outcome goes to `done` exactly once, whether the job ended before or after its starter
// looked at it; a job refused because the program stops answers at once, without running.
TEST(Jobs, AnswerFromJobAnswersOnce) {
  struct Case {
    const char* name;
    bool ended_first;
    bool refused;
    std::vector<std::string> answers;
  } cases[] = {
      {"ended after its starter looked", false, false, {"7"}},
      {"ended before its starter looked", true, false, {"7"}},
      {"refused", false, true, {"stopped"}},
  };
  for (const auto& c : cases) {
    BoundedJobs jobs;
    if (c.refused) jobs.stop();
    std::mutex lock;
    std::vector<std::string> answers;
    bool ran = false;
    std::function<int(std::stop_token)> work = [&ran](std::stop_token) {
      ran = true;
      return 7;
    };
    Done<int> done = [&](Settled<int> outcome) {
      std::string text;
      try {
        text = std::to_string(outcome());
      } catch (const Stopped&) {
        text = "stopped";
      }
      std::lock_guard held(lock);
      answers.push_back(text);
    };
    EndedBeforeItsStarterLooks slow_starter{jobs};
    JobHandle job = c.ended_first ? answer_from_job<int>(slow_starter, "answer", {}, work, done)
                                  : answer_from_job<int>(jobs, "answer", {}, work, done);
    EXPECT_TRUE(job.wait(kLimit)) << c.name;
    std::lock_guard held(lock);
    EXPECT_EQ(answers, c.answers) << c.name;
    EXPECT_EQ(ran, !c.refused) << c.name;
  }
}

TEST(Jobs, StopReachesEveryJobAndRefusesNewOnes) {
  BoundedJobs jobs;
  std::vector<JobHandle> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(jobs.start("waiting", wait_until_stopped));
  EXPECT_EQ(jobs.running(), 5u);

  jobs.stop();
  EXPECT_TRUE(jobs.join(std::chrono::steady_clock::now() + kLimit));
  EXPECT_EQ(jobs.running(), 0u);
  EXPECT_EQ(jobs.threads(), 0u);
  for (const auto& handle : handles) EXPECT_TRUE(handle.ended());

  bool ran = false;
  JobHandle late = jobs.start("late", [&](std::stop_token) { ran = true; });
  EXPECT_TRUE(late.ended());
  EXPECT_TRUE(late.stop_requested());
  EXPECT_FALSE(ran);
}

TEST(Jobs, FinishedThreadsAreJoinedAsTheRunGoesOn) {
  BoundedJobs jobs;
  for (int i = 0; i < 200; ++i) {
    JobHandle job = jobs.start("short", [](std::stop_token) {});
    ASSERT_TRUE(job.wait(kLimit));
  }
  // The thread of an ended job is joined by the next one to end: once the last one has ended,
  // only its own thread is held, not 200.
  std::size_t held = jobs.threads();
  for (const auto until = std::chrono::steady_clock::now() + kLimit;
       held > 1 && std::chrono::steady_clock::now() < until; held = jobs.threads()) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(held, 1u);
  EXPECT_TRUE(jobs.join(std::chrono::steady_clock::now() + kLimit));
  EXPECT_EQ(jobs.threads(), 0u);
}

TEST(Jobs, JoinGivesUpAtItsDeadlineOnAJobDeafToTheStop) {
  BoundedJobs jobs;
  std::promise<void> release;
  auto released = release.get_future().share();
  JobHandle deaf = jobs.start("deaf", [released](std::stop_token) { released.wait(); });
  jobs.stop();
  EXPECT_TRUE(deaf.stop_requested());
  EXPECT_FALSE(jobs.join(std::chrono::steady_clock::now() + 100ms));
  EXPECT_EQ(jobs.running(), 1u);
  release.set_value();
  EXPECT_TRUE(jobs.join(std::chrono::steady_clock::now() + kLimit));
}

TEST(Jobs, AThrowingJobEndsAndLeavesTheOthersRunning) {
  BoundedJobs jobs;
  JobHandle waiting = jobs.start("waiting", wait_until_stopped);
  JobHandle throwing =
      jobs.start("throwing", [](std::stop_token) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(throwing.wait(kLimit));
  EXPECT_FALSE(waiting.ended());
  EXPECT_EQ(jobs.running(), 1u);
}

TEST(Jobs, StartsFromManyThreadsWhileJobsEndAndTheProgramStops) {
  BoundedJobs jobs;
  std::atomic<int> ran{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0 && i == 40) jobs.stop();
        jobs.start("mixed", [&, i](std::stop_token stop) {
          ran++;
          if (i % 2) wait_until_stopped(stop);
        });
      }
    });
  }
  testsupport::join_within("the threads that start jobs", starters, kLimit);
  EXPECT_TRUE(jobs.join(std::chrono::steady_clock::now() + kLimit));
  EXPECT_EQ(jobs.running(), 0u);
  EXPECT_EQ(jobs.threads(), 0u);
  EXPECT_GE(ran.load(), 40);
}

TEST(Jobs, DestroyingTheOwnerStopsAndJoinsItsJobs) {
  JobHandle waiting;
  {
    BoundedJobs jobs;
    waiting = jobs.start("waiting", wait_until_stopped);
  }
  EXPECT_TRUE(waiting.stop_requested());
  EXPECT_TRUE(waiting.ended());
}

}  // namespace
}  // namespace ovmail
