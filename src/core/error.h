#pragma once

#include <stdexcept>
#include <string>

namespace ovmail {

// A failure whose text is meant for the user: commands answer it unchanged.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command turning down what it was asked (no trash folder, a target that is the source),
// not a failure of the server: the account's session stays as it was.
class Refusal : public Error {
 public:
  using Error::Error;
};

// The system's text for an errno value. Safe on any thread, unlike std::strerror.
std::string system_text(int err);

}  // namespace ovmail
