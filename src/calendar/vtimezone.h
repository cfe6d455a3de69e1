#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// The zone a VTIMEZONE component defines, from its unfolded content lines, BEGIN to END: the
// changes its observances list (DTSTART, RDATE, rules with a COUNT) read at once, those of its
// other yearly (or other) rules worked out for the years asked. Nothing when no observance can
// be read. Each zone's reading is bounded on its own, whatever other zones the calendar holds;
// the years worked out are kept in `years`, shared by the zones of one reading (none: the
// zone's own). When `text` holds the lines, one after the other with an LF between them
// (unfold_ics_in_place), the zone keeps them there rather than a copy.
std::shared_ptr<const DefinedZone> read_vtimezone(std::span<const std::string_view> lines,
                                                  std::shared_ptr<const std::string> text = {},
                                                  std::shared_ptr<ZoneYears> years = {});

}  // namespace ovmail::calendar
