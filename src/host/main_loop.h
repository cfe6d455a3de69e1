#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ovmail::host {

// A queue of tasks run one after the other by the thread that calls run(): the main thread of
// the hosts that have no toolkit loop of their own.
class MainLoop {
 public:
  void post(std::function<void()> task);
  // Runs tasks until quit(); answers the exit code given to quit().
  int run();
  void quit(int code = 0);
  bool on_loop_thread() const { return std::this_thread::get_id() == m_thread; }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  bool m_quit = false;
  int m_code = 0;
  std::thread::id m_thread;
};

}  // namespace ovmail::host
