#include "calendar/recurrence_rule.h"

#include <algorithm>
#include <charconv>

#include "calendar/ics_reader.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using date::days;
using date::local_days;

// Days beyond these are not generated: they could not become instants.
constexpr local_days kFirstDay{date::year{1679} / 1 / 1};
constexpr local_days kLastDay{date::year{2261} / 12 / 31};

constexpr std::string_view kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

std::string upper_trimmed(std::string_view text) {
  std::string out(trim_white_space(text));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The pieces of a comma-separated value.
std::vector<std::string_view> pieces(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    out.push_back(trim_white_space(value.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// A signed decimal number ("+" allowed) within [-limit, limit], zero excluded.
std::optional<int> signed_number(std::string_view text, int limit) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (number == 0 || number > limit || number < -limit) return std::nullopt;
  return number;
}

// A time (hour, minute or second), unsigned, within [0, limit].
std::optional<int> time_number(std::string_view text, int limit) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (number < 0 || number > limit) return std::nullopt;
  return number;
}

// A list of numbers read by `read` within `limit`, each once and sorted; nothing when any piece
// is out of its range.
std::optional<std::vector<int>> number_list(std::string_view value, int limit,
                                            std::optional<int> (*read)(std::string_view,
                                                                       int) = signed_number) {
  std::vector<int> out;
  for (std::string_view piece : pieces(value)) {
    auto number = read(piece, limit);
    if (!number) return std::nullopt;
    out.push_back(*number);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<int> weekday_code(std::string_view letters) {
  for (int day = 0; day < 7; ++day) {
    if (letters == kDays[day]) return day;
  }
  return std::nullopt;
}

// BYDAY with ordinals ("2TU", "-1SU", "MO"); pieces that are no weekday are skipped, as the
// weekly reading always did. `unread` tells of an ordinal that is no number within a year's
// weeks ("0FR", "54FR").
std::vector<WeekdayEntry> read_weekdays(std::string_view value, bool* unread = nullptr) {
  std::vector<WeekdayEntry> out;
  for (std::string_view piece : pieces(value)) {
    if (piece.size() < 2) continue;
    auto weekday = weekday_code(piece.substr(piece.size() - 2));
    if (!weekday) continue;
    const std::string_view ordinal = piece.substr(0, piece.size() - 2);
    WeekdayEntry entry{0, *weekday};
    if (!ordinal.empty()) {
      auto number = signed_number(ordinal, 53);
      if (!number) {
        if (unread) *unread = true;
        continue;
      }
      entry.ordinal = *number;
    }
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

// Whether `day`, within the span [first, last] (a month or a year), is one of the entries.
bool matches_weekday(local_days day, local_days first, local_days last,
                     const std::vector<WeekdayEntry>& entries) {
  const int weekday = weekday_of(day);
  for (const WeekdayEntry& entry : entries) {
    if (entry.weekday != weekday) continue;
    if (entry.ordinal == 0) return true;
    if (entry.ordinal > 0 && (day - first).count() / 7 + 1 == entry.ordinal) return true;
    if (entry.ordinal < 0 && (last - day).count() / 7 + 1 == -entry.ordinal) return true;
  }
  return false;
}

// The days of the entries within the span [first, last].
void weekdays_in_span(local_days first, local_days last, const std::vector<WeekdayEntry>& entries,
                      std::vector<local_days>& out) {
  for (const WeekdayEntry& entry : entries) {
    if (entry.ordinal == 0) {
      local_days day = first + days((entry.weekday - weekday_of(first) + 7) % 7);
      for (; day <= last; day += days(7)) out.push_back(day);
    } else if (entry.ordinal > 0) {
      const local_days day =
          first + days((entry.weekday - weekday_of(first) + 7) % 7) + days(7 * (entry.ordinal - 1));
      if (day <= last) out.push_back(day);
    } else {
      const local_days day =
          last - days((weekday_of(last) - entry.weekday + 7) % 7) - days(7 * (-entry.ordinal - 1));
      if (day >= first) out.push_back(day);
    }
  }
}

bool month_wanted(const Rule& rule, local_days day) {
  if (rule.months.none()) return true;
  return rule.months.test(static_cast<unsigned>(date::year_month_day{day}.month()) - 1);
}

local_days first_of(date::year_month month) { return local_days{month / 1}; }
local_days last_of(date::year_month month) { return local_days{month / date::last}; }

// The days of BYMONTHDAY within one month, limited by BYDAY when both are given (its ordinals
// counted within `span_first`..`span_last`), those from `from` to `to` only.
void monthdays_in_month(const Rule& rule, date::year_month month, local_days span_first,
                        local_days span_last, std::vector<local_days>& out,
                        local_days from = local_days::min(), local_days to = local_days::max()) {
  const int last = static_cast<int>(static_cast<unsigned>((month / date::last).day()));
  const local_days month_first = first_of(month);
  // The numbers are sorted: those from the end first, then the days from `from` on.
  const auto positive = std::upper_bound(rule.monthdays.begin(), rule.monthdays.end(), 0);
  const int from_day = from > month_first ? static_cast<int>((from - month_first).count()) + 1 : 1;
  const auto wanted = std::lower_bound(positive, rule.monthdays.end(), from_day);
  for (auto it = rule.monthdays.begin(); it != rule.monthdays.end(); ++it) {
    if (it == positive) it = wanted;
    if (it == rule.monthdays.end()) break;
    const int number = *it;
    const int day = number > 0 ? number : last + 1 + number;
    if (day < 1 || day > last) continue;
    const local_days found = month_first + days(day - 1);
    if (found > to && number > 0) break;
    if (found < from || found > to) continue;
    if (!rule.weekdays.empty() && !matches_weekday(found, span_first, span_last, rule.weekdays)) {
      continue;
    }
    out.push_back(found);
  }
}

// Whether the `number`th of `count` (days of a month or year, weeks of a year) is listed, as
// counted from the first (1, 2...) or from the last (-1, -2...).
bool listed(const std::vector<int>& sorted, int number, int count) {
  return std::binary_search(sorted.begin(), sorted.end(), number) ||
         std::binary_search(sorted.begin(), sorted.end(), number - count - 1);
}

// The first day of week 1 of a year: the week, begun on `week_start`, that holds at least four
// days of the year.
local_days first_week(date::year year, int week_start) {
  const local_days january_1{year / 1 / 1};
  const int into_week = (weekday_of(january_1) - week_start + 7) % 7;
  return january_1 - days(into_week) + days(into_week <= 3 ? 0 : 7);
}

// The weeks of BYWEEKNO over the days of one year. A week belongs to the year that holds its
// week 1, so the first days of January may be in the last week of the year before and the last
// days of December in week 1 of the next; -1 is the last week of the week's own year.
class WeeksOfYear {
 public:
  WeeksOfYear(const Rule& rule, date::year year) : m_weeknos(rule.weeknos) {
    for (int i = 0; i < 4; ++i)
      m_starts[i] = first_week(year + date::years(i - 1), rule.week_start);
  }

  bool holds(local_days day) const {
    const int i = day < m_starts[1] ? 0 : day < m_starts[2] ? 1 : 2;
    const int number = static_cast<int>((day - m_starts[i]).count() / 7) + 1;
    const int weeks = static_cast<int>((m_starts[i + 1] - m_starts[i]).count() / 7);
    return listed(m_weeknos, number, weeks);
  }

 private:
  const std::vector<int>& m_weeknos;
  local_days m_starts[4];  // week 1 of the year before, of this year and of the two after
};

// The days of one year for a rule with BYWEEKNO or BYYEARDAY: each part limits the year's days;
// week numbers alone keep the weekday of the series' start.
void filtered_year_days(const Rule& rule, date::year year, local_days first, local_days from,
                        local_days to, std::vector<local_days>& out) {
  const local_days year_first{year / 1 / 1};
  const local_days year_last{year / 12 / 31};
  const int year_length = static_cast<int>((year_last - year_first).count()) + 1;
  const bool months_given = rule.months.any();
  const WeeksOfYear weeks(rule, year);
  const bool start_weekday = !rule.weeknos.empty() && rule.yeardays.empty() &&
                             rule.monthdays.empty() && rule.weekdays.empty();
  for (local_days day = std::max(year_first, from); day <= std::min(year_last, to);
       day += days(1)) {
    const date::year_month_day ymd{day};
    if (!month_wanted(rule, day)) continue;
    if (!rule.yeardays.empty()) {
      const int number = static_cast<int>((day - year_first).count()) + 1;
      if (!listed(rule.yeardays, number, year_length)) continue;
    }
    if (!rule.weeknos.empty() && !weeks.holds(day)) continue;
    if (!rule.monthdays.empty()) {
      const int number = static_cast<int>(static_cast<unsigned>(ymd.day()));
      const int last =
          static_cast<int>(static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day()));
      if (!listed(rule.monthdays, number, last)) continue;
    }
    if (!rule.weekdays.empty()) {
      // Ordinals of BYDAY count within the month when BYMONTH is given, else within the year.
      const date::year_month month = ymd.year() / ymd.month();
      const local_days span_first = months_given ? first_of(month) : year_first;
      const local_days span_last = months_given ? last_of(month) : year_last;
      if (!matches_weekday(day, span_first, span_last, rule.weekdays)) continue;
    }
    if (start_weekday && weekday_of(day) != weekday_of(first)) continue;
    out.push_back(day);
  }
}

}  // namespace

int weekday_of(local_days day) { return static_cast<int>(date::weekday{day}.iso_encoding()) - 1; }

std::string_view weekday_letters(int weekday) { return kDays[weekday]; }

bool Rule::plain() const {
  if (beyond || !monthdays.empty() || months.any() || !setpos.empty() || !yeardays.empty() ||
      !weeknos.empty() || gives_times()) {
    return false;
  }
  if (weekdays.empty()) return true;
  return frequency == Frequency::Weekly && (week_start == 0 || interval == 1);
}

std::vector<int> parse_byday(std::string_view value) {
  std::vector<int> out;
  for (const WeekdayEntry& entry : read_weekdays(value)) {
    if (std::find(out.begin(), out.end(), entry.weekday) == out.end()) out.push_back(entry.weekday);
  }
  return out;
}

Rule read_rule(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      std::string key = upper_trimmed(part.substr(0, eq));
      std::string value = upper_trimmed(part.substr(eq + 1));
      auto found = std::find_if(parts.begin(), parts.end(),
                                [&key](const auto& item) { return item.first == key; });
      if (found != parts.end())
        found->second = std::move(value);
      else
        parts.emplace_back(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  Rule rule;
  for (const auto& [key, value] : parts) {
    if (key == "FREQ") {
      if (value == "DAILY")
        rule.frequency = Frequency::Daily;
      else if (value == "MONTHLY")
        rule.frequency = Frequency::Monthly;
      else if (value == "YEARLY")
        rule.frequency = Frequency::Yearly;
      else if (value == "HOURLY" || value == "MINUTELY" || value == "SECONDLY")
        rule.beyond = true;
      else
        rule.frequency = Frequency::Weekly;
    } else if (key == "INTERVAL") {
      std::int64_t number = 0;
      const std::string_view digits =
          value.starts_with('+') ? std::string_view(value).substr(1) : std::string_view(value);
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (error == std::errc() && end == digits.data() + digits.size() && number >= 2) {
        // Past a million every step after the first leaves the representable dates, which
        // ends the series all the same; the cap keeps the step's arithmetic from overflowing.
        rule.interval = std::min<std::int64_t>(number, 1'000'000);
      }
    } else if (key == "COUNT") {
      std::string_view digits = value;
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t number = 0;
      const auto [end, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), number);
      if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) {
        rule.count = number;
      }
    } else if (key == "UNTIL") {
      // An UNTIL before the years read ended before any date the calendar holds.
      int year = 0;
      if (auto until = parse_ics_datetime(value, std::nullopt))
        rule.until = until->instant;
      else if (read_fixed_digits(value, 0, 4, year) && year < kFirstInstantYear)
        rule.until = Instant{kFirstDay.time_since_epoch()} - std::chrono::seconds(1);
    } else if (key == "BYDAY") {
      bool unread = false;
      rule.weekdays = read_weekdays(value, &unread);
      if (unread) rule.beyond = true;
      rule.byday = parse_byday(value);
    } else if (key == "BYMONTHDAY") {
      auto list = number_list(value, 31);
      if (list)
        rule.monthdays = std::move(*list);
      else
        rule.beyond = true;
    } else if (key == "BYMONTH") {
      auto list = number_list(value, 12);
      if (!list) rule.beyond = true;
      for (int month : list.value_or(std::vector<int>{})) {
        if (month < 0) rule.beyond = true;
        if (month > 0) rule.months.set(static_cast<std::size_t>(month - 1));
      }
    } else if (key == "BYSETPOS") {
      auto list = number_list(value, 366);
      if (list)
        rule.setpos = std::move(*list);
      else
        rule.beyond = true;
    } else if (key == "WKST") {
      if (auto day = weekday_code(value)) rule.week_start = *day;
    } else if (key == "BYYEARDAY" || key == "BYWEEKNO") {
      auto list = number_list(value, key == "BYYEARDAY" ? 366 : 53);
      if (list)
        (key == "BYYEARDAY" ? rule.yeardays : rule.weeknos) = std::move(*list);
      else
        rule.beyond = true;
    } else if (key == "BYHOUR" || key == "BYMINUTE" || key == "BYSECOND") {
      auto list = number_list(value, key == "BYHOUR" ? 23 : 59, time_number);
      if (list)
        (key == "BYHOUR"     ? rule.hours
         : key == "BYMINUTE" ? rule.minutes
                             : rule.seconds) = std::move(*list);
      else
        rule.beyond = true;
    } else if (!(key == "RSCALE" && value == "GREGORIAN") && !(key == "SKIP" && value == "OMIT")) {
      // A part we do not know may change every date: better the first one alone, said so.
      rule.beyond = true;
    }
  }
  // An ordinal past the weeks of its period (a month has five of a weekday at most) names no day
  // at all: read as a rule yielding nothing, the series would be gone without a word.
  const int weeks = rule.frequency == Frequency::Monthly ||
                            (rule.frequency == Frequency::Yearly && rule.months.any())
                        ? 5
                        : 53;
  if (std::any_of(rule.weekdays.begin(), rule.weekdays.end(), [weeks](const WeekdayEntry& entry) {
        return entry.ordinal > weeks || entry.ordinal < -weeks;
      })) {
    rule.beyond = true;
  }
  // Parts RFC 5545 rules out for the frequency: no date of theirs would be sure.
  if (rule.frequency == Frequency::Weekly && !rule.monthdays.empty()) rule.beyond = true;
  if (rule.frequency != Frequency::Yearly && (!rule.yeardays.empty() || !rule.weeknos.empty()))
    rule.beyond = true;
  if (!rule.weeknos.empty() &&
      std::any_of(rule.weekdays.begin(), rule.weekdays.end(),
                  [](const WeekdayEntry& entry) { return entry.ordinal != 0; })) {
    rule.beyond = true;
  }
  return rule;
}

bool period_days(const Rule& rule, local_days first, std::int64_t index,
                 std::vector<local_days>& out, local_days from, local_days to) {
  out.clear();
  // BYSETPOS picks by place among all the period's days.
  if (!rule.setpos.empty()) {
    from = local_days::min();
    to = local_days::max();
  }
  const auto outside = [from, to](date::year_month month) {
    return last_of(month) < from || first_of(month) > to;
  };
  const std::int64_t step = index * rule.interval;
  const date::year_month_day first_ymd{first};
  switch (rule.frequency) {
    case Frequency::Daily: {
      if (step > (kLastDay - first).count()) return false;
      const local_days day = first + days(step);
      if (!month_wanted(rule, day)) return true;
      if (!rule.monthdays.empty()) {
        const date::year_month_day ymd{day};
        const int number = static_cast<int>(static_cast<unsigned>(ymd.day()));
        const int last =
            static_cast<int>(static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day()));
        if (!std::binary_search(rule.monthdays.begin(), rule.monthdays.end(), number) &&
            !std::binary_search(rule.monthdays.begin(), rule.monthdays.end(), number - last - 1)) {
          return true;
        }
      }
      if (!rule.byday.empty() &&
          std::find(rule.byday.begin(), rule.byday.end(), weekday_of(day)) == rule.byday.end()) {
        return true;
      }
      out.push_back(day);
      break;
    }
    case Frequency::Weekly: {
      const local_days week_first = first - days((weekday_of(first) - rule.week_start + 7) % 7);
      if (step > (kLastDay - week_first).count() / 7) return false;
      const local_days week = week_first + days(7 * step);
      if (rule.byday.empty()) {
        out.push_back(week + days((weekday_of(first) - rule.week_start + 7) % 7));
      } else {
        for (int weekday : rule.byday) {
          out.push_back(week + days((weekday - rule.week_start + 7) % 7));
        }
      }
      std::erase_if(out, [&rule](local_days day) { return !month_wanted(rule, day); });
      break;
    }
    case Frequency::Monthly: {
      const std::int64_t month_index = static_cast<std::int64_t>(int(first_ymd.year())) * 12 +
                                       static_cast<unsigned>(first_ymd.month()) - 1 + step;
      if (month_index / 12 > int(date::year_month_day{kLastDay}.year())) return false;
      const date::year_month month{date::year{static_cast<int>(month_index / 12)},
                                   date::month{static_cast<unsigned>(month_index % 12 + 1)}};
      if (rule.months.any() && !rule.months.test(static_cast<unsigned>(month.month()) - 1))
        return true;
      if (outside(month)) return true;
      if (!rule.monthdays.empty()) {
        monthdays_in_month(rule, month, first_of(month), last_of(month), out, from, to);
      } else if (!rule.weekdays.empty()) {
        weekdays_in_span(first_of(month), last_of(month), rule.weekdays, out);
      } else if (first_ymd.day() <= (month / date::last).day()) {
        out.push_back(local_days{month / first_ymd.day()});
      }
      break;
    }
    case Frequency::Yearly: {
      const std::int64_t year_number = static_cast<std::int64_t>(int(first_ymd.year())) + step;
      if (year_number > int(date::year_month_day{kLastDay}.year())) return false;
      const date::year year{static_cast<int>(year_number)};
      if (!rule.yeardays.empty() || !rule.weeknos.empty()) {
        filtered_year_days(rule, year, first, from, to, out);
        break;
      }
      const local_days year_first{year / 1 / 1};
      const local_days year_last{year / 12 / 31};
      const bool months_given = rule.months.any();
      // The months from `from` to `to` only.
      unsigned first_month = 1;
      unsigned last_month = 12;
      if (from > year_last || to < year_first) {
        first_month = 13;
      } else {
        if (from > year_first) first_month = unsigned(date::year_month_day{from}.month());
        if (to < year_last) last_month = unsigned(date::year_month_day{to}.month());
      }
      for (unsigned m = first_month; m <= last_month; ++m) {
        const date::year_month month{year, date::month{m}};
        const bool wanted = months_given
                                ? rule.months.test(m - 1)
                                : (!rule.monthdays.empty() || first_ymd.month() == month.month());
        if (!wanted) continue;
        // Ordinals of BYDAY count within the month when BYMONTH is given, else within the year.
        const local_days span_first = months_given ? first_of(month) : year_first;
        const local_days span_last = months_given ? last_of(month) : year_last;
        if (!rule.monthdays.empty()) {
          monthdays_in_month(rule, month, span_first, span_last, out, from, to);
        } else if (!rule.weekdays.empty()) {
          if (months_given) weekdays_in_span(span_first, span_last, rule.weekdays, out);
        } else if (first_ymd.day() <= (month / date::last).day()) {
          out.push_back(local_days{month / first_ymd.day()});
        }
      }
      if (!months_given && rule.monthdays.empty() && !rule.weekdays.empty()) {
        weekdays_in_span(year_first, year_last, rule.weekdays, out);
      }
      break;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (!rule.setpos.empty() && !rule.gives_times()) {
    std::vector<local_days> picked;
    const auto size = static_cast<int>(out.size());
    for (int position : rule.setpos) {
      const int at = position > 0 ? position - 1 : size + position;
      if (at >= 0 && at < size) picked.push_back(out[static_cast<std::size_t>(at)]);
    }
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    out = std::move(picked);
  }
  std::erase_if(out, [](local_days day) { return day < kFirstDay || day > kLastDay; });
  return true;
}

std::vector<std::chrono::seconds> day_times(const Rule& rule, std::chrono::seconds start_time) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const date::hh_mm_ss<seconds> start(start_time);
  const auto or_start = [](const std::vector<int>& given, long long own) {
    return given.empty() ? std::vector<int>{static_cast<int>(own)} : given;
  };
  std::vector<seconds> out;
  for (int hour : or_start(rule.hours, start.hours().count())) {
    for (int minute : or_start(rule.minutes, start.minutes().count())) {
      for (int second : or_start(rule.seconds, start.seconds().count())) {
        out.push_back(hours(hour) + minutes(minute) + seconds(second));
      }
    }
  }
  return out;
}

namespace {

// What rule_for_others adds to a plain rule from this first day, or nothing.
std::string_view last_day_suffix(const Rule& rule, date::year_month_day first) {
  if (!rule.plain()) return {};
  const unsigned day = static_cast<unsigned>(first.day());
  if (rule.frequency == Frequency::Monthly) {
    if (day == 31) return ";BYMONTHDAY=-1";
    if (day == 30) return ";BYMONTHDAY=28,29,30;BYSETPOS=-1";
    if (day == 29) return ";BYMONTHDAY=28,29;BYSETPOS=-1";
  } else if (rule.frequency == Frequency::Yearly && first.month() == date::February && day == 29) {
    return ";BYMONTH=2;BYMONTHDAY=-1";
  }
  return {};
}

}  // namespace

std::string rule_for_others(std::string_view rrule, date::year_month_day first) {
  std::string_view base = trim_white_space(rrule);
  while (base.ends_with(';')) base.remove_suffix(1);
  const std::string_view suffix = last_day_suffix(read_rule(base), first);
  if (suffix.empty()) return std::string(rrule);
  return std::string(base).append(suffix);
}

std::string rule_skipping_short_months(std::string_view rrule, date::year_month_day first) {
  std::string_view base = trim_white_space(rrule);
  while (base.ends_with(';')) base.remove_suffix(1);
  // Only where our own reading differs: the suffix of rule_for_others marks those days.
  if (last_day_suffix(read_rule(base), first).empty()) return std::string(rrule);
  const unsigned day = static_cast<unsigned>(first.day());
  if (read_rule(base).frequency == Frequency::Yearly)
    return std::string(base) + ";BYMONTH=2;BYMONTHDAY=29";
  return std::string(base) + ";BYMONTHDAY=" + std::to_string(day);
}

std::string rule_as_kept(std::string_view rrule, date::year_month_day first) {
  for (std::string_view suffix : {";BYMONTHDAY=-1", ";BYMONTHDAY=28,29,30;BYSETPOS=-1",
                                  ";BYMONTHDAY=28,29;BYSETPOS=-1", ";BYMONTH=2;BYMONTHDAY=-1"}) {
    if (!rrule.ends_with(suffix)) continue;
    const std::string_view base = rrule.substr(0, rrule.size() - suffix.size());
    if (last_day_suffix(read_rule(base), first) == suffix) return std::string(base);
  }
  return std::string(rrule);
}

}  // namespace ovmail::calendar
