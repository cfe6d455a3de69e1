#pragma once

// Where the commands of one account run: on its slot's serial queue, one after the other,
// while the other accounts' commands proceed. A command waiting for its turn holds no thread.
//
// A command for one account:   run_on_account(engine, pool, id, stop, work, done)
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
#include "core/pool.h"
#include "mail/engine.h"
#include "mail/slot.h"

namespace ovmail::mail {

// Runs `work(slot, stop)` on the account's queue, holding the slot's lock, and hands its
// settled result to `done` on the same worker. Throws ovmail::Error("Compte inconnu") at once
// for an unknown account. Once `stop` is requested, work that has not started fails without
// touching the server; running work is interrupted through its session (with_session).
template <class T>
void run_on_account(Engine& engine, WorkerPool& pool, const std::string& account,
                    std::stop_token stop, std::function<T(AccountSlot&, std::stop_token)> work,
                    Done<T> done) {
  std::shared_ptr<AccountSlot> slot = engine.slot(account);
  slot->queue->post(pool,
                    [slot, &engine, account, &pool, stop = std::move(stop), work = std::move(work),
                     done = std::move(done)] {
                      std::vector<UnsyncedFile> unsynced;
                      auto result = settle([&]() -> T {
                        throw_if_stopped(stop);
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
                        return work(*slot, stop);
                      });
                      done(std::move(result));
                      // Off the account's turn too: the next command need not wait for the
                      // disk either. A dropped task syncs its files as it goes.
                      if (!unsynced.empty()) {
                        auto files =
                            std::make_shared<std::vector<UnsyncedFile>>(std::move(unsynced));
                        if (!pool.submit([files] {
                              for (UnsyncedFile& file : *files) file.sync();
                            })) {
                          for (UnsyncedFile& file : *files) file.sync();
                        }
                      }
                    });
}

}  // namespace ovmail::mail
