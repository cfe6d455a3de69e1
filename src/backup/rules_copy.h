#pragma once

// The sorting rules in a backup, beside the copies of the data files: the rules of the
// settings and, for each account, the name of its folder in the backup, so that a restore onto
// another account (another machine's identifiers) knows whose rules they were. No password and
// nothing else of the settings goes into it.

#include <cstddef>
#include <filesystem>
#include <string>

#include "settings/records.h"

namespace ovmail::backup {

// The copy's file name in the data folder of a backup.
inline constexpr const char* kRulesCopy = "rules.json";

// Writes the copy into `data_folder`. Throws ovmail::Error with the system's text.
void write_rules_copy(const std::filesystem::path& data_folder, const settings::Settings& settings);

// Adds to the settings the rules of the backup that holds the account folder `dir`: those for
// every account, and those of the account whose folder it is, made rules of `account_id`. A
// rule whose identifier the settings hold already is left out, so that a second restore adds
// nothing. Answers how many were added; a backup without a readable copy adds none, and so
// does a failed save of the settings (logged).
std::size_t restore_rules(const std::filesystem::path& dir, const std::string& account_id);

}  // namespace ovmail::backup
