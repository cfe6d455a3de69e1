#pragma once

// Limits for the waits of a test that cannot carry one of their own: a join, a future's value,
// a destructor that joins, a call that blocks on a peer. A wait past its limit ends the test
// program with a message naming the wait, long before ctest's limit would, instead of hanging
// until then (a blocked thread cannot be taken back, so nothing else of the program can run).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ovmail::testsupport {

// Ample for any wait of a test that works, also under the sanitizers on a machine loaded by
// other tests (a ThreadSanitizer build among them has seen the main loop take 20 s for a task);
// well inside ctest's 300 s. Only a hang meets it: no verdict rests on it.
inline constexpr std::chrono::seconds kWaitLimit{120};

// While it lives, `wait` has `limit` to end: past that the program ends, failed, with
// "[  FAILED  ] <test>: <wait>: no end within N s".
class WaitLimit {
 public:
  explicit WaitLimit(std::string wait, std::chrono::milliseconds limit = kWaitLimit)
      : m_state(std::make_shared<State>()) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string message = test ? std::string(test->test_suite_name()) + "." + test->name() : "";
    message += ": " + wait + ": no end within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
               " s";
    m_watch = std::thread([state = m_state, limit, message = std::move(message)] {
      std::unique_lock lock(state->lock);
      if (state->ended.wait_for(lock, limit, [&] { return state->over; })) return;
      std::fprintf(stderr, "[  FAILED  ] %s\n", message.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    });
  }
  ~WaitLimit() {
    {
      std::lock_guard lock(m_state->lock);
      m_state->over = true;
    }
    m_state->ended.notify_all();
    m_watch.join();
  }
  WaitLimit(const WaitLimit&) = delete;
  WaitLimit& operator=(const WaitLimit&) = delete;

 private:
  struct State {
    std::mutex lock;
    std::condition_variable ended;
    bool over = false;
  };
  std::shared_ptr<State> m_state;
  std::thread m_watch;
};

// `work()`, which must end within `limit`; answers what it answers.
template <class Work>
decltype(auto) within(std::string wait, Work&& work, std::chrono::milliseconds limit = kWaitLimit) {
  const WaitLimit bound(std::move(wait), limit);
  return std::forward<Work>(work)();
}

// The value of `future` (a std::future or std::shared_future), which must come within `limit`.
template <class Future>
decltype(auto) get_within(std::string wait, Future& future,
                          std::chrono::milliseconds limit = kWaitLimit) {
  return within(
      std::move(wait), [&]() -> decltype(auto) { return future.get(); }, limit);
}

// Joins every thread of `threads`, which must all end within `limit`.
inline void join_within(std::string wait, std::vector<std::thread>& threads,
                        std::chrono::milliseconds limit = kWaitLimit) {
  within(
      std::move(wait),
      [&] {
        for (auto& thread : threads) thread.join();
      },
      limit);
}

}  // namespace ovmail::testsupport
