#pragma once

// The folders of an account's backup whose file holds part of their mail only: a cancelled
// or failed backup that put such a file in place lists it in "incomplets.properties" beside
// the mbox files (file name = IMAP folder, escaped as in "dossiers.properties"), so that the
// list of backups and a restore say so.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ovmail::backup {

inline constexpr const char* kIncompleteList = "incomplets.properties";

// The folders listed whose file is there, in file name order; none when the list is missing
// or unreadable.
std::vector<std::string> incomplete_folders(const std::filesystem::path& dir);

// Rewrites the list of `dir`: the files of `whole` dropped from it, `part` ({file name,
// folder}) added when its file name is not empty; the list is removed once empty. Throws the
// system's text when it cannot be written.
void update_incomplete(const std::filesystem::path& dir, const std::vector<std::string>& whole,
                       const std::pair<std::string, std::string>& part);

}  // namespace ovmail::backup
