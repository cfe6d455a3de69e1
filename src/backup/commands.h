#pragma once

// The backup side's commands: the folder of a new backup, cancel, and the list of account
// backups under a folder.

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/restore.h"
#include "core/json.h"
#include "settings/account.h"

namespace ovmail::mail {
class Engine;
class JobStarter;
}  // namespace ovmail::mail

namespace ovmail::backup {

// Starts the export of one account into the backup folder.
using StartExport =
    std::function<void(const settings::Account&, const std::filesystem::path& backup_folder)>;

// Creates "ORVELO-Mail-{local %Y-%m-%d_%Hh%M}" under `dest` with the copies of the data files,
// starts one export per account of `accounts` (in their order) whose identifier is in `chosen`,
// and answers the folder. Throws "Impossible de créer {} : {}".
std::filesystem::path backup_start(const std::vector<settings::Account>& accounts,
                                   const std::vector<std::string>& chosen,
                                   const std::filesystem::path& dest,
                                   const StartExport& start_export,
                                   std::time_t now = std::time(nullptr));

// The command backup_start: backup_start above, each chosen account's export a job of
// kBackupGroup that reports "backup-progress" through the jobs' events.
std::filesystem::path backup_start(const mail::JobStarter& jobs, const mail::Engine& engine,
                                   const std::vector<std::string>& chosen,
                                   const std::filesystem::path& dest);

// The command restore_start: each item's restore a job of kBackupGroup, in the items' order,
// reporting as the exports do. Throws ovmail::Error("Compte inconnu") at the first item whose
// account is unknown; the items before it are started.
void restore_start(const mail::JobStarter& jobs, const mail::Engine& engine,
                   const std::vector<RestoreItem>& items);

// Stops every export and restore that runs (the jobs of kBackupGroup); those that start later
// run as usual.
void backup_cancel(const mail::JobStarter& jobs);

// The account backups under `root`: the root itself first when it holds mbox files or a list of
// folders not saved whole, then each direct sub-folder that does ({dir, name, folders,
// incomplete}: the folders it does not hold whole, the one saved in part first; folders is 0
// for a backup that saved none). Never fails.
Json backup_list(const std::filesystem::path& root);

}  // namespace ovmail::backup
