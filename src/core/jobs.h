#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ovmail {

class Jobs;

// A job as its starter holds it: asks it to stop, and learns when it has ended. Copies share
// the job; an empty handle names none.
class JobHandle {
 public:
  JobHandle() = default;

  // Asks the job to stop and returns at once; the job's own stop callbacks shut its sockets
  // and wake its waits.
  void stop() const;
  bool stop_requested() const;
  // Whether the job's body has returned (a job refused at start counts as ended).
  bool ended() const;
  // Waits at most `limit` for the body to return; true once it has.
  bool wait(std::chrono::milliseconds limit) const;
  explicit operator bool() const { return m_job != nullptr; }

  struct State;

 private:
  friend class Jobs;
  explicit JobHandle(std::shared_ptr<State> job) : m_job(std::move(job)) {}
  std::shared_ptr<State> m_job;
};

// Owns every activity that outlives a command: each job runs on a thread of its own with a
// stop source chained to the program's exit (stop()). A finished job's thread is joined by the
// next job to finish, or by join(), so a long run holds no more threads than it has jobs.
// Exceptions that leave a job are logged.
class Jobs {
 public:
  // How long the programs wait, at exit, for the jobs and commands to end.
  static constexpr std::chrono::seconds kGrace{3};

  Jobs() = default;
  // stop(), then waits for every job without a limit: the programs join within their grace
  // period first.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Runs `body(stop)` on a thread of its own. After stop() the body never runs and the handle
  // is already ended. `name` goes to the log when the body throws.
  JobHandle start(std::string name, std::function<void(std::stop_token)> body);

  // Asks every job to stop and refuses new ones; returns at once.
  void stop();
  // Waits until every job has ended, at most until `deadline`, and joins the threads of those
  // that have: true when none is left running.
  bool join(std::chrono::steady_clock::time_point deadline);

  // Jobs whose body still runs.
  std::size_t running() const;
  // Threads held, running or not yet joined.
  std::size_t threads() const;

 private:
  struct Entry {
    std::shared_ptr<JobHandle::State> job;
    std::thread thread;
    bool ended = false;
  };
  void finish(std::list<Entry>::iterator entry);

  std::stop_source m_exit;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stopping = false;
  std::list<Entry> m_jobs;           // running, or ended and not yet handed to m_ended
  std::vector<std::thread> m_ended;  // threads whose job has ended, to be joined
};

}  // namespace ovmail
