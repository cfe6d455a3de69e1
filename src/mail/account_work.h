#pragma once

// The one way a command gets an account's mailbox to itself: the slot is looked up ("Compte
// inconnu") and held for the whole of the work, network waits included.

#include <mutex>
#include <string>
#include <utility>

#include "mail/engine.h"
#include "mail/slot.h"

namespace ovmail::mail {

template <class Work>
decltype(auto) with_account(Engine& engine, const std::string& account, Work&& work) {
  auto slot = engine.slot(account);
  std::lock_guard lock(slot->lock);
  return std::forward<Work>(work)(*slot);
}

}  // namespace ovmail::mail
