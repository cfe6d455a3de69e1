#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace ovmail::testsupport {

// The text of the ovmail::Error that `run` throws; "" when it throws nothing.
inline std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace ovmail::testsupport
