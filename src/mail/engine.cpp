/*
 * Holds the configured accounts, one AccountSlot per account id and at most one watcher job per
 * id, all under m_lock (shared for reading, exclusive for changes). It also keeps a small ring of
 * recent raw message bytes under its own m_ring_lock. rebuild changes accounts, slots and
 * watchers: it keeps the slot of an account whose connection fields are unchanged, replaces it
 * otherwise, and drops slots of accounts no longer listed. It stops the dropped watchers and
 * commands only after releasing m_lock. Commands reach a slot through slot(), which throws for an
 * unknown id.
 */
#include "mail/engine.h"

#include <unordered_set>

#include "core/error.h"
#include "imap/client.h"
#include "mail/slot.h"
#include "settings/accounts.h"

namespace ovmail::mail {

// Joins the connection fields with "|". Equal strings let rebuild keep the account's slot and
// watcher, so a change in any other field keeps them too.
std::string connection_signature(const settings::Account& a) {
  return a.email + "|" + a.username + "|" + a.password + "|" + a.imapHost + "|" +
         std::to_string(a.imapPort) + "|" + (a.imapSsl ? "true" : "false") + "|" + a.smtpHost +
         "|" + std::to_string(a.smtpPort) + "|" + a.smtpSecurity;
}

Engine::Engine() = default;

Engine::~Engine() {
  for (auto& [id, watcher] : m_watchers) watcher.stop();
}

std::vector<settings::Account> Engine::accounts() const {
  std::shared_lock lock(m_lock);
  // A copy is returned, so callers read it without holding the lock.
  return m_accounts;
}

settings::Account Engine::account(const std::string& id) const {
  return settings::account_by_id(accounts(), id);
}

std::shared_ptr<AccountSlot> Engine::slot(const std::string& id) const {
  {
    std::shared_lock lock(m_lock);
    // The returned shared_ptr keeps the slot alive even if rebuild drops it from m_slots in the
    // meantime.
    if (auto it = m_slots.find(id); it != m_slots.end()) return it->second;
  }
  throw Error("Compte inconnu");
}

std::size_t Engine::slot_count() const {
  std::shared_lock lock(m_lock);
  return m_slots.size();
}

std::vector<std::string> Engine::watched() const {
  std::shared_lock lock(m_lock);
  std::vector<std::string> ids;
  for (const auto& [id, watcher] : m_watchers) ids.push_back(id);
  return ids;
}

void Engine::rebuild(std::vector<settings::Account> accounts, const StartWatcher& start_watcher) {
  // m_rebuild serialises whole rebuilds, including the watcher starts that run after m_lock is
  // released.
  std::lock_guard rebuilding(m_rebuild);
  std::vector<JobHandle> to_stop;
  std::vector<std::shared_ptr<AccountSlot>> removed;
  std::vector<settings::Account> to_start;
  {
    std::unique_lock lock(m_lock);
    std::unordered_map<std::string, std::string> old_signatures;
    for (const auto& account : m_accounts) {
      old_signatures.emplace(account.id, connection_signature(account));
    }
    const auto drop_watcher = [&](const std::string& id) {
      if (auto it = m_watchers.find(id); it != m_watchers.end()) {
        to_stop.push_back(std::move(it->second));
        m_watchers.erase(it);
      }
    };

    std::unordered_set<std::string> ids;
    for (const auto& account : accounts) {
      ids.insert(account.id);
      auto old = old_signatures.find(account.id);
      if (old != old_signatures.end() && old->second == connection_signature(account)) {
        if (auto slot = m_slots.find(account.id); slot != m_slots.end()) {
          // With try_to_lock, a slot busy with a command keeps its old account copy instead of
          // waiting. Only fields outside the signature can differ.
          std::unique_lock slot_lock(slot->second->lock, std::try_to_lock);
          if (slot_lock.owns_lock()) slot->second->account = account;
        }
        continue;
      }
      // A new id or a changed signature gets a fresh slot. Commands still holding the old slot's
      // pointer keep using that object.
      drop_watcher(account.id);
      m_slots[account.id] = std::make_shared<AccountSlot>(account);
      to_start.push_back(account);
    }
    for (auto it = m_slots.begin(); it != m_slots.end();) {
      if (ids.contains(it->first)) {
        ++it;
        continue;
      }
      drop_watcher(it->first);
      // Removed slots are kept so request_stop can be called after the lock is released.
      removed.push_back(std::move(it->second));
      it = m_slots.erase(it);
    }
    m_accounts = std::move(accounts);
  }
  for (auto& watcher : to_stop) watcher.stop();
  // A removed account's commands end now, not at their servers' deadlines.
  for (const auto& slot : removed) slot->removed.request_stop();
  if (!start_watcher) return;
  for (const auto& account : to_start) {
    JobHandle watcher = start_watcher(account);
    // An empty handle is not recorded, which leaves the account without a watcher.
    if (!watcher) continue;
    // The lock is taken again for each account, because start_watcher runs unlocked.
    std::unique_lock lock(m_lock);
    m_watchers[account.id] = std::move(watcher);
  }
}

RawBytes Engine::recent_raw(const std::string& key) const {
  std::lock_guard lock(m_ring_lock);
  for (const auto& [entry_key, bytes] : m_ring) {
    // A found entry is not moved to the front, so eviction follows insertion order.
    if (entry_key == key) return bytes;
  }
  return nullptr;
}

void Engine::remember_raw(std::string key, RawBytes bytes) {
  // Null bytes, and bytes larger than the whole budget, are never stored.
  if (!bytes || bytes->size() > kRecentRawBytes) return;
  std::lock_guard lock(m_ring_lock);
  for (auto it = m_ring.begin(); it != m_ring.end(); ++it) {
    if (it->first == key) {
      // An entry with the same key is replaced. Its size is subtracted first, so m_ring_bytes
      // stays the sum of the stored sizes.
      m_ring_bytes -= it->second->size();
      m_ring.erase(it);
      break;
    }
  }
  m_ring_bytes += bytes->size();
  m_ring.emplace_front(std::move(key), std::move(bytes));
  // Entries are evicted from the back, oldest insertions first, until both the count and the byte
  // limit hold.
  while (m_ring.size() > kRecentRawLimit || m_ring_bytes > kRecentRawBytes) {
    m_ring_bytes -= m_ring.back().second->size();
    m_ring.pop_back();
  }
}

void Engine::forget_raw_folder(const std::string& account, const std::string& folder) {
  // The trailing "|" keeps "INBOX" from matching keys of a folder "INBOX2".
  const std::string prefix = account + "|" + folder + "|";
  std::lock_guard lock(m_ring_lock);
  std::erase_if(m_ring, [&](const auto& entry) {
    if (!entry.first.starts_with(prefix)) return false;
    m_ring_bytes -= entry.second->size();
    return true;
  });
}

std::vector<std::string> Engine::recent_raw_keys() const {
  std::lock_guard lock(m_ring_lock);
  std::vector<std::string> keys;
  // Keys come out front to back, most recently stored first.
  for (const auto& [key, bytes] : m_ring) keys.push_back(key);
  return keys;
}

}  // namespace ovmail::mail
