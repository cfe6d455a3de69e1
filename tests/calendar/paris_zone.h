#pragma once

#include <cstdlib>

// The calendar's tests run in the zone of Paris, whose changes of daylight-saving time they
// cross; the machine's own zone does not matter.
namespace ovmail::calendar::testing {
inline const bool kParisZone = [] {
  ::setenv("TZ", "Europe/Paris", 1);
  return true;
}();
}  // namespace ovmail::calendar::testing
