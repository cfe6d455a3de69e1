#pragma once

// The log of what the sorting rules and the sender actions did: data_dir/rules-log.txt, one
// line per action with its local date and time, at most 2500 lines.

#include <string>
#include <string_view>

#include "core/json.h"

namespace ovmail::mail {

inline constexpr std::size_t kRulesLogMax = 2500;   // lines a rewrite may leave
inline constexpr std::size_t kRulesLogKept = 2000;  // lines left when the bound is reached
inline constexpr std::size_t kRulesLogShown = 300;

// Adds "dd/mm/yyyy hh:mm  message" with the message's line breaks and other control characters
// made spaces. Never fails: a line that cannot be written is lost.
void append_rules_log(std::string_view message);

// The command: the newest lines first, at most 300; [] when there is no readable log.
Json rules_log();

}  // namespace ovmail::mail
