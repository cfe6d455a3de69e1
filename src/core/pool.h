#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace ovmail {

// Runs tasks on worker threads, started as tasks arrive and then kept. Work that must wait its
// turn (an account's commands) waits in a SerialQueue, holding no worker: a dead account costs
// at most one worker however many commands queue behind it. A task that waits on a peer (a
// server over the network) says so with a PeerWait: while it waits it does not count against
// the pool's size, so that no number of silent servers keeps the other tasks waiting. An
// exception that escapes a task is logged.
class WorkerPool {
 public:
  // Workers that run tasks at once, peer waits left out: the parsing and file work of many
  // accounts; idle workers cost nothing.
  static constexpr std::size_t kDefaultThreads = 32;
  // Workers in all, those waiting on peers included: far below what a process can hold, far
  // above the accounts, sends and tests a person has going at once.
  static constexpr std::size_t kThreadLimit = 256;

  // While it lives, the calling worker waits on a peer and its place in the pool goes to
  // another worker when tasks are queued. Nests; does nothing on a thread of no pool.
  class PeerWait {
   public:
    PeerWait();
    ~PeerWait();
    PeerWait(const PeerWait&) = delete;
    PeerWait& operator=(const PeerWait&) = delete;

   private:
    WorkerPool* m_pool = nullptr;
  };

  explicit WorkerPool(std::size_t threads = kDefaultThreads);
  // join()
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; after stop() the task is dropped without running and the answer is false.
  bool submit(std::function<void()> task);

  // Drops every queued task and requests stop on stop_token(), whose callbacks interrupt the
  // running tasks (they shut their sockets); returns at once, join() waits for them. Tasks
  // submitted afterwards are dropped.
  void stop();
  // Stopped by stop(): long work takes it, checks it and registers a std::stop_callback on it.
  std::stop_token stop_token() const { return m_stop.get_token(); }
  // Runs what is still queued (nothing after stop()), then joins every worker; later tasks are
  // dropped. Whatever the tasks use must outlive this call.
  void join();

  std::size_t thread_count() const;

 private:
  void work();
  using Threads = std::list<std::thread>;
  // Whether queued tasks lack a worker and one may start; reserves its place when so (none
  // otherwise). Under m_mutex.
  std::optional<Threads::iterator> reserve_worker();
  // Starts the worker of a reserved place, outside m_mutex: a thread's start is slow.
  void start_worker(Threads::iterator place);

  const std::size_t m_max_threads;
  std::stop_source m_stop;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_started;  // m_starting or m_assigning went down
  std::deque<std::function<void()>> m_tasks;
  Threads m_threads;  // every worker, the places reserved for those being started included
  std::size_t m_idle = 0;
  std::size_t m_waiting = 0;  // workers inside a PeerWait
  // Workers reserved and not yet in their loop: each will take a queued task.
  std::size_t m_starting = 0;
  std::size_t m_assigning = 0;  // reserved places whose thread is not stored yet
  bool m_closing = false;
};

// Runs its tasks one after the other on a pool, in the order posted. A task waiting for its
// turn holds no thread. Held by a shared_ptr: the queue lives while a task of it is pending.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  // `pool` must outlive the tasks; one queue uses one pool.
  void post(WorkerPool& pool, std::function<void()> task);
  // Tasks posted and not finished, the running one included.
  std::size_t pending() const;

 private:
  void schedule(WorkerPool& pool);
  void run_one(WorkerPool& pool);

  mutable std::mutex m_mutex;
  std::deque<std::function<void()>> m_tasks;
  bool m_running = false;  // a turn is scheduled or running
  bool m_in_task = false;
};

}  // namespace ovmail
