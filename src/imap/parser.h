#pragma once

// Grammar: one whole framed response (see reader.h) -> a typed Response.

#include <cstdint>
#include <optional>
#include <string_view>

#include "imap/reader.h"
#include "imap/response.h"
#include "imap/result.h"

namespace ovmail::imap {

// response-data / response-done / continue-req of RFC 3501, one at a time. The input holds
// exactly one response, final CRLF included, with its literals inline.
Result<Response, ParseError> parse_response(std::string_view bytes);

// date-time of RFC 3501 ("17-Jul-1996 02:44:25 -0700", the day may have a leading space)
// -> milliseconds since the Unix epoch; none when it does not follow the grammar.
std::optional<std::int64_t> parse_date_time(std::string_view text);

}  // namespace ovmail::imap
