/*
 * Rebuilds the engine's per-account slots from a new account list, all under accounts_lock. An
 * account whose connection signature is unchanged keeps its slot and watcher, and it receives the
 * new settings only if its slot is idle. A new or changed account gets a fresh slot and a new
 * watcher, and the old watcher's flag is raised. Slots of accounts no longer listed are erased
 * along with their watchers.
 */
#include "mail/slots.h"

#include <unordered_map>
#include <unordered_set>

#include "imap/client.h"
#include "mail/slot.h"

namespace ovmail::mail {

// Only these connection fields count, password included, so a change to any other field keeps the
// slot. The identifier is not in the signature; the signatures are compared per identifier.
std::string connection_signature(const settings::Account& a) {
  return a.email + "|" + a.username + "|" + a.password + "|" + a.imapHost + "|" +
         std::to_string(a.imapPort) + "|" + (a.imapSsl ? "true" : "false") + "|" + a.smtpHost +
         "|" + std::to_string(a.smtpPort) + "|" + a.smtpSecurity;
}

void rebuild_engine_accounts(app::Engine& engine, std::vector<settings::Account> accounts,
                             const StartWatcher& start_watcher) {
  std::unique_lock lock(engine.accounts_lock);
  std::unordered_map<std::string, std::string> old_signatures;
  for (const auto& account : engine.accounts) {
    old_signatures.emplace(account.id, connection_signature(account));
  }

  std::unordered_set<std::string> ids;
  for (const auto& account : accounts) {
    ids.insert(account.id);
    auto old = old_signatures.find(account.id);
    if (old != old_signatures.end() && old->second == connection_signature(account)) {
      if (auto slot = engine.slots.find(account.id); slot != engine.slots.end()) {
        // Only tries the lock, so the rebuild never waits behind a running command; a busy slot
        // keeps its old account copy until a later rebuild.
        std::unique_lock slot_lock(slot->second->lock, std::try_to_lock);
        if (slot_lock.owns_lock()) slot->second->account = account;
      }
      continue;
    }
    if (auto flag = engine.watchers.find(account.id); flag != engine.watchers.end()) {
      // Raising the flag asks the old watcher to stop; its entry is erased before a new one is
      // stored.
      flag->second->store(true);
      engine.watchers.erase(flag);
    }
    engine.slots[account.id] = std::make_shared<AccountSlot>(account);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The watcher starts only when a callback was given, but its stop flag is stored either way,
    // so a later rebuild can still raise it.
    if (start_watcher) start_watcher(account, stop);
    engine.watchers[account.id] = std::move(stop);
  }

  // Slots left in the map whose identifier is not in the new list belong to removed accounts.
  for (auto it = engine.slots.begin(); it != engine.slots.end();) {
    if (ids.contains(it->first)) {
      ++it;
      continue;
    }
    if (auto flag = engine.watchers.find(it->first); flag != engine.watchers.end()) {
      flag->second->store(true);
      engine.watchers.erase(flag);
    }
    it = engine.slots.erase(it);
  }
  engine.accounts = std::move(accounts);
}

}  // namespace ovmail::mail
