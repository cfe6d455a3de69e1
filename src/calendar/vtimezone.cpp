#include "calendar/vtimezone.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "calendar/ics_reader.h"
#include "calendar/recurrence_rule.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;

constexpr int kLastListedYear = 2037;

constexpr const char* kDayCodes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

struct Change {
  sys_seconds at;  // the instant of the change
  seconds from;    // offset before it
  seconds to;      // offset after it
  bool daylight = false;
  std::string name;
  bool since_always = false;  // the zone's first span: no change to write
};

// "+0100", with seconds where the offset has them.
std::string offset_text(seconds offset) {
  const char sign = offset < seconds::zero() ? '-' : '+';
  const long long total = std::llabs(offset.count());
  char buffer[64];
  if (total % 60 == 0) {
    std::snprintf(buffer, sizeof buffer, "%c%02lld%02lld", sign, total / 3600, total / 60 % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%c%02lld%02lld%02lld", sign, total / 3600,
                  total / 60 % 60, total % 60);
  }
  return buffer;
}

// The wall-clock time at which a change happens, in the offset before it.
date::local_seconds local_of(const Change& change) {
  return date::local_seconds{change.at.time_since_epoch() + change.from};
}

// Where a change falls within its month: its weekday, its rank from the start (1-5) and
// whether it is the last such weekday of the month.
struct Place {
  unsigned month = 0;
  int weekday = 0;
  int rank = 0;
  bool last = false;
  seconds time_of_day{};
  int year = 0;
};

Place place_of(const Change& change) {
  const date::local_seconds local = local_of(change);
  const date::local_days day = floor<date::days>(local);
  const date::year_month_day ymd{day};
  const unsigned day_number = static_cast<unsigned>(ymd.day());
  const unsigned month_days = static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day());
  return {static_cast<unsigned>(ymd.month()),
          static_cast<int>(date::weekday{day}.iso_encoding()) - 1,
          static_cast<int>((day_number - 1) / 7 + 1),
          day_number + 7 > month_days,
          local - day,
          static_cast<int>(ymd.year())};
}

// Changes of the same kind, offsets and name, on the same weekday of the same month year after
// year: one observance with a yearly rule.
struct Run {
  std::vector<Change> changes;
  Place first;
  bool by_rank = true;  // the same rank every year
  bool by_last = true;  // the last such weekday every year
};

bool extends(const Run& run, const Change& change) {
  const Change& previous = run.changes.back();
  if (previous.since_always || change.daylight != previous.daylight ||
      change.from != previous.from || change.to != previous.to || change.name != previous.name) {
    return false;
  }
  const Place place = place_of(change);
  const Place before = place_of(previous);
  if (place.year != before.year + 1 || place.month != run.first.month ||
      place.weekday != run.first.weekday || place.time_of_day != run.first.time_of_day) {
    return false;
  }
  return (run.by_rank && place.rank == run.first.rank) || (run.by_last && place.last);
}

}  // namespace

std::vector<std::string> vtimezone_lines(const date::time_zone& zone, Instant from) {
  const sys_seconds begin = floor<seconds>(from);
  const sys_seconds end =
      std::min(begin + date::years(40), sys_seconds{date::sys_days{date::year{2261} / 12 / 31}});
  std::vector<Change> changes;
  date::sys_info info = zone.get_info(begin);
  const sys_seconds long_ago{date::sys_days{date::year{1601} / 1 / 1}};
  if (info.begin <= long_ago) {
    changes.push_back(
        {long_ago, info.offset, info.offset, info.save != minutes(0), info.abbrev, true});
  } else {
    const date::sys_info before = zone.get_info(info.begin - seconds(1));
    changes.push_back(
        {info.begin, before.offset, info.offset, info.save != minutes(0), info.abbrev, false});
  }
  while (info.end < end && changes.size() < 1000) {
    const date::sys_info next = zone.get_info(info.end);
    const bool daylight = next.save != minutes(0);
    // Spans that only change what the database records, not the offset, are no change here.
    if (next.offset != info.offset || daylight != (info.save != minutes(0)) ||
        next.abbrev != info.abbrev) {
      changes.push_back({next.begin, info.offset, next.offset, daylight, next.abbrev, false});
    }
    info = next;
  }
  // Runs of each kind, in the order of their first change.
  std::vector<Run> runs;
  std::optional<std::size_t> open[2];
  for (const Change& change : changes) {
    std::optional<std::size_t>& current = open[change.daylight ? 1 : 0];
    if (current && extends(runs[*current], change)) {
      Run& run = runs[*current];
      const Place place = place_of(change);
      run.by_rank = run.by_rank && place.rank == run.first.rank;
      run.by_last = run.by_last && place.last;
      run.changes.push_back(change);
      continue;
    }
    const Place place = place_of(change);
    runs.push_back({{change}, place, true, place.last});
    current = runs.size() - 1;
  }
  std::vector<std::string> lines;
  lines.push_back("BEGIN:VTIMEZONE");
  lines.push_back("TZID:" + zone.name());
  const auto observance = [&lines](const Change& change, const std::string& rule) {
    const char* kind = change.daylight ? "DAYLIGHT" : "STANDARD";
    lines.push_back(std::string("BEGIN:") + kind);
    lines.push_back("DTSTART:" + (change.since_always
                                      ? std::string("16010101T000000")
                                      : date::format("%Y%m%dT%H%M%S", local_of(change))));
    lines.push_back("TZOFFSETFROM:" + offset_text(change.from));
    lines.push_back("TZOFFSETTO:" + offset_text(change.to));
    if (!change.name.empty()) lines.push_back("TZNAME:" + change.name);
    if (!rule.empty()) lines.push_back(rule);
    lines.push_back(std::string("END:") + kind);
  };
  for (const Run& run : runs) {
    // A run still going at the end of what was looked at goes on, as the zone's rules do: one
    // yearly rule. The zone files list changes up to 2037 only and leave later ones to a rule:
    // a run still going then goes on too. A run that stopped is written change by change,
    // which every reader takes (some cannot read the UNTIL of a zone's rule).
    const Change& last = run.changes.back();
    const bool going_on = last.at + date::years(2) >= end || place_of(last).year >= kLastListedYear;
    if (going_on && run.changes.size() > 1) {
      observance(run.changes.front(),
                 "RRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(run.first.month) +
                     ";BYDAY=" + (run.by_last ? "-1" : std::to_string(run.first.rank)) +
                     kDayCodes[run.first.weekday]);
    } else {
      for (const Change& change : run.changes) observance(change, {});
    }
  }
  lines.push_back("END:VTIMEZONE");
  return lines;
}

namespace {

// "+0100", "-0330", "+013045": an offset, or nothing.
std::optional<seconds> read_offset(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() != 5 && text.size() != 7) return std::nullopt;
  if (text[0] != '+' && text[0] != '-') return std::nullopt;
  int hh = 0, mm = 0, ss = 0;
  if (!read_fixed_digits(text, 1, 2, hh) || !read_fixed_digits(text, 3, 2, mm) ||
      (text.size() == 7 && !read_fixed_digits(text, 5, 2, ss)) || hh > 23 || mm > 59 || ss > 59) {
    return std::nullopt;
  }
  const seconds offset = hours(hh) + minutes(mm) + seconds(ss);
  return text[0] == '-' ? -offset : offset;
}

constexpr int kFirstStepYear = 1900;

struct Observance {
  std::optional<LocalTime> start;
  std::optional<seconds> from;
  std::optional<seconds> to;
  std::optional<std::string> rule;
  std::vector<LocalTime> dates;  // RDATE
};

// Lower-case name and value of a content line; the parameters are not needed here.
std::pair<std::string, std::string_view> name_and_value(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  const std::size_t stop = std::min(colon, line.find(';'));
  return {ascii_lower(trim_white_space(line.substr(0, stop))), line.substr(colon + 1)};
}

// Wall-clock onsets of an observance, each in the offset before it.
void add_onsets(const Observance& observance, std::size_t& budget,
                std::vector<std::pair<sys_seconds, seconds>>& out) {
  const seconds from = *observance.from;
  const auto add = [&](LocalTime local) {
    if (budget == 0) return false;
    --budget;
    out.emplace_back(sys_seconds{local.time_since_epoch() - from}, *observance.to);
    return true;
  };
  for (LocalTime date : observance.dates) {
    if (!add(date)) return;
  }
  const LocalTime start = *observance.start;
  if (!observance.rule) {
    add(start);
    return;
  }
  const Rule rule = read_rule(*observance.rule);
  if (rule.beyond || rule.gives_times()) {
    add(start);
    return;
  }
  const date::local_days first = floor<date::days>(start);
  const seconds time_of_day = start - first;
  std::uint64_t counted = 0;
  std::vector<date::local_days> days;
  // Rules written from 1601, as some programs do, start where dates can matter.
  std::int64_t j = 0;
  const int year = static_cast<int>(date::year_month_day{first}.year());
  if (!rule.count && rule.frequency == Frequency::Yearly && year < kFirstStepYear) {
    j = (kFirstStepYear - year) / rule.interval;
  }
  for (const std::int64_t last = j + 1000; j < last; ++j) {
    if (!period_days(rule, first, j, days)) return;
    for (date::local_days day : days) {
      const LocalTime local = LocalTime{day} + time_of_day;
      if (local < start) continue;
      if (rule.count && counted >= *rule.count) return;
      if (rule.until && Instant{local.time_since_epoch() - from} > *rule.until) return;
      ++counted;
      if (!add(local)) return;
    }
  }
}

}  // namespace

std::shared_ptr<const DefinedZone> read_vtimezone(const std::vector<std::string>& lines,
                                                  std::size_t& budget) {
  std::string tzid;
  std::vector<Observance> observances;
  std::optional<Observance> open;
  // The lines written back with the zone: the component's own and its observances', never
  // another component it may carry (an event hidden in a zone would become one of ours).
  std::vector<std::string> kept;
  int depth = 0;
  for (const std::string& line : lines) {
    const auto [name, value] = name_and_value(line);
    if (name == "begin") {
      ++depth;
      const std::string kind = ascii_lower(trim_white_space(value));
      if (depth == 2 && (kind == "standard" || kind == "daylight")) open.emplace();
      if (depth == 1 || (depth == 2 && open)) kept.push_back(line);
    } else if (name == "end") {
      if (depth == 1 || (depth == 2 && open)) kept.push_back(line);
      if (depth-- == 2 && open) {
        if (open->start && open->from && open->to) observances.push_back(std::move(*open));
        open.reset();
      }
    } else if (depth == 1 || (depth == 2 && open)) {
      kept.push_back(line);
    }
    if (name == "begin" || name == "end") continue;
    if (depth == 1 && name == "tzid") {
      tzid = std::string(trim_white_space(value));
    } else if (depth == 2 && open) {
      if (name == "dtstart") {
        std::string text(trim_white_space(value));
        if (text.ends_with('Z')) text.pop_back();
        // Windows programs start their observances in 1601, before the calendar's years:
        // read from 1900 on, where their yearly rules have long been what they are.
        int year = 0;
        if (read_fixed_digits(text, 0, 4, year) && year < kFirstStepYear) {
          text.replace(0, 4, std::to_string(kFirstStepYear));
        }
        open->start = parse_ics_local_datetime(text);
      } else if (name == "tzoffsetfrom") {
        open->from = read_offset(value);
      } else if (name == "tzoffsetto") {
        open->to = read_offset(value);
      } else if (name == "rrule") {
        open->rule = std::string(value);
      } else if (name == "rdate") {
        std::size_t begin = 0;
        while (begin <= value.size()) {
          std::size_t end = value.find(',', begin);
          if (end == std::string_view::npos) end = value.size();
          if (auto date =
                  parse_ics_local_datetime(trim_white_space(value.substr(begin, end - begin))))
            open->dates.push_back(*date);
          begin = end + 1;
        }
      }
    }
  }
  if (observances.empty()) return nullptr;
  std::vector<std::pair<sys_seconds, seconds>> onsets;
  for (const Observance& observance : observances) add_onsets(observance, budget, onsets);
  std::sort(onsets.begin(), onsets.end());
  seconds before = *observances.front().from;
  if (!onsets.empty()) {
    const auto earliest = std::min_element(
        observances.begin(), observances.end(),
        [](const Observance& a, const Observance& b) { return *a.start < *b.start; });
    before = *earliest->from;
  }
  std::vector<DefinedZone::Change> changes;
  for (const auto& [at, offset] : onsets) {
    if (!changes.empty() && changes.back().at == at) {
      changes.back().offset = offset;
    } else {
      changes.push_back({at, offset});
    }
  }
  return std::make_shared<const DefinedZone>(std::move(tzid), std::move(kept), before,
                                             std::move(changes));
}

}  // namespace ovmail::calendar
