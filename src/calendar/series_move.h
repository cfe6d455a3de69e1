#pragma once

#include <date/date.h>

#include <functional>
#include <string>
#include <string_view>

#include "calendar/event.h"
#include "calendar/ics_reader.h"

// A series whose start the user moved: its rule, its exceptions and its end go with it, so that
// each still stands for the occurrence it did.
namespace ovmail::calendar {

// Whether a time lies within the years an instant holds (see kFirstInstantYear), so that it
// can be written and read back.
bool within_instant_years(date::sys_seconds time);

// How the dates of a series whose start moved go with it.
struct DateMove {
  // A value of RDATE: a time takes the start's clock step in the series' zone, a date the days
  // its start moved.
  std::function<Instant(Instant)> time;
  date::days days{0};
  // An exception (EXDATE, an override's RECURRENCE-ID): where the occurrence it named goes.
  std::function<Instant(Instant)> occurrence;
  // Whether the move dropped from the series the occurrence an exception named before (a move
  // later passing it); unset when it drops none.
  std::function<bool(Instant)> dropped;
};
// Which of a series' date lines a line is: its own dates (RDATE), or an exception that names
// one of its occurrences (RECURRENCE-ID).
enum class DateLine { Occurrences, Exception };
// A logical date line of such a series with each value moved, in the form it was written in: a
// date by days, a UTC time in UTC, a time with TZID or without zone at the clock time of its
// zone (the machine's). A period's end keeps the period's length, a duration stays as written.
// A value that does not read stays as written.
std::string moved_date_line(std::string_view line, CalendarContext& context, const DateMove& move,
                            DateLine kind);

// The rule of a series whose start moved from one day to another. A rule without a day part
// follows its start as it is; one whose one day part names the start's own day (BYDAY=TU for a
// Tuesday, BYDAY=2TU or -1FR for its place in its month, BYMONTHDAY=15, BYMONTH with
// BYMONTHDAY for a yearly start) names the new start's day instead, where both days are ones
// every month (or year) has: not a fifth weekday, a 29th to 31st, or 29 February. Any other
// rule (several days, BYSETPOS, a day that is not the start's) keeps its days.
struct FollowedRule {
  bool follows = false;  // the rule's occurrences go with the start
  std::string text;      // the rule as it now reads
};
FollowedRule rule_following_start(std::string_view rule, date::local_days from,
                                  date::local_days to);

// Moves `series`, saved with another start than the `stored` series had, as that series: its
// rule follows the start (rule_following_start) when the page sent it as it came; each
// exception the stored series held goes where the occurrence it named goes (with an RDATE value
// it named, with a rule occurrence that follows the start, or staying on its day at the new
// time); an UNTIL the rule kept follows the last occurrence it let in. Under a rule that keeps
// its days the start moves alone: the series holds it and the other occurrences after it, COUNT
// recounted to end where it ended, EXDATE naming exactly the rule's dates it leaves out. Gives
// how the stored dates that the page does not carry (RDATE, the overrides' RECURRENCE-ID) move
// with it, and which overrides go with the occurrences the move dropped.
DateMove move_series(Event& series, const Event& stored);

}  // namespace ovmail::calendar
