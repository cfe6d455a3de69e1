#include "core/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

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

}  // namespace
}  // namespace ovmail
