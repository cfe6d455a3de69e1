#pragma once

// Where the commands of one account run: on its slot's serial queue, one after the other,
// while the other accounts' commands proceed. A command waiting for its turn holds no thread.
//
// A command for one account:   run_on_account(engine, pool, id, stop, work, done)
// A read of one account:       read_on_account(engine, pool, id, key, stop, work, done)
// A command for several:       call run_on_account once per account, each `done` counting down
//                              a shared counter; the last one answers. No thread waits.

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "core/error.h"
#include "core/pool.h"
#include "mail/engine.h"
#include "mail/slot.h"

namespace ovmail::mail {

// Inside a catch: rethrows what is being handled, or "Compte inconnu" when the account's
// removal, not `stop`, cut the work short: work for an account that is gone answers as such.
[[noreturn]] inline void rethrow_unless_removed(const AccountSlot& slot,
                                                const std::stop_token& stop) {
  if (slot.removed.stop_requested() && !stop.stop_requested()) throw Error("Compte inconnu");
  throw;
}

// Runs `work(slot, stop)` on the account's queue, holding the slot's lock, then hands its
// settled result to `done` on a worker after the account's turn: what a command does with its
// answer (settings saves, logs, events) never holds up the account's next command. Throws
// ovmail::Error("Compte inconnu") at once for an unknown account. Once `stop` is requested,
// work that has not started fails without touching the server; running work is interrupted
// through its session (with_session). The account's removal does the same, and the command
// then answers "Compte inconnu".
template <class T>
void run_on_account(Engine& engine, WorkerPool& pool, const std::string& account,
                    std::stop_token stop, std::function<T(AccountSlot&, std::stop_token)> work,
                    Done<T> done) {
  std::shared_ptr<AccountSlot> slot = engine.slot(account);
  slot->queue->post(pool, [slot, &engine, account, &pool, stop = std::move(stop),
                           work = std::move(work), done = std::move(done)] {
    std::vector<UnsyncedFile> unsynced;
    // The command's stop or the account's removal, whichever comes first.
    std::stop_source either;
    const auto request = [&either] { either.request_stop(); };
    const std::stop_callback on_stop(stop, request);
    const std::stop_callback on_removed(slot->removed.get_token(), request);
    auto result = settle([&]() -> T {
      try {
        throw_if_stopped(either.get_token());
        std::lock_guard lock(slot->lock);
        struct TakeUnsynced {
          AccountSlot& slot;
          std::vector<UnsyncedFile>& into;
          Engine& engine;
          const std::string& account;
          ~TakeUnsynced() {
            into = std::exchange(slot.unsynced, {});
            for (const auto& folder : std::exchange(slot.renewed_folders, {})) {
              engine.forget_raw_folder(account, folder);
            }
          }
        } take{*slot, unsynced, engine, account};
        return work(*slot, either.get_token());
      } catch (...) {
        rethrow_unless_removed(*slot, stop);
      }
    });
    // The answer first, then the disk: the next command need not wait for either. A stopped
    // pool runs nothing more, so both happen here then. One owner of the outcome, handed
    // on whole: an error is never shared between threads.
    auto after = std::make_shared<std::function<void()>>(
        [done, result = std::move(result),
         files = std::make_shared<std::vector<UnsyncedFile>>(std::move(unsynced))]() mutable {
          done(std::move(result));
          for (UnsyncedFile& file : *files) file.sync();
        });
    if (!pool.submit([after] { (*after)(); })) (*after)();
  });
}

// The outcome of one exchange for every command that shares it: each gets its own copy.
template <class T>
std::function<Settled<T>()> share_settled(const Settled<T>& result) {
  try {
    auto value = std::make_shared<const T>(result());
    return [value] { return Settled<T>([value]() -> T { return *value; }); };
  } catch (...) {
    return [error = std::current_exception()] {
      return Settled<T>([error]() -> T { std::rethrow_exception(error); });
    };
  }
}

// As run_on_account, for a read whose answer depends only on `key` (the folder list, one
// folder's messages): a read posted while an identical one still waits for its turn joins it,
// and both are answered by its one exchange. A read that has begun is joined by nobody: a
// command posted after it began wants what the server holds after it.
template <class T>
void read_on_account(Engine& engine, WorkerPool& pool, const std::string& account, std::string key,
                     std::stop_token stop, std::function<T(AccountSlot&, std::stop_token)> work,
                     Done<T> done) {
  struct Waiters {
    std::vector<Done<T>> dones;  // under the slot's reads_lock
  };
  std::shared_ptr<AccountSlot> slot = engine.slot(account);
  std::shared_ptr<Waiters> waiters;
  {
    std::lock_guard lock(slot->reads_lock);
    auto found = slot->waiting_reads.find(key);
    if (found != slot->waiting_reads.end()) {
      std::static_pointer_cast<Waiters>(found->second)->dones.push_back(std::move(done));
      return;
    }
    waiters = std::make_shared<Waiters>();
    waiters->dones.push_back(std::move(done));
    slot->waiting_reads.emplace(key, waiters);
  }
  // Nobody joins once the read begins, nor once it is answered without having begun.
  auto close = [key, waiters](AccountSlot& s) {
    std::lock_guard lock(s.reads_lock);
    auto found = s.waiting_reads.find(key);
    if (found != s.waiting_reads.end() && found->second == waiters) s.waiting_reads.erase(found);
  };
  run_on_account<T>(
      engine, pool, account, std::move(stop),
      [close, work = std::move(work)](AccountSlot& s, std::stop_token stop) {
        close(s);
        return work(s, stop);
      },
      [slot, close, waiters](Settled<T> result) {
        close(*slot);
        std::vector<Done<T>> dones;
        {
          std::lock_guard lock(slot->reads_lock);
          dones.swap(waiters->dones);
        }
        auto copy = share_settled(result);
        for (Done<T>& one : dones) one(copy());
      });
}

}  // namespace ovmail::mail
