/*
 * Reads the Engine's account state under its shared lock: one function returns a copy of the
 * accounts, the other looks up an account's slot.
 */
#include "app/engine.h"

#include "core/error.h"

namespace ovmail::app {

std::vector<settings::Account> engine_accounts(Engine& engine) {
  std::shared_lock lock(engine.accounts_lock);
  return engine.accounts;
}

std::shared_ptr<mail::AccountSlot> account_slot(Engine& engine, const std::string& id) {
  std::shared_ptr<mail::AccountSlot> slot;
  {
    std::shared_lock lock(engine.accounts_lock);
    if (auto it = engine.slots.find(id); it != engine.slots.end()) slot = it->second;
  }
  // The lock is released before the throw. The returned shared_ptr keeps the slot alive even if a
  // later rebuild drops it from the map.
  if (!slot) throw Error("Compte inconnu");
  return slot;
}

}  // namespace ovmail::app
