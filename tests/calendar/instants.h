#pragma once

#include <string>

#include "calendar/event.h"
#include "calendar/time_zones.h"

namespace ovmail::calendar::testing {

// "2025-03-14T08:30:00Z" as an instant; fails loudly on a typo.
inline Instant utc(const std::string& text) {
  auto instant = parse_instant(text);
  if (!instant) throw std::invalid_argument("bad instant " + text);
  return *instant;
}

// Local wall-clock time of the test zone as an instant.
inline Instant paris(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
  return local_to_utc(LocalTime{date::local_days(date::year{y} / m / d)} +
                      std::chrono::hours(hour) + std::chrono::minutes(minute));
}

}  // namespace ovmail::calendar::testing
