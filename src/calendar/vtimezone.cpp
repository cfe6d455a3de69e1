#include "calendar/vtimezone.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>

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

// What one zone may cost, however it was written: the rules it steps year by year, the
// periods those step in one year and the changes they yield in a day (some 50,000 a year),
// and the periods of its rules with a COUNT, stepped from their start when the zone is read.
// Real zones use a few of each: 120 rules of every day of the year stay whole. Both year
// bounds are shared out so that a day's changes are the same whatever stretch is worked out.
constexpr std::size_t kSteppedRules = 1'000;
constexpr std::int64_t kPeriodsPerYear = 2'000;
constexpr int kChangesPerDay = 137;
constexpr std::int64_t kCountedPeriods = 10'000;

using ZoneChange = DefinedZone::Change;

struct Observance {
  std::optional<LocalTime> start;
  std::optional<seconds> from;
  std::optional<seconds> to;
  std::optional<std::string> rule;
  std::vector<LocalTime> dates;  // RDATE
};

// A day with its year and its month counted from year 0, worked out once.
struct Day {
  date::local_days day;
  int year;
  std::int64_t month;
  explicit Day(date::local_days d) : day(d) {
    const date::year_month_day ymd{d};
    year = int(ymd.year());
    month = std::int64_t{year} * 12 + unsigned(ymd.month()) - 1;
  }
};

// An observance whose rule is stepped for the years asked.
struct SteppedRule {
  Rule rule;
  LocalTime start;
  seconds from;
  seconds to;
  int first_year;
  int last_year;
  Day first;  // the day of the start
};

// The value of a content line, trimmed.
std::string_view value_of(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view value = line.substr(colon + 1);
  // Most values are digits and letters from end to end: nothing to trim.
  const auto plain = [](char c) { return c > ' ' && c < 0x7f; };
  if (!value.empty() && plain(value.front()) && plain(value.back())) return value;
  return trim_white_space(value);
}

int year_of(date::local_days day) { return static_cast<int>(date::year_month_day{day}.year()); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && a < 0); }

// The periods of a rule from `first` that may hold days from `begin` to `end` (of one year), and
// two more on each side; a yearly rule's periods hold days of their own year only, but for
// weeks of the year (BYWEEKNO) that begin in the year before or end in the next.
std::pair<std::int64_t, std::int64_t> periods_of_days(const Rule& rule, const Day& first,
                                                      const Day& begin, const Day& end) {
  const std::int64_t interval = rule.interval;
  std::int64_t low = 0;
  std::int64_t high = -1;
  std::int64_t margin = 2;
  switch (rule.frequency) {
    case Frequency::Daily:
      low = floor_div((begin.day - first.day).count(), interval);
      high = floor_div((end.day - first.day).count(), interval);
      break;
    case Frequency::Weekly:
      low = floor_div((begin.day - first.day).count(), 7 * interval);
      high = floor_div((end.day - first.day).count(), 7 * interval);
      break;
    case Frequency::Monthly:
      low = floor_div(begin.month - first.month, interval);
      high = floor_div(end.month - first.month, interval);
      break;
    case Frequency::Yearly:
      low = floor_div(begin.year - first.year, interval);
      high = floor_div(end.year - first.year, interval);
      margin = rule.weeknos.empty() ? 0 : 1;
      break;
  }
  return {std::max<std::int64_t>(low - margin, 0), high + margin};
}

// The changes a rule gives on the days from `begin` to `end` (of their wall-clock time, within
// one year). The year's periods are shared out among the rules in file order (`periods` left),
// and each day takes the changes of the first rules only (`per_day`, from `begin` on), so that
// the changes of a day do not depend on the days asked with it.
void rule_changes(const SteppedRule& stepped, const Day& begin, const Day& end,
                  const Day& january_1, const Day& december_31, std::int64_t& periods,
                  std::vector<int>& per_day, std::vector<date::local_days>& days,
                  std::vector<ZoneChange>& out) {
  if (begin.year < stepped.first_year || begin.year > stepped.last_year) return;
  const Rule& rule = stepped.rule;
  const date::local_days first = stepped.first.day;
  const seconds time_of_day = stepped.start - first;
  const auto [low, high] = periods_of_days(rule, stepped.first, january_1, december_31);
  const std::int64_t taken = std::min(high - low + 1, std::max<std::int64_t>(periods, 0));
  periods -= taken;
  const auto [near_low, near_high] = periods_of_days(rule, stepped.first, begin, end);
  for (std::int64_t j = std::max(low, near_low); j <= std::min(low + taken - 1, near_high); ++j) {
    if (!period_days(rule, first, j, days, begin.day, end.day)) return;
    for (date::local_days day : days) {
      const LocalTime local = LocalTime{day} + time_of_day;
      if (day < begin.day || day > end.day || local < stepped.start) continue;
      const sys_seconds at{local.time_since_epoch() - stepped.from};
      if (rule.until && Instant{at} > *rule.until) return;
      int& count = per_day[static_cast<std::size_t>((day - begin.day).count())];
      if (count == kChangesPerDay) continue;
      ++count;
      out.push_back({at, stepped.to});
    }
  }
}

// Sorts changes made of sorted runs (each rule's, `runs` their bounds from 0 to the end) by
// merging them two by two, which costs less than sorting the whole year.
void merge_runs(std::vector<ZoneChange>& changes, std::vector<std::size_t>& runs) {
  std::vector<ZoneChange> merged;
  while (runs.size() > 2) {
    merged.resize(changes.size());
    std::size_t kept = 1;
    for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
      const auto at = [&changes](std::size_t index) {
        return changes.begin() + static_cast<std::ptrdiff_t>(index);
      };
      const std::size_t end = runs[std::min(i + 2, runs.size() - 1)];
      std::merge(at(runs[i]), at(runs[i + 1]), at(runs[i + 1]), at(end),
                 merged.begin() + static_cast<std::ptrdiff_t>(runs[i]));
      runs[kept++] = end;
    }
    if (runs[kept - 1] != runs.back()) runs[kept++] = runs.back();
    runs.resize(kept);
    changes.swap(merged);
  }
}

// The changes of a rule with a COUNT, stepped from its start within `periods`.
void counted_changes(const Observance& observance, const Rule& rule, std::int64_t& periods,
                     std::vector<ZoneChange>& out) {
  const LocalTime start = *observance.start;
  const date::local_days first = floor<date::days>(start);
  std::uint64_t counted = 0;
  std::vector<date::local_days> days;
  for (std::int64_t j = 0; periods > 0; ++j, --periods) {
    if (!period_days(rule, first, j, days)) return;
    for (date::local_days day : days) {
      const LocalTime local = LocalTime{day} + (start - first);
      if (local < start) continue;
      if (counted >= *rule.count) return;
      const sys_seconds at{local.time_since_epoch() - *observance.from};
      if (rule.until && Instant{at} > *rule.until) return;
      ++counted;
      out.push_back({at, *observance.to});
    }
  }
}

// Whether the lines follow one another within the text, each parted from the next by an LF, as
// unfolded calendars hold them.
bool in_order(std::span<const std::string_view> lines, const std::string* text) {
  if (!text || lines.empty()) return false;
  const char* const first = lines.front().data();
  const char* const last = lines.back().data() + lines.back().size();
  if (first < text->data() || first > last || last > text->data() + text->size()) return false;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const std::string_view before = lines[index - 1];
    const char* const parting = before.data() + before.size();
    if (lines[index].data() != parting + 1 || *parting != '\n') return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const DefinedZone> read_vtimezone(std::span<const std::string_view> lines,
                                                  std::shared_ptr<const std::string> text,
                                                  std::shared_ptr<ZoneYears> years) {
  std::string tzid;
  std::optional<Observance> open;
  // The lines written back with the zone: the component's own and its observances', never
  // another component it may carry (an event hidden in a zone would become one of ours).
  std::string kept;
  std::vector<ZoneChange> listed;
  auto stepped = std::make_shared<std::vector<SteppedRule>>();
  std::optional<std::pair<LocalTime, seconds>> earliest;  // the first start, its offset before
  std::int64_t counted_periods = kCountedPeriods;
  // Observances often repeat one rule at other hours: it is read once.
  std::string last_text;
  Rule last_rule;
  const auto close = [&](Observance& observance) {
    ZoneWorkStop::check();
    if (!observance.start || !observance.from || !observance.to) return;
    const LocalTime start = *observance.start;
    const seconds from = *observance.from;
    if (!earliest || start < earliest->first) earliest = {start, from};
    for (LocalTime date : observance.dates) {
      listed.push_back({sys_seconds{date.time_since_epoch() - from}, *observance.to});
    }
    if (observance.rule && *observance.rule != last_text) {
      last_text = *observance.rule;
      last_rule = read_rule(last_text);
    }
    Rule rule = observance.rule ? last_rule : Rule{};
    if (!observance.rule || rule.beyond || rule.gives_times()) {
      listed.push_back({sys_seconds{start.time_since_epoch() - from}, *observance.to});
    } else if (rule.count) {
      counted_changes(observance, rule, counted_periods, listed);
    } else if (stepped->size() < kSteppedRules) {
      // The wall-clock year of UNTIL, or the next one.
      const int last =
          rule.until
              ? year_of(date::local_days{floor<date::days>(*rule.until).time_since_epoch()}) + 1
              : kLastInstantYear;
      stepped->push_back({std::move(rule), start, from, *observance.to,
                          year_of(floor<date::days>(start)), last, Day(floor<date::days>(start))});
    }
  };
  // The calendar's own bytes serve while every line is kept and they hold the lines one after
  // the other; else the kept lines are copied.
  bool shared = in_order(lines, text.get());
  // Every line is UTF-8 when the bytes that hold them all are: an LF never cuts a character.
  const bool utf8 =
      shared &&
      is_valid_utf8(std::string_view(
          lines.front().data(), lines.back().data() + lines.back().size() - lines.front().data()));
  int depth = 0;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::string decoded;
    const std::string_view line = utf8 ? lines[index] : line_text(lines[index], decoded);
    const std::string_view name = line_name(line);
    const bool begin = is_named(name, "BEGIN");
    const bool end = is_named(name, "END");
    if (begin) {
      ++depth;
      const std::string_view kind = value_of(line);
      if (depth == 2 && (is_named(kind, "STANDARD") || is_named(kind, "DAYLIGHT"))) {
        open.emplace();
      }
    }
    const bool keep = depth == 1 || (depth == 2 && open);
    if (shared && (!keep || line.data() != lines[index].data())) {
      shared = false;
      for (std::size_t before = 0; before < index; ++before) {
        kept.append(lines[before]);
        kept += '\n';
      }
    }
    if (keep && !shared) {
      kept.append(line);
      kept += '\n';
    }
    if (end) {
      if (depth-- == 2 && open) {
        close(*open);
        open.reset();
      }
    }
    if (begin || end) continue;
    if (depth == 1 && is_named(name, "TZID")) {
      tzid = std::string(value_of(line));
    } else if (depth == 2 && open) {
      const std::string_view value = value_of(line);
      if (is_named(name, "DTSTART")) {
        std::string_view text = value;
        if (text.ends_with('Z')) text.remove_suffix(1);
        // Windows programs start their observances in 1601, before the calendar's years:
        // read from 1900 on, where their yearly rules have long been what they are.
        int year = 0;
        if (read_fixed_digits(text, 0, 4, year) && year < kFirstStepYear) {
          const std::string from_1900 =
              std::to_string(kFirstStepYear) + std::string(text.substr(4));
          open->start = parse_ics_local_datetime(from_1900);
        } else {
          open->start = parse_ics_local_datetime(text);
        }
      } else if (is_named(name, "TZOFFSETFROM")) {
        open->from = read_offset(value);
      } else if (is_named(name, "TZOFFSETTO")) {
        open->to = read_offset(value);
      } else if (is_named(name, "RRULE")) {
        open->rule = std::string(value);
      } else if (is_named(name, "RDATE")) {
        for_each_value(value, [&](std::string_view piece) {
          if (auto date = parse_ics_local_datetime(trim_white_space(piece)))
            open->dates.push_back(*date);
        });
      }
    }
  }
  if (!earliest) return nullptr;
  DefinedZone::Rules rules;
  if (!stepped->empty()) {
    rules.first_year = kLastInstantYear;
    rules.last_year = kFirstInstantYear;
    rules.lowest = rules.highest = stepped->front().to;
    for (const SteppedRule& rule : *stepped) {
      rules.first_year = std::min(rules.first_year, rule.first_year);
      rules.last_year = std::max(rules.last_year, rule.last_year);
      rules.lowest = std::min(rules.lowest, rule.to);
      rules.highest = std::max(rules.highest, rule.to);
    }
    rules.days = [stepped = std::shared_ptr<const std::vector<SteppedRule>>(stepped)](
                     date::local_days begin, date::local_days end) {
      std::vector<ZoneChange> out;
      const auto length = static_cast<std::size_t>((end - begin).count() + 1);
      // Each rule changes on a day at most once: the changes are held once, not grown.
      out.reserve(std::min(static_cast<std::size_t>(kChangesPerDay), stepped->size()) * length);
      std::vector<int> per_day(length);
      std::vector<date::local_days> days;
      std::vector<std::size_t> runs{0};
      std::int64_t periods = kPeriodsPerYear;
      const Day first(begin);
      const Day last(end);
      const Day january_1(date::local_days{date::year{first.year} / 1 / 1});
      const Day december_31(date::local_days{date::year{first.year} / 12 / 31});
      for (const SteppedRule& rule : *stepped) {
        ZoneWorkStop::check();
        rule_changes(rule, first, last, january_1, december_31, periods, per_day, days, out);
        const auto run = out.begin() + static_cast<std::ptrdiff_t>(runs.back());
        if (!std::is_sorted(run, out.end())) std::sort(run, out.end());
        if (out.size() != runs.back()) runs.push_back(out.size());
      }
      merge_runs(out, runs);
      return out;
    };
  }
  std::string_view kept_lines;
  if (shared) {
    kept_lines = std::string_view(lines.front().data(),
                                  lines.back().data() + lines.back().size() - lines.front().data());
  } else {
    text = std::make_shared<const std::string>(std::move(kept));
    kept_lines = *text;
  }
  return std::make_shared<const DefinedZone>(std::move(tzid), std::move(text), kept_lines,
                                             earliest->second, std::move(listed), std::move(rules),
                                             std::move(years));
}

}  // namespace ovmail::calendar
