#include "core/pool.h"
#include "support/wait_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <string_view>
#include <thread>

namespace ovmail {
namespace {

TEST(WorkerPool, BlockedTasksDoNotStarveOthers) {
  WorkerPool pool;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Many tasks wait on something that never comes while we watch.
  for (int i = 0; i < 20; ++i) pool.submit([gate] { gate.wait(); });
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
}

TEST(WorkerPool, RunsEveryTaskAndSurvivesThrowingOnes) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(4);
    for (int i = 0; i < 200; ++i) {
      pool.submit([&, i] {
        if (i % 10 == 0) throw std::runtime_error("boom");
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 180);
}

// Tasks waiting on peers hand their places over: with every worker of a small pool waiting, a
// new task still runs, and the pool never grows past its limit however many wait.
TEST(WorkerPool, TasksWaitingOnPeersLeaveRoomForOthers) {
  struct Case {
    const char* what;
    bool peer_wait;
    std::size_t waiting;
    bool runs;  // the next task runs while they wait
  };
  const Case cases[] = {
      {"plain waits fill the pool", false, 4, false},
      {"peer waits do not", true, 4, true},
      {"nested peer waits count once", true, 4, true},
      {"peer waits stop at the thread limit", true, WorkerPool::kThreadLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerPool pool(4);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<std::size_t> started{0};
    const bool nested = std::string_view(c.what).starts_with("nested");
    for (std::size_t i = 0; i < c.waiting; ++i) {
      pool.submit([&, gate, peer = c.peer_wait, nested] {
        std::optional<WorkerPool::PeerWait> outer, inner;
        if (peer) outer.emplace();
        if (nested) inner.emplace();
        ++started;
        gate.wait();
      });
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started < c.waiting && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(started.load(), c.waiting);
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    // A hang limit only: a task that can run runs in microseconds.
    const auto waited = ran.get_future().wait_for(std::chrono::seconds(c.runs ? 10 : 1));
    EXPECT_EQ(waited == std::future_status::ready, c.runs);
    EXPECT_LE(pool.thread_count(), WorkerPool::kThreadLimit);
    release.set_value();
    testsupport::within("the pool's end", [&] { pool.join(); });
  }
}

}  // namespace
}  // namespace ovmail
