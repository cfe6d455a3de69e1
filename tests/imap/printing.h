#pragma once

#include <cctype>
#include <ostream>
#include <string>

#include "imap/parser.h"
#include "imap/response.h"

namespace ovmail::imap {

inline void PrintTo(const Response& response, std::ostream* out) { *out << debug_string(response); }
inline void PrintTo(const ParseError& error, std::ostream* out) {
  *out << "ParseError{" << error.offset << ", " << error.reason << "}";
}
inline void PrintTo(const Error& error, std::ostream* out) { *out << error.text(); }

// A test-case name from a case's description: letters and digits kept, the rest '_'.
inline std::string case_name(std::string description) {
  for (char& c : description) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return description;
}

}  // namespace ovmail::imap
