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

// How closely a date-time must follow the grammar.
enum class DateForm {
  Exact,    // the 26 characters of the grammar, the day padded with a space or a zero
  Lenient,  // also spaces before it and a day of one digit without padding
};

// date-time of RFC 3501 ("17-Jul-1996 02:44:25 -0700") -> milliseconds since the Unix epoch;
// none when it does not follow the grammar or names no real day.
std::optional<std::int64_t> parse_date_time(std::string_view text, DateForm form = DateForm::Exact);

}  // namespace ovmail::imap
