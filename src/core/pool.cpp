#include "core/pool.h"

#include <cstdio>
#include <exception>

namespace ovmail {

void run_task(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ovmail: task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ovmail: task failed\n");
  }
}

WorkerPool::WorkerPool(std::size_t max_threads) : m_max_threads(max_threads ? max_threads : 1) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    m_cancelled = true;
    dropped.swap(m_tasks);
  }
  // Outside the lock: a dropped task's captures may submit or answer as they go.
  dropped.clear();
}

void WorkerPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    threads.swap(m_threads);
  }
  m_wake.notify_all();
  for (auto& thread : threads) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    if (m_cancelled) return;
    m_tasks.push_back(std::move(task));
    if (m_idle < m_tasks.size() && m_threads.size() < m_max_threads) {
      m_threads.emplace_back([this] { work(); });
      return;
    }
  }
  m_wake.notify_one();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(m_mutex);
  return m_threads.size();
}

void WorkerPool::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    m_wake.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
    --m_idle;
    if (m_tasks.empty()) return;  // stopping, nothing left
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    lock.unlock();
    run_task(task);
    lock.lock();
  }
}

}  // namespace ovmail
