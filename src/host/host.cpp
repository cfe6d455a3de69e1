/*
 * Checks event names one character at a time; an empty or overlong name fails before any character
 * is examined.
 */
#include "host/host.h"

namespace ovmail::host {

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ovmail::host
