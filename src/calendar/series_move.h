#pragma once

#include <date/date.h>

#include <functional>
#include <optional>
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
// time when `same_day`); an UNTIL the rule kept follows the last occurrence it let in. Gives how
// the stored dates that the page does not carry (RDATE, the overrides' RECURRENCE-ID) move with
// it.
DateMove move_series(Event& series, const Event& stored, bool same_day);

// A save from the editor of a stored series. The page names the occurrence it was opened at
// (the series' start when it names none) and sends that occurrence's new start and end with the
// series' other fields. A change of the time of day alone moves every occurrence to the new
// time; a change of day moves every occurrence by the step where the rule's day follows and each
// occurrence moved so is one of the rule again; otherwise the named occurrence moves alone, an
// override naming it, and the series keeps its start, rule and exceptions.
struct SeriesSave {
  Event series;                  // the series as it is then stored
  std::optional<DateMove> move;  // set when every occurrence moved: how its stored dates go
  std::optional<Event> alone;    // set when the named occurrence moved alone: its override
};
SeriesSave save_series(Event sent, const Event& stored, Instant opened);

// Whether an override says nothing its series does not: it lies where the series puts the
// occurrence it names, for as long, with the same texts, people, status and reminder.
bool override_adds_nothing(const Event& override_event, const Event& series);

}  // namespace ovmail::calendar
