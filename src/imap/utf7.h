#pragma once

// Modified UTF-7 of mailbox names (RFC 3501, section 5.1.3).

#include <optional>
#include <string>
#include <string_view>

namespace ovmail::imap {

// UTF-8 -> modified UTF-7; none when the input is not valid UTF-8.
std::optional<std::string> encode_mutf7(std::string_view utf8);

// Modified UTF-7 -> UTF-8; none when the input breaks the encoding's rules.
std::optional<std::string> decode_mutf7_strict(std::string_view mutf7);

// Modified UTF-7 -> UTF-8 for display, whatever the server sent: a run that is not base64 adds
// nothing, one without its "-" and bytes outside runs are kept as they came, a lone surrogate
// is U+FFFD.
std::string decode_mutf7(std::string_view mutf7);

}  // namespace ovmail::imap
