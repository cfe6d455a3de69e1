#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "mail/summary.h"

namespace ovmail::mail {

struct AccountSlot;
class Engine;

// The newest `limit` messages of a folder, newest first. The caller holds the slot's lock.
// Throws ovmail::Error with the user's text, after dropping the session.
std::vector<Summary> fetch_recent_summaries(AccountSlot& slot, const std::string& folder,
                                           std::uint32_t limit);

// The commands: the account's folder tree, and the newest messages of one folder; both leave
// a copy in the account's cache.
Json folders(Engine& engine, const std::string& account);
Json messages(Engine& engine, const std::string& account, const std::string& folder,
              std::optional<std::uint32_t> limit);

}  // namespace ovmail::mail
