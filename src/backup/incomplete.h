#pragma once

// The folders of an account's backup that it does not hold whole: a backup lists every folder
// it is about to save in "incomplets.properties" beside the mbox files (file name = IMAP
// folder, escaped as in "dossiers.properties") before it writes a byte, and drops each one
// whose whole file it put in place. Whatever ends it, what is left there (folders not reached,
// a part kept by a cancel or a failure) is what the list of backups and a restore name.

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ovmail::backup {

inline constexpr const char* kIncompleteList = "incomplets.properties";
// Far above what the folders of any account take. A list past it, or one that cannot be read,
// counts every folder of the backup as incomplete.
inline constexpr std::size_t kIncompleteListLimit = 1024 * 1024;
// The names a text shows, before "et N autre(s)".
inline constexpr std::size_t kNamedFolders = 5;

// The folders listed, as the user reads them (modified UTF-7 decoded): those saved in part (their
// mbox file is in `dir`) first, then those not saved, each group in file name order; with a
// list that cannot be read, the folder of every mbox file. None when there is no list. Keys
// other than a plain file name of `dir` are ignored.
std::vector<std::string> incomplete_folders(const std::filesystem::path& dir);

// « a », « b » … the first kNamedFolders names, then " et N autre(s)".
std::string named_folders(const std::vector<std::string>& names);

// Rewrites the list of `dir`: the files of `whole` dropped from it, each of `parts` ({file
// name, folder}) added; the list is removed once empty. Throws the system's text when it
// cannot be written.
void update_incomplete(const std::filesystem::path& dir, const std::vector<std::string>& whole,
                       const std::vector<std::pair<std::string, std::string>>& parts);

}  // namespace ovmail::backup
