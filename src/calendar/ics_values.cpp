#include "calendar/ics_values.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <date/tz.h>

#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;

// Wall-clock values are read only within the years an Instant holds, with a margin for any
// zone offset and the day added to all-day events: the years the page may save, so that every
// event saved reads back.
constexpr int kFirstYear = kFirstInstantYear;
constexpr int kLastYear = kLastInstantYear;

// The event's end moved by a duration, when the result stays representable.
std::optional<Instant> add_seconds(Instant start, std::int64_t seconds) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 / 2;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  const std::int64_t base = start.time_since_epoch().count() / 1'000'000'000;
  if ((seconds > 0 && base > kLimit - seconds) || (seconds < 0 && base < -kLimit - seconds)) {
    return std::nullopt;
  }
  return start + std::chrono::seconds(seconds);
}

}  // namespace

std::optional<date::year_month_day> read_date(std::string_view text) {
  int year, month, day;
  if (text.size() < 8 || !read_fixed_digits(text, 0, 4, year) ||
      !read_fixed_digits(text, 4, 2, month) || !read_fixed_digits(text, 6, 2, day)) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{year}, date::month(month), date::day(day)};
  if (!ymd.ok() || year < kFirstYear || year > kLastYear) return std::nullopt;
  return ymd;
}

std::optional<LocalTime> parse_ics_local_datetime(std::string_view text) {
  if (text.size() != 15 || text[8] != 'T') return std::nullopt;
  const auto ymd = read_date(text);
  int hour, minute, second;
  if (!ymd || !read_fixed_digits(text, 9, 2, hour) || !read_fixed_digits(text, 11, 2, minute) ||
      !read_fixed_digits(text, 13, 2, second) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  if (second == 60) second = 59;
  return LocalTime{date::local_days(*ymd)} + hours(hour) + minutes(minute) + seconds(second);
}

// The instant of a wall-clock time in a zone, the machine's when empty. A time the clocks
// skipped reads with the offset before the change (RFC 5545 3.3.5): moved on by the length of
// the gap.
Instant zoned_instant(const Zone& zone, LocalTime local) {
  if (!zone) return local_to_utc(local);
  if (auto instant = zone_to_utc(zone, local)) return *instant;
  const LocalInfo info = zone.get_info(local);
  return Instant{local.time_since_epoch() - info.first.offset};
}

std::optional<IcsDateTime> read_datetime(std::string_view value, const Zone& zone) {
  value = trim_white_space(value);
  if (value.size() == 8) {
    const auto ymd = read_date(value);
    if (!ymd) return std::nullopt;
    return IcsDateTime{local_to_utc(LocalTime{date::local_days(*ymd)}), true};
  }
  if (value.ends_with('Z')) {
    const auto local = parse_ics_local_datetime(value.substr(0, value.size() - 1));
    if (!local) return std::nullopt;
    return IcsDateTime{Instant{local->time_since_epoch()}, false};
  }
  const auto local = parse_ics_local_datetime(value);
  if (!local) return std::nullopt;
  return IcsDateTime{zoned_instant(zone, *local), false};
}

std::optional<IcsDateTime> parse_ics_datetime(std::string_view value,
                                              std::optional<std::string_view> tzid) {
  return read_datetime(value, tzid ? Zone(zone_for_tzid(*tzid)) : Zone());
}

// The zone whose clock counts the days of a value read in `zone`: UTC for a value in UTC.
Zone value_clock(std::string_view value, const Zone& zone) {
  if (trim_white_space(value).ends_with('Z')) return database_zone("UTC");
  return zone;
}

// A DURATION value as its days (a week is seven) and its seconds, read leniently: each number
// counts by the letter after it.
DayLength read_duration(std::string_view value) {
  const bool negative = trim_white_space(value).starts_with('-');
  DayLength out;
  std::int64_t run = 0;
  bool overflow = false;
  for (char c : value) {
    if (c >= '0' && c <= '9') {
      if (!overflow && run > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
        overflow = true;
      }
      if (!overflow) run = run * 10 + (c - '0');
      continue;
    }
    std::int64_t factor = 0;
    bool days = false;
    switch (c) {
      case 'W':
        factor = 7;
        days = true;
        break;
      case 'D':
        factor = 1;
        days = true;
        break;
      case 'H':
        factor = 3600;
        break;
      case 'M':
        factor = 60;
        break;
      case 'S':
        factor = 1;
        break;
      default:
        break;
    }
    const std::int64_t amount = overflow ? 0 : run;
    std::int64_t& total = days ? out.days : out.seconds;
    const std::int64_t cap = days ? kDurationCap / 86400 : kDurationCap;
    if (factor != 0 && amount <= cap / factor)
      total = std::min(total + amount * factor, cap);
    else if (factor != 0)
      total = cap;
    run = 0;
    overflow = false;
  }
  if (negative) out = {-out.days, -out.seconds};
  return out;
}

// The length of a DURATION that reads as one, when it lasts: "P" (after an optional "+"), then
// numbers each followed by its unit (W, D, H, M, S; T before the time). Nothing for another
// value ("P", "P1Y", "-PT1H", "P0W"): the event then has no length of its own.
std::optional<DayLength> read_event_length(std::string_view value) {
  value = trim_white_space(value);
  std::string_view units = value.starts_with('+') ? value.substr(1) : value;
  if (!units.starts_with('P')) return std::nullopt;
  bool digits = false;    // digits wait for their unit
  bool measured = false;  // a number was given its unit
  for (char c : units.substr(1)) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == 'T' && !digits) {
      continue;
    } else if (digits && (c == 'W' || c == 'D' || c == 'H' || c == 'M' || c == 'S')) {
      digits = false;
      measured = true;
    } else {
      return std::nullopt;
    }
  }
  if (digits || !measured) return std::nullopt;
  const DayLength length = read_duration(units);
  if (length.days == 0 && length.seconds == 0) return std::nullopt;
  return length;
}

// The end of a length from a start: its days on the clock of `clock` (the machine's when
// empty), the same time of day so many days later whatever a change of hour does (RFC 5545
// 3.3.6), then its seconds. Nothing when the end leaves the years read.
std::optional<Instant> end_after(Instant start, const DayLength& length, const Zone& clock) {
  Instant end = start;
  if (length.days != 0) {
    constexpr std::int64_t kMaxDays = std::int64_t{kLastYear - kFirstYear + 1} * 366;
    if (length.days > kMaxDays || length.days < -kMaxDays) return std::nullopt;
    const Zone zone = clock ? clock : Zone(local_zone());
    const auto whole = floor<seconds>(start);
    const LocalTime local = zone.to_local(whole) + date::days(length.days);
    const date::local_days day = floor<date::days>(local);
    if (day < date::local_days{date::year{kFirstYear} / 1 / 1} ||
        day > date::local_days{date::year{kLastYear} / 12 / 31}) {
      return std::nullopt;
    }
    end = zoned_instant(zone, local) + (start - whole);
  }
  return add_seconds(end, length.seconds);
}

std::int64_t parse_ics_duration(std::string_view value) {
  const DayLength length = read_duration(value);
  return std::clamp(length.days * 86400 + length.seconds, -kDurationCap, kDurationCap);
}

std::optional<PeriodParts> period_parts(std::string_view value, bool period) {
  if (!period) return PeriodParts{value, {}};
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return PeriodParts{value.substr(0, slash), trim_white_space(value.substr(slash + 1))};
}

bool is_duration(std::string_view value) {
  return value.starts_with('P') || value.starts_with("+P") || value.starts_with("-P");
}

std::optional<RecurrenceDate> read_recurrence_date(std::string_view value, bool period,
                                                   const Zone& zone) {
  const auto parts = period_parts(value, period);
  if (!parts) return std::nullopt;
  const auto [first, second] = *parts;
  const auto start = read_datetime(first, zone);
  if (!start) return std::nullopt;
  RecurrenceDate out{start->instant, std::nullopt, start->date_only};
  if (!period) return out;
  // An end that cannot be read, or lies before the start, is none: the series' length holds.
  if (is_duration(second)) {
    if (const auto length = read_event_length(second))
      out.end = end_after(out.start, *length, value_clock(first, zone));
  } else if (auto end = read_datetime(second, zone)) {
    if (end->instant >= out.start) out.end = end->instant;
  } else {
    return std::nullopt;
  }
  return out;
}

std::int32_t read_sequence(std::string_view value) {
  value = trim_white_space(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  std::int32_t number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return 0;
  return number;
}

std::string unescape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 == text.size()) break;
    const char next = text[++i];
    out += (next == 'n' || next == 'N') ? '\n' : next;
  }
  return out;
}

std::string strip_mailto(std::string_view value) {
  value = trim_white_space(value);
  if (value.size() > 6 && ascii_iequals(value.substr(0, 7), "mailto:")) value.remove_prefix(7);
  return std::string(value);
}

std::optional<std::string> uri_address(std::string_view value) {
  const std::string written = strip_mailto(value);
  std::string out;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '%') {
      out += written[i];
      continue;
    }
    unsigned byte = 0;
    const char* digits = written.data() + i + 1;
    if (i + 2 >= written.size() ||
        std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2 || byte < 0x20 ||
        byte == 0x7f) {
      return std::nullopt;
    }
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

bool is_value_date(std::string_view value) { return ascii_iequals(value, "DATE"); }

}  // namespace ovmail::calendar
