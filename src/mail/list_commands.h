#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "mail/summary.h"

namespace ovmail::mail {

struct AccountSlot;

// The newest `limit` messages of a folder, newest first. Runs inside with_session.
// Throws ovmail::Error with the user's text.
std::vector<Summary> fetch_recent_summaries(AccountSlot& slot, const std::string& folder,
                                            std::uint32_t limit);

// The commands: the account's folder tree, and the newest messages of one folder; both leave
// a copy in the account's cache. They run on the account's queue (run_on_account).
Json folders(AccountSlot& slot, const std::string& account, const std::stop_token& stop);
Json messages(AccountSlot& slot, const std::string& account, const std::string& folder,
              std::optional<std::uint32_t> limit, const std::stop_token& stop);

}  // namespace ovmail::mail
