#pragma once

// Commands as the dispatcher runs them, waited for: asynchronous work started with a `done`,
// and work on an account's queue.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "core/async.h"
#include "core/json.h"
#include "core/pool.h"
#include "mail/account_queue.h"
#include "mail/engine.h"

namespace ovmail::testsupport {

// Starts the work and waits for its outcome: its value, or the exception it ended with, also
// one thrown before the work was handed on. Fails when nothing answers within `limit`.
template <class T>
T outcome_of(const std::function<void(Done<T>)>& start,
             std::chrono::seconds limit = std::chrono::minutes(1)) {
  auto outcome = std::make_shared<std::promise<Settled<T>>>();
  auto future = outcome->get_future();
  start([outcome](Settled<T> settled) { outcome->set_value(std::move(settled)); });
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("no answer within " + std::to_string(limit.count()) + " s");
  }
  return future.get()();
}

// `work(slot, stop)` on the account's queue, as CommandContext::on_account runs a command.
inline Json on_account(mail::Engine& engine, WorkerPool& pool, const std::string& account,
                       std::function<Json(mail::AccountSlot&, std::stop_token)> work,
                       std::chrono::seconds limit = std::chrono::minutes(1)) {
  return outcome_of<Json>(
      [&](Done<Json> done) {
        mail::run_on_account<Json>(engine, pool, account, pool.stop_token(), std::move(work),
                                   std::move(done));
      },
      limit);
}

}  // namespace ovmail::testsupport
