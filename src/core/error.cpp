#include "core/error.h"

#include <cstring>

namespace ovmail {

std::string system_text(int err) {
  char buffer[256];
  // The GNU strerror_r answers either a constant text or the one it wrote into the buffer.
  return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace ovmail
