#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.h"
#include "core/jobs.h"
#include "core/pool.h"
#include "mail/account_queue.h"
#include "mail/engine.h"
#include "platform/latest_events.h"

namespace ovmail::mail {

// What a long-lived job is handed (a watcher, a backup or restore, an AI request, a sort of
// every account): its stop token, the accounts' queues, and the one event sink it reports
// through, where progress goes through latest() and everything else through emit().
struct JobContext {
  std::stop_token stop;
  Engine& engine;
  WorkerPool& pool;
  platform::LatestEvents& events;
  // The program's end, requested before `stop` when that is what stops the job.
  std::stop_token exiting;

  // Runs `work(slot, stop)` in the account's turn, as a command does, and waits for its value
  // or its exception. Throws ovmail::Error("Compte inconnu") for an unknown account, and for
  // work that the account's removal cut short. A stop of
  // the job cancels work that has not begun (Stopped at once) and waits for work that runs,
  // which the same token interrupts through its session: the job's stack, which the work may
  // read, outlives it either way.
  template <class T>
  T on_account(const std::string& account,
               std::function<T(AccountSlot&, std::stop_token)> work) const {
    enum class Step { Waiting, Running, Abandoned };
    struct Outcome {
      std::mutex lock;
      std::condition_variable_any changed;
      Step step = Step::Waiting;
      std::optional<Settled<T>> settled;
      void settle_with(Settled<T> outcome) {
        {
          std::lock_guard held(lock);
          if (!settled) settled = std::move(outcome);
        }
        changed.notify_all();
      }
    };
    auto outcome = std::make_shared<Outcome>();
    run_on_account<bool>(
        engine, pool, account, stop,
        [outcome, work = std::move(work), job_stop = stop](AccountSlot& slot,
                                                           std::stop_token stop) {
          {
            std::lock_guard held(outcome->lock);
            if (outcome->step == Step::Abandoned) throw Stopped();
            outcome->step = Step::Running;
          }
          // Settled here, inside the account's turn: a pool stopped meanwhile may never run
          // what follows the turn.
          outcome->settle_with(settle([&] {
            try {
              return work(slot, stop);
            } catch (...) {
              rethrow_unless_removed(slot, job_stop);
            }
          }));
          return true;
        },
        [outcome](Settled<bool> ran) {
          // Only a failure before the work began (a stop, the account gone) is news here.
          try {
            ran();
          } catch (...) {
            outcome->settle_with(
                [error = std::current_exception()]() -> T { std::rethrow_exception(error); });
          }
        });
    std::unique_lock held(outcome->lock);
    if (!outcome->changed.wait(held, stop, [&] { return outcome->settled.has_value(); })) {
      if (outcome->step == Step::Waiting) {
        outcome->step = Step::Abandoned;
        throw Stopped();
      }
      outcome->changed.wait(held, [&] { return outcome->settled.has_value(); });
    }
    return (*outcome->settled)();
  }
};

// The jobs' group of work done for one account (its AI requests): stopped when the account is
// removed.
inline std::string account_group(std::string_view account) {
  return "account " + std::string(account);
}

// Starts jobs with what they are handed, under the names that stop them (Jobs). Cheap to copy;
// what it refers to outlives the jobs.
class JobStarter {
 public:
  JobStarter(Jobs& jobs, Engine& engine, WorkerPool& pool, platform::LatestEvents& events)
      : m_jobs(jobs), m_engine(engine), m_pool(pool), m_events(events) {}

  JobHandle start(std::string name, std::function<void(const JobContext&)> body,
                  JobKeys keys = {}) const {
    return m_jobs.start(
        std::move(name), std::move(keys),
        [engine = &m_engine, pool = &m_pool, events = &m_events, exiting = m_jobs.exit_token(),
         body = std::move(body)](std::stop_token stop) {
          body(JobContext{std::move(stop), *engine, *pool, *events, exiting});
        });
  }

  // Runs `work(context)` as a job and hands its outcome to `done` (ovmail::answer_from_job),
  // after everything the job reported: its events reach the pages before its answer.
  template <class T>
  JobHandle answer_from_job(std::string name, JobKeys keys,
                            std::function<T(const JobContext&)> work, Done<T> done) const {
    return ovmail::answer_from_job<T>(
        m_jobs, std::move(name), std::move(keys),
        [engine = &m_engine, pool = &m_pool, events = &m_events, exiting = m_jobs.exit_token(),
         work = std::move(work)](std::stop_token stop) -> T {
          auto outcome = settle([&] {
            return work(JobContext{std::move(stop), *engine, *pool, *events, exiting});
          });
          events->flush();
          return outcome();
        },
        std::move(done));
  }

  void stop_key(std::string_view key) const { m_jobs.stop_key(key); }
  void stop_group(std::string_view group) const { m_jobs.stop_group(group); }

 private:
  Jobs& m_jobs;
  Engine& m_engine;
  WorkerPool& m_pool;
  platform::LatestEvents& m_events;
};

}  // namespace ovmail::mail
