#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 (RFC 4648: A-Z a-z 0-9 + /, "=" padding) on OpenSSL's codec: the one copy of it.
namespace ovmail {

std::string base64_encode(std::string_view bytes);

// Strict decoding: only the alphabet, the padding that the length requires, and no set bits
// after the last whole byte; anything else answers nothing, so that each text has one decoding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ovmail
