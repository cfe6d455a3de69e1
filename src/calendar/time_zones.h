#pragma once

#include <date/date.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "calendar/event.h"

namespace date {
class time_zone;
}

// Wall-clock times and the zones that turn them into instants. The machine's zone is the one
// TZ names when it names a known zone, else the system's; it is used only at the edges
// (all-day dates, values without a zone, recurrence steps, French texts).
namespace ovmail::calendar {

using LocalTime = date::local_seconds;

// The machine's local zone; UTC when none can be found.
const date::time_zone* local_zone();

// The zone an iCalendar TZID names: an IANA name (leading "/" dropped), else the first of the
// known Windows names found inside it; nothing otherwise. The name is only looked up among
// the zones the database lists, never opened as a path.
const date::time_zone* zone_for_tzid(std::string_view tzid);

// The instant of a wall-clock time in `zone`: a repeated time gives the earlier instant, a
// skipped one gives nothing.
std::optional<Instant> zone_to_utc(const date::time_zone* zone, LocalTime local);

// The same in the local zone, a skipped time being read as if it were UTC.
Instant local_to_utc(LocalTime local);

// Many wall-clock times in a row, in the local zone or a given one, as a series steps them: a
// skipped time takes the offset before the gap (02:30 on the day of the spring change is 03:30
// summer time), as RFC 5545 reads it. A time that lies well inside the span of the previous
// one's offset takes that offset without a look-up.
class LocalToUtc {
 public:
  LocalToUtc();
  explicit LocalToUtc(const date::time_zone* zone);
  Instant operator()(LocalTime local);

 private:
  const date::time_zone* m_zone;
  // The span in which m_offset holds with no change of offset within two days of the time;
  // empty at first.
  date::sys_seconds m_safe_begin{};
  date::sys_seconds m_safe_end{};
  std::chrono::seconds m_offset{};
};

// The wall-clock time of an instant in the local zone (whole seconds, rounded down).
LocalTime to_local(Instant instant);

}  // namespace ovmail::calendar
