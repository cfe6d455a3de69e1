#pragma once

#include <cctype>
#include <string>

namespace ovmail::testsupport {

// A test-case name from a case's description: letters and digits kept, the rest '_'.
inline std::string case_name(std::string description) {
  for (char& c : description) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return description;
}

}  // namespace ovmail::testsupport
