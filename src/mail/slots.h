#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/engine.h"
#include "settings/account.h"

namespace ovmail::mail {

// The nine connection settings of an account joined by "|": a change of any of them needs a
// new session and a new watcher.
std::string connection_signature(const settings::Account& account);

// Starts the new-mail watcher of one account with its stop flag.
using StartWatcher = std::function<void(const settings::Account&, const app::StopFlag&)>;

// Rebuilds the engine's accounts, slots and watcher flags for `accounts` (in settings order):
// an account whose connection settings are unchanged keeps its slot, session and watcher; a
// new or changed one gets a fresh slot and watcher; a removed one's watcher is told to stop.
// Never waits for a slot: a busy one keeps its old copy of the account.
void rebuild_engine_accounts(app::Engine& engine, std::vector<settings::Account> accounts,
                             const StartWatcher& start_watcher);

}  // namespace ovmail::mail
