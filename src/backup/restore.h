#pragma once

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "backup/progress.h"
#include "core/json.h"
#include "mail/slot.h"
#include "settings/account.h"

namespace ovmail::backup {

// One account's backup folder and the account it goes back into.
struct RestoreItem {
  std::string dir;
  std::string account;
};

// An object {"dir", "account"} (other keys ignored) or an array of those two strings; throws
// JsonTypeError for any other shape.
RestoreItem read_restore_item(const Json& value);

// Puts the messages of the backup folder's mbox files back into the account with their flags
// and dates, each folder mapped into the server's namespace and created when missing, a
// message skipped when one with its Message-ID (without one, its bytes) is there already. A
// folder the server refuses is named in the final event and the others go on. Reads each
// file as a stream, parking one message at a time on disk in `spool_folder`. Sends progress
// every tenth message restored and one final event, then calls `accounts_changed`.
void restore_backup(const settings::Account& account, const std::filesystem::path& dir,
                    const std::filesystem::path& spool_folder, const std::stop_token& stop,
                    const ProgressSink& progress, const std::function<void()>& accounts_changed,
                    const mail::ConnectLimits& limits = {});

}  // namespace ovmail::backup
