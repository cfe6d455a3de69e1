/*
 * Gives gtest printers for parsed responses, parse errors and failures, so assertion messages show
 * readable text instead of raw bytes.
 */
#pragma once

#include <ostream>

#include "imap/parser.h"
#include "imap/response.h"

namespace ovmail::imap {

inline void PrintTo(const Response& response, std::ostream* out) { *out << debug_string(response); }
inline void PrintTo(const ParseError& error, std::ostream* out) {
  *out << "ParseError{" << error.offset << ", " << error.reason << "}";
}
inline void PrintTo(const Failure& error, std::ostream* out) { *out << error.text(); }

}  // namespace ovmail::imap
