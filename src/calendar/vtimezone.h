#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "calendar/event.h"
#include "calendar/time_zones.h"

namespace date {
class time_zone;
}

// The VTIMEZONE component that tells other calendar programs the rules of a zone (RFC 5545
// section 3.6.5), built from the zone database.
namespace ovmail::calendar {

// Its content lines for the times from `from` on: the observance in effect at `from`, then
// every change of offset for forty years, regular changes written as yearly rules.
std::vector<std::string> vtimezone_lines(const date::time_zone& zone, Instant from);

// The zone a VTIMEZONE component defines, from its unfolded content lines, BEGIN to END: its
// observances' onsets (DTSTART, yearly rules, RDATE) with their offsets. Nothing when no
// observance can be read. At most `budget` onsets are computed, taken off it, so that a
// calendar full of zones costs a bounded time; onsets stop at the calendar's last year.
std::shared_ptr<const DefinedZone> read_vtimezone(const std::vector<std::string>& lines,
                                                  std::size_t& budget);

}  // namespace ovmail::calendar
