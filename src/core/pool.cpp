#include "core/pool.h"

#include <system_error>

#include "core/guard.h"
#include "core/log.h"

namespace ovmail {
namespace {

// The pool whose worker this thread is, and how deep its peer waits nest.
thread_local WorkerPool* t_pool = nullptr;
thread_local int t_wait_depth = 0;

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : m_max_threads(threads ? threads : 1) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::join() {
  Threads threads;
  {
    std::unique_lock lock(m_mutex);
    m_closing = true;
    // A worker being started is joined with the others.
    m_started.wait(lock, [this] { return m_starting == 0 && m_assigning == 0; });
    threads.swap(m_threads);
  }
  m_wake.notify_all();
  for (auto& thread : threads) thread.join();
}

std::optional<WorkerPool::Threads::iterator> WorkerPool::reserve_worker() {
  // While joining, the workers still running drain what their tasks add.
  const std::size_t threads = m_threads.size();
  if (m_closing || m_idle + m_starting >= m_tasks.size() || threads >= kThreadLimit ||
      threads - m_waiting >= m_max_threads) {
    return std::nullopt;
  }
  ++m_starting;
  ++m_assigning;
  return m_threads.emplace(m_threads.end());
}

void WorkerPool::start_worker(Threads::iterator place) {
  std::thread thread;
  try {
    thread = std::thread([this] { work(); });
  } catch (const std::system_error& e) {
    // The queued tasks wait for the workers there are.
    log_error(std::string("worker not started: ") + e.what());
  }
  {
    std::lock_guard lock(m_mutex);
    if (thread.joinable()) {
      *place = std::move(thread);
    } else {
      m_threads.erase(place);
      --m_starting;
    }
    --m_assigning;
    // Under the lock: once it is let go, a join may end and the pool go.
    m_started.notify_all();
  }
}

bool WorkerPool::submit(std::function<void()> task) {
  std::optional<Threads::iterator> place;
  {
    std::lock_guard lock(m_mutex);
    if (m_stop.stop_requested()) return false;
    m_tasks.push_back(std::move(task));
    place = reserve_worker();
    m_wake.notify_one();
  }
  if (place) start_worker(*place);
  return true;
}

WorkerPool::PeerWait::PeerWait() {
  if (!t_pool || t_wait_depth++ > 0) return;
  m_pool = t_pool;
  std::optional<Threads::iterator> place;
  {
    std::lock_guard lock(m_pool->m_mutex);
    ++m_pool->m_waiting;
    place = m_pool->reserve_worker();
  }
  if (place) m_pool->start_worker(*place);
}

WorkerPool::PeerWait::~PeerWait() {
  if (t_pool) --t_wait_depth;
  if (!m_pool) return;
  std::lock_guard lock(m_pool->m_mutex);
  --m_pool->m_waiting;
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    dropped.swap(m_tasks);
    m_stop.request_stop();
  }
  m_wake.notify_all();
  dropped.clear();  // outside the lock: a task's captures may submit or reply as they go
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(m_mutex);
  return m_threads.size();
}

void WorkerPool::work() {
  t_pool = this;
  std::unique_lock lock(m_mutex);
  // In the loop from here on: counted idle or busy, no longer as starting.
  --m_starting;
  m_started.notify_all();
  for (;;) {
    ++m_idle;
    m_wake.wait(lock, [this] { return m_closing || !m_tasks.empty(); });
    --m_idle;
    if (m_tasks.empty()) return;  // closing, nothing left
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    lock.unlock();
    guarded("task", task);
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

void SerialQueue::post(WorkerPool& pool, std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    if (m_running) return;
    m_running = true;
  }
  schedule(pool);
}

std::size_t SerialQueue::pending() const {
  std::lock_guard lock(m_mutex);
  return m_tasks.size() + (m_in_task ? 1 : 0);
}

void SerialQueue::schedule(WorkerPool& pool) {
  if (pool.submit([self = shared_from_this(), &pool] { self->run_one(pool); })) return;
  // A stopped pool runs nothing more: the waiting tasks go now, so that what they hold (their
  // replies, the account's slot that holds this queue) is freed instead of kept in a cycle.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_mutex);
    dropped.swap(m_tasks);
    m_running = false;
  }
}

// One task per turn on the pool, so that the queues of several accounts take turns fairly.
void SerialQueue::run_one(WorkerPool& pool) {
  std::function<void()> task;
  {
    std::lock_guard lock(m_mutex);
    task = std::move(m_tasks.front());
    m_tasks.pop_front();
    m_in_task = true;
  }
  guarded("queued task", task);
  task = nullptr;
  {
    std::lock_guard lock(m_mutex);
    m_in_task = false;
    if (m_tasks.empty()) {
      m_running = false;
      return;
    }
  }
  schedule(pool);
}

}  // namespace ovmail
