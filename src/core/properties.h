#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ovmail {

// Key to value, as a properties text gives them; a key given again replaces the earlier value.
using Properties = std::unordered_map<std::string, std::string>;

// Reads a properties text as the older Java settings files were written: one entry per logical
// line, key and value separated by "=", ":" or white space; lines starting with "#" or "!" are
// comments; a line ending in an odd number of backslashes continues on the next one; escapes
// \t \n \r \f, \uXXXX (surrogate pairs joined) and a backslash before any other character.
// The text is UTF-8 and its bytes pass through unchanged. Answers nothing and sets `error`
// ("line N: ...") when an escape is malformed.
std::optional<Properties> parse_properties(std::string_view text, std::string* error = nullptr);

}  // namespace ovmail
