#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "settings/account.h"

namespace ovmail::mail {
struct AccountSlot;
}

namespace ovmail::app {

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using RawBytes = std::shared_ptr<const std::string>;

// The single shared state of the back-end. The account part is rebuilt only by
// sync_engine_accounts, under the write lock; readers copy or look up and let go at once.
struct Engine {
  std::shared_mutex accounts_lock;
  std::vector<settings::Account> accounts;
  std::unordered_map<std::string, std::shared_ptr<mail::AccountSlot>> slots;
  std::unordered_map<std::string, StopFlag> watchers;

  // The raw messages read most recently, newest first; owned by the raw-message fetch.
  static constexpr std::size_t kRecentRawLimit = 12;
  std::mutex recent_raw_lock;
  std::deque<std::pair<std::string, RawBytes>> recent_raw;
};

// A deep copy of the runtime accounts, in order.
std::vector<settings::Account> engine_accounts(Engine& engine);

// The account's slot; throws ovmail::Error("Compte inconnu") for an unknown identifier.
std::shared_ptr<mail::AccountSlot> account_slot(Engine& engine, const std::string& id);

}  // namespace ovmail::app
