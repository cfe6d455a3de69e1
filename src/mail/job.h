#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "core/async.h"
#include "core/jobs.h"
#include "core/pool.h"
#include "mail/account_queue.h"
#include "mail/engine.h"
#include "platform/latest_events.h"

namespace ovmail::mail {

// What a long-lived job is handed (a watcher, the reminder loop, a backup or restore, an AI
// request, an update download): its stop token, the accounts' queues, and the events, where
// progress goes through latest() and everything else through emit().
struct Job {
  std::stop_token stop;
  Engine& engine;
  WorkerPool& pool;
  platform::LatestEvents& events;

  // Runs `work(slot, stop)` in the account's turn, as a command does, and waits for its value
  // or its exception. Throws ovmail::Error("Compte inconnu") for an unknown account, and
  // Stopped once the job is asked to stop (the work itself is then interrupted or never runs).
  template <class T>
  T on_account(const std::string& account,
               std::function<T(AccountSlot&, std::stop_token)> work) const {
    struct Outcome {
      std::mutex lock;
      std::condition_variable_any settled_cv;
      std::optional<Settled<T>> settled;
    };
    auto outcome = std::make_shared<Outcome>();
    run_on_account<T>(engine, pool, account, stop, std::move(work), [outcome](Settled<T> settled) {
      {
        std::lock_guard lock(outcome->lock);
        outcome->settled = std::move(settled);
      }
      outcome->settled_cv.notify_all();
    });
    std::unique_lock lock(outcome->lock);
    if (!outcome->settled_cv.wait(lock, stop, [&] { return outcome->settled.has_value(); })) {
      throw Stopped();
    }
    return (*outcome->settled)();
  }
};

// Starts jobs with what they are handed. Cheap to copy; what it refers to outlives the jobs.
class JobStarter {
 public:
  JobStarter(Jobs& jobs, Engine& engine, WorkerPool& pool, platform::LatestEvents& events)
      : m_jobs(jobs), m_engine(engine), m_pool(pool), m_events(events) {}

  JobHandle start(std::string name, std::function<void(const Job&)> body) const {
    return m_jobs.start(std::move(name), [engine = &m_engine, pool = &m_pool, events = &m_events,
                                          body = std::move(body)](std::stop_token stop) {
      body(Job{std::move(stop), *engine, *pool, *events});
    });
  }

 private:
  Jobs& m_jobs;
  Engine& m_engine;
  WorkerPool& m_pool;
  platform::LatestEvents& m_events;
};

}  // namespace ovmail::mail
