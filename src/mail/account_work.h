#pragma once

// The one way a command gets an account's mailbox to itself: the slot is looked up ("Compte
// inconnu") and held for the whole of the work, network waits included.

#include <mutex>
#include <string>
#include <utility>

#include "app/engine.h"
#include "mail/slot.h"

namespace ovmail::mail {

template <class Work>
decltype(auto) with_account(app::Engine& engine, const std::string& account, Work&& work) {
  auto slot = app::account_slot(engine, account);
  std::lock_guard lock(slot->lock);
  return std::forward<Work>(work)(*slot);
}

}  // namespace ovmail::mail
