#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ovmail {

// Runs one queued task; an exception that escapes it is written to standard error instead of
// ending the process (a task answers its own errors).
void run_task(const std::function<void()>& task);

// Runs tasks on worker threads. Tasks may block (network, an account's slot lock), so the
// pool starts a new thread whenever no worker is idle, up to `max_threads`: a task waiting on
// one slow account never keeps another account's command from starting.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 256);
  ~WorkerPool();  // join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);
  // Drops the tasks not started yet, and those submitted later. Returns at once.
  void stop();
  // Runs what is still queued (nothing after stop()), then joins every worker. Whatever the
  // tasks use must outlive this call.
  void join();
  std::size_t thread_count() const;

 private:
  void work();

  const std::size_t m_max_threads;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  std::vector<std::thread> m_threads;
  std::size_t m_idle = 0;
  bool m_stopping = false;
  bool m_cancelled = false;
};

}  // namespace ovmail
