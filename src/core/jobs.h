#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async.h"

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

// What a job is known by besides its name: a key that stops it alone (an AI request's
// identifier), and the groups that stop it with others (every backup and restore; the requests
// of one window). Empty names none.
struct JobKeys {
  std::string key;
  std::vector<std::string> groups;
};

// Owns every activity that outlives a command: each job runs on a thread of its own with a
// stop source chained to the program's exit (stop()), and is stopped alone or with its group
// by the names its starter gave it. A finished job's thread is joined by the next job to
// finish, or by join(), so a long run holds no more threads than it has jobs. Exceptions that
// leave a job are logged.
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
  JobHandle start(std::string name, JobKeys keys, std::function<void(std::stop_token)> body);

  // Asks the jobs running under this key, or in this group, to stop; jobs started later are
  // not touched. Returns at once.
  void stop_key(std::string_view key);
  void stop_group(std::string_view group);

  // Asks every job to stop and refuses new ones; returns at once.
  void stop();
  // Requested once stop() was called: a job stopped by it can tell the program's end from
  // its own cancel, since this is requested before any job's stop.
  std::stop_token exit_token() const { return m_exit.get_token(); }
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
  template <class Match>
  void stop_matching(Match match);

  std::stop_source m_exit;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stopping = false;
  std::list<Entry> m_jobs;           // running, or ended and not yet handed to m_ended
  std::vector<std::thread> m_ended;  // threads whose job has ended, to be joined
};

// Runs `work(stop)` as a job of `jobs` (Jobs, or what starts jobs as Jobs::start does) and hands
// its outcome to `done`, exactly once, on the job's thread; a job refused because the program
// stops answers Stopped at once, without running. The job may have ended before start()
// returns: only one that never ran is answered here.
template <class T, class Owner = Jobs>
JobHandle answer_from_job(Owner& jobs, std::string name, JobKeys keys,
                          std::function<T(std::stop_token)> work, Done<T> done) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  JobHandle job = jobs.start(std::move(name), std::move(keys),
                             [ran, work = std::move(work), done](std::stop_token stop) {
                               ran->store(true);
                               done(settle([&] { return work(std::move(stop)); }));
                             });
  // Ended without having run: refused, the program stopping.
  if (job.ended() && !ran->load()) done(settle([]() -> T { throw Stopped(); }));
  return job;
}

// Waits `duration`, or less when `stop` is requested: false when it was.
bool wait_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration);
// Waits until `stop` is requested.
void wait_until_stopped(const std::stop_token& stop);

}  // namespace ovmail
