#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/jobs.h"
#include "settings/account.h"

namespace ovmail::mail {

struct AccountSlot;

using RawBytes = std::shared_ptr<const std::string>;

// Starts the new-mail watcher of one account as a job; the Engine stops it through the handle.
using StartWatcher = std::function<JobHandle(const settings::Account&)>;

// The nine connection settings of an account joined by "|": a change of any of them needs a
// new session and a new watcher.
std::string connection_signature(const settings::Account& account);

// The mailbox state the back-end shares: the runtime accounts with their slots and watchers,
// and the ring of raw messages read most recently. Readers copy or look up and let go at once.
class Engine {
 public:
  // At most this many raw messages, and this many bytes of them, stay in the ring: a few large
  // messages cannot hold the process's memory.
  static constexpr std::size_t kRecentRawLimit = 12;
  static constexpr std::size_t kRecentRawBytes = 64 * 1024 * 1024;

  Engine();
  ~Engine();  // asks every watcher to stop; the jobs' owner joins them
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A copy of the runtime accounts, in order.
  std::vector<settings::Account> accounts() const;
  // A copy of the account with exactly this identifier; throws ovmail::Error("Compte inconnu").
  settings::Account account(const std::string& id) const;
  // The account's slot; throws ovmail::Error("Compte inconnu") for an unknown identifier.
  std::shared_ptr<AccountSlot> slot(const std::string& id) const;
  std::size_t slot_count() const;

  // Rebuilds the accounts, slots and watchers for `accounts` (in settings order): an account
  // whose connection settings are unchanged keeps its slot, session and watcher; a new or
  // changed one gets a fresh slot and watcher; a removed one's watcher is told to stop, and so
  // are the commands on its slot (AccountSlot::removed). Never
  // waits for a slot (a busy one keeps its old copy of the account) nor for a watcher to end.
  // Watchers are stopped and started after the Engine's lock is let go; rebuilds are
  // serialised, so an older list never lands after a newer one's watchers.
  void rebuild(std::vector<settings::Account> accounts, const StartWatcher& start_watcher);
  // The accounts whose watcher runs, in no order.
  std::vector<std::string> watched() const;

  // The raw-message ring. Only bytes that proved readable are put in.
  RawBytes recent_raw(const std::string& key) const;
  void remember_raw(std::string key, RawBytes bytes);
  // Drops the folder's messages from the ring (the folder they came from is gone).
  void forget_raw_folder(const std::string& account, const std::string& folder);
  // The keys in the ring, newest first.
  std::vector<std::string> recent_raw_keys() const;

 private:
  // Lock order, outermost first: this lock < a slot's lock < settings changes < settings cache
  // < per-file locks. Nothing waits for a slot or a file, nor starts or stops a watcher, while
  // holding it.
  // Held for a whole rebuild, outside m_lock: one rebuild at a time.
  std::mutex m_rebuild;
  mutable std::shared_mutex m_lock;
  std::vector<settings::Account> m_accounts;
  std::unordered_map<std::string, std::shared_ptr<AccountSlot>> m_slots;
  std::unordered_map<std::string, JobHandle> m_watchers;

  // A leaf lock: nothing else is taken while holding it.
  mutable std::mutex m_ring_lock;
  std::deque<std::pair<std::string, RawBytes>> m_ring;
  std::size_t m_ring_bytes = 0;
};

}  // namespace ovmail::mail
