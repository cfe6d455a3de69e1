#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/properties.h"
#include "settings/records.h"

namespace ovmail::settings {

// The mail host given to imported accounts that name none, for both servers.
inline constexpr std::string_view kLegacyMailHost = "ssl0.ovh.net";

// A damaged file may hold any count; no more entries than these are made from one.
inline constexpr std::size_t kMaxImportedAccounts = 1000;
inline constexpr std::size_t kMaxImportedRules = 10000;
inline constexpr std::size_t kMaxImportedConditions = 1000;

// Fills `settings` (the defaults) from "config.properties" and then "rules.properties" in the
// data folder. A file that is missing, unreadable, not UTF-8 or not a properties text ends the
// import there; a value that does not convert keeps its default. Sealed values are taken over
// as they are. Reports nothing.
Settings import_legacy(Settings settings);

// "account.{i}.{field}" and "rule.{i}.{field}", or the empty text.
std::string account_prop(const Properties& config, std::size_t i, std::string_view field);
std::string rule_prop(const Properties& rules, std::size_t i, std::string_view field);
// False only for the trimmed value "false"; true otherwise, an absent key included.
bool prop_flag(const Properties& properties, const std::string& key);

}  // namespace ovmail::settings
