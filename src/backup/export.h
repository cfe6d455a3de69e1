#pragma once

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "backup/progress.h"
#include "imap/client.h"
#include "imap/result.h"
#include "mail/slot.h"
#include "settings/account.h"

namespace ovmail::backup {

// The names of the account's selectable folders, as the server lists them and in its order.
imap::Result<std::vector<std::string>> list_folder_names(imap::Client& client);

// Exports every folder of the account into its folder of the backup: one mbox file per
// folder, then "dossiers.properties". Sends progress per chunk of messages and one final
// event. Files are written beside their final names and put in place once whole, so that a
// failed or cancelled run never leaves a part of a file over an earlier backup's. Where a
// cancel (`stop`) or a failure puts part of a folder in place, it is listed as incomplete; a
// stop of the program (`exiting`, requested before `stop`) puts no part in place.
void backup_export(const settings::Account& account, const std::filesystem::path& backup_folder,
                   const std::stop_token& stop, const ProgressSink& progress,
                   const std::stop_token& exiting = {}, const mail::ConnectLimits& limits = {});

}  // namespace ovmail::backup
