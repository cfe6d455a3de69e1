#pragma once

// The backup side's commands: the folder of a new backup, cancel, and the list of account
// backups under a folder.

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "settings/account.h"

namespace ovmail::backup {

// Starts the export of one account into the backup folder.
using StartExport =
    std::function<void(const settings::Account&, const std::filesystem::path& backup_folder)>;

// Clears the cancel flag, creates "ORVELO-Mail-{local %Y-%m-%d_%Hh%M}" under `dest` with the
// copies of the data files, starts one export per account of `accounts` (in their order) whose
// identifier is in `chosen`, and answers the folder. Throws "Impossible de créer {} : {}".
std::filesystem::path backup_start(const std::vector<settings::Account>& accounts,
                                   const std::vector<std::string>& chosen,
                                   const std::filesystem::path& dest,
                                   const StartExport& start_export,
                                   std::time_t now = std::time(nullptr));

// Sets the cancel flag: every export and restore running stops at its next check.
void backup_cancel();

// The account backups under `root`: the root itself first when it holds mbox files, then each
// direct sub-folder that does ({dir, name, folders}). Never fails.
Json backup_list(const std::filesystem::path& root);

}  // namespace ovmail::backup
