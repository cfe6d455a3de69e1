#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovmail::settings {

// Standard base64 (RFC 4648: A-Z a-z 0-9 + /, "=" padding).
std::string base64_encode(std::string_view bytes);

// Strict decoding: only the alphabet, the padding that the length requires, and no set bits
// after the last whole byte; anything else answers nothing.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ovmail::settings
