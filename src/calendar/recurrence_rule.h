#pragma once

#include <date/date.h>

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.h"

// A recurrence rule as read from its RRULE text, and the days each of its periods yields.
namespace ovmail::calendar {

enum class Frequency { Daily, Weekly, Monthly, Yearly };

// One BYDAY entry: a weekday (0 Monday to 6 Sunday) with its ordinal, 0 for every such day.
struct WeekdayEntry {
  int ordinal = 0;
  int weekday = 0;
  bool operator==(const WeekdayEntry&) const = default;
};

struct Rule {
  Frequency frequency = Frequency::Weekly;
  std::int64_t interval = 1;
  std::optional<std::uint64_t> count;
  std::optional<Instant> until;
  // The weekdays of BYDAY (ordinals dropped), each once, as the weekly rule steps them.
  std::vector<int> byday;
  std::vector<WeekdayEntry> weekdays;  // BYDAY with its ordinals
  std::vector<int> monthdays;          // BYMONTHDAY, 1..31 or -31..-1
  std::bitset<12> months;              // BYMONTH; none set: not given
  std::vector<int> setpos;             // BYSETPOS, 1..366 or -366..-1
  std::vector<int> yeardays;           // BYYEARDAY, 1..366 or -366..-1, yearly rules only
  std::vector<int> weeknos;            // BYWEEKNO, 1..53 or -53..-1, yearly rules only
  std::vector<int> hours;              // BYHOUR, 0..23
  std::vector<int> minutes;            // BYMINUTE, 0..59
  std::vector<int> seconds;            // BYSECOND, 0..59
  int week_start = 0;                  // WKST, Monday unless given
  // A rule this expansion does not step (sub-daily frequencies, a part it does not know, a
  // value out of its range, a part RFC 5545 rules out for the frequency): the series shows its
  // first occurrence only, and says so.
  bool beyond = false;

  // Only the parts the plain stepping knows: FREQ, INTERVAL, COUNT, UNTIL and a weekly BYDAY
  // in Monday weeks. Plain monthly and yearly rules keep the day of the start, or the month's
  // last day where that day is missing.
  bool plain() const;
  // Whether BYHOUR, BYMINUTE or BYSECOND give the times of the days.
  bool gives_times() const { return !hours.empty() || !minutes.empty() || !seconds.empty(); }
};

// The weekday of a day, 0 for Monday to 6 for Sunday.
int weekday_of(date::local_days day);
// The letters BYDAY names a weekday by: "MO" for 0 to "SU" for 6.
std::string_view weekday_letters(int weekday);

// The rule of an RRULE text; parts are matched without letter case, a later part with the
// same key replaces an earlier one, parts without "=" are ignored.
Rule read_rule(std::string_view text);

// The weekdays of a BYDAY value, 0 for Monday to 6 for Sunday, each once, in the order given.
std::vector<int> parse_byday(std::string_view value);

// The days of period `index` of a rule that is not plain (RFC 5545's expansion of BYMONTH,
// BYWEEKNO, BYYEARDAY, BYMONTHDAY, BYDAY and BYSETPOS), sorted and each once; `first` is the
// local date of the series' start. Days outside the years the calendar holds are left out;
// false when the period lies past them, which ends the series. A rule that gives times
// (gives_times) leaves BYSETPOS to the caller, who picks among the period's days and times.
// Only the days from `from` to `to` are wanted: without BYSETPOS, months and days outside them
// may be left out.
bool period_days(const Rule& rule, date::local_days first, std::int64_t index,
                 std::vector<date::local_days>& out,
                 date::local_days from = date::local_days::min(),
                 date::local_days to = date::local_days::max());

// The times of day of each period's days, sorted and each once: BYHOUR, BYMINUTE and BYSECOND
// combined, the start's own hour, minute or second for a part not given.
std::vector<std::chrono::seconds> day_times(const Rule& rule, std::chrono::seconds start_time);

// The RRULE text another program must read to show the dates we show: a plain monthly rule
// from the 29th-31st (and a yearly one from 29 February) names the month's last day where the
// day is missing. Other rules are returned as they are.
std::string rule_for_others(std::string_view rrule, date::year_month_day first);
// The rule as another program means it, in the words this calendar reads that way: a plain
// monthly rule from the 29th-31st (and a yearly one from 29 February) names its day, so that
// the months without it are skipped. Other rules are returned as they are.
std::string rule_skipping_short_months(std::string_view rrule, date::year_month_day first);
// The rule as this calendar keeps it: what rule_for_others added is taken away again.
std::string rule_as_kept(std::string_view rrule, date::year_month_day first);

}  // namespace ovmail::calendar
