#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "calendar/event.h"
#include "calendar/time_zones.h"

// Reading the values of iCalendar content lines (RFC 5545 3.3): dates, date-times, durations,
// periods, integers, text and addresses. Leniently, as the reader of the components does: a
// value that does not read is nothing, never an error.
namespace ovmail::calendar {

struct IcsDateTime {
  Instant instant;
  bool date_only = false;
};

// A DATE value ("%Y%m%d" opening the text), within the years an instant holds.
std::optional<date::year_month_day> read_date(std::string_view text);
// Exactly "%Y%m%dT%H%M%S".
std::optional<LocalTime> parse_ics_local_datetime(std::string_view text);
// The instant of a wall-clock time in a zone, the machine's when empty.
Instant zoned_instant(const Zone& zone, LocalTime local);
// A DATE or DATE-TIME value in a zone; an empty zone is the machine's.
std::optional<IcsDateTime> read_datetime(std::string_view value, const Zone& zone);
// A DATE or DATE-TIME value with its TZID parameter, if any.
std::optional<IcsDateTime> parse_ics_datetime(std::string_view value,
                                              std::optional<std::string_view> tzid);
// The zone whose clock counts the days of a value read in `zone`: UTC for a value in UTC.
Zone value_clock(std::string_view value, const Zone& zone);

// Durations are held far inside the range, so that no sum or product can overflow; any
// duration past a few hundred years is meaningless here anyway.
inline constexpr std::int64_t kDurationCap = std::int64_t{1} << 52;
// A DURATION value as its days (a week is seven) and its seconds, read leniently.
DayLength read_duration(std::string_view value);
// The length of a DURATION that reads as one and lasts; nothing for another value.
std::optional<DayLength> read_event_length(std::string_view value);
// The end of a length from a start, its days counted on the clock of `clock` (the machine's
// when empty); nothing when the end leaves the years read.
std::optional<Instant> end_after(Instant start, const DayLength& length, const Zone& clock);
// A DURATION or TRIGGER value in seconds.
std::int64_t parse_ics_duration(std::string_view value);

// A value of RDATE as its start and, for a period, what follows the slash: its end or its
// duration. Nothing for a period without a slash.
struct PeriodParts {
  std::string_view first;
  std::string_view second;
};
std::optional<PeriodParts> period_parts(std::string_view value, bool period);
// Whether a period's second part is a duration.
bool is_duration(std::string_view value);
// One value of RDATE: a date, a date-time, or a period (its start, then its end or duration).
std::optional<RecurrenceDate> read_recurrence_date(std::string_view value, bool period,
                                                   const Zone& zone);

// An INTEGER value such as SEQUENCE's; 0 when it does not read.
std::int32_t read_sequence(std::string_view value);
std::string unescape_ics_text(std::string_view text);
// An address value without its "mailto:" (in any case), as written.
std::string strip_mailto(std::string_view value);
// The address a "mailto:" value names: its scheme in any case, its percent-escapes (RFC 3986)
// undone. Nothing when an escape is broken or names a control character.
std::optional<std::string> uri_address(std::string_view value);
bool is_value_date(std::string_view value);

}  // namespace ovmail::calendar
