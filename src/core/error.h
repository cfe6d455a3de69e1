#pragma once

#include <stdexcept>
#include <string>

namespace ovmail {

// A failure whose text is meant for the user: commands answer it unchanged.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ovmail
