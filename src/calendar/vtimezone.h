#pragma once

#include <string>
#include <vector>

#include "calendar/event.h"

namespace date {
class time_zone;
}

// The VTIMEZONE component that tells other calendar programs the rules of a zone (RFC 5545
// section 3.6.5), built from the zone database.
namespace ovmail::calendar {

// Its content lines for the times from `from` on: the observance in effect at `from`, then
// every change of offset for forty years, regular changes written as yearly rules.
std::vector<std::string> vtimezone_lines(const date::time_zone& zone, Instant from);

}  // namespace ovmail::calendar
