#include "calendar/series_move.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "calendar/ics_writer.h"
#include "calendar/recurrence.h"
#include "calendar/recurrence_rule.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using date::days;
using date::local_days;
using std::chrono::floor;
using std::chrono::seconds;

// Where the value of the rule's part `key` lies (its last one, as the rule reads).
std::optional<std::pair<std::size_t, std::size_t>> part_span(std::string_view rule,
                                                             std::string_view key) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  std::size_t pos = 0;
  while (pos <= rule.size()) {
    const std::size_t end = std::min(rule.find(';', pos), rule.size());
    const std::string_view part = rule.substr(pos, end - pos);
    const std::size_t equals = part.find('=');
    if (equals != std::string_view::npos &&
        ascii_iequals(trim_white_space(part.substr(0, equals)), key))
      found = std::pair(pos + equals + 1, end - pos - equals - 1);
    pos = end + 1;
  }
  return found;
}

int day_number(local_days day) {
  return static_cast<int>(static_cast<unsigned>(date::year_month_day{day}.day()));
}

int month_length(local_days day) {
  const date::year_month_day ymd{day};
  return static_cast<int>(static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day()));
}

// The day within its month as BYMONTHDAY counts it: from the first (15) or from the last (-1).
int counted_day(local_days day, bool from_end) {
  return from_end ? day_number(day) - month_length(day) - 1 : day_number(day);
}

// The day's place among the days of its weekday in its month, as BYDAY counts it: 2 for the
// second, -1 for the last.
int place_in_month(local_days day, bool from_end) {
  return from_end ? -((month_length(day) - day_number(day)) / 7 + 1)
                  : (day_number(day) - 1) / 7 + 1;
}

// The days the wall clock moved from one time to another: its dates, not its hours, so that a
// time moved 23 hours across midnight is a day later.
days days_between(LocalTime from, LocalTime to) { return floor<days>(to) - floor<days>(from); }

// The period of the rule, counted from its start's, that holds `day`; nothing when the rule's
// steps pass over it.
std::optional<std::int64_t> period_holding(const Rule& rule, local_days first, local_days day) {
  const auto months = [](local_days of) {
    const date::year_month_day ymd{of};
    return std::int64_t{static_cast<int>(ymd.year())} * 12 + static_cast<unsigned>(ymd.month());
  };
  const auto week = [&rule](local_days of) {
    return of - days((weekday_of(of) - rule.week_start + 7) % 7);
  };
  std::int64_t steps = 0;
  switch (rule.frequency) {
    case Frequency::Daily:
      steps = (day - first).count();
      break;
    case Frequency::Weekly:
      steps = (week(day) - week(first)).count() / 7;
      break;
    case Frequency::Monthly:
      steps = months(day) - months(first);
      break;
    case Frequency::Yearly:
      steps = (months(day) - 1) / 12 - (months(first) - 1) / 12;
      break;
  }
  if (steps < 0 || steps % rule.interval != 0) return std::nullopt;
  return steps / rule.interval;
}

// The days of a period of the rule, as the expansion steps them.
std::vector<local_days> days_of_period(const Rule& rule, local_days first, std::int64_t index) {
  std::vector<local_days> out;
  if (rule.plain() &&
      (rule.frequency == Frequency::Monthly || rule.frequency == Frequency::Yearly)) {
    const std::int64_t months =
        index * rule.interval * (rule.frequency == Frequency::Yearly ? 12 : 1);
    if (auto day = month_candidate(date::year_month_day{first}, seconds(0), months))
      out.push_back(floor<days>(*day));
    return out;
  }
  period_days(rule, first, index, out);
  return out;
}

bool within(LocalTime time) {
  return within_instant_years(date::sys_seconds{time.time_since_epoch()});
}

// Where the occurrences of a series go when its start moves (DateMove::occurrence). A date of
// RDATE moves as its value does; the start goes to the new start; an occurrence of a rule that
// follows its start goes to the same place in the same period, one of a rule that keeps its
// days stays on its day, either at the new start's time (the same one among the rule's times of
// the day). Anything else takes the start's clock step.
class OccurrenceMove {
 public:
  OccurrenceMove(const Event& before, const Event& after, bool follows,
                 std::function<Instant(Instant)> time)
      : m_zone(series_zone(after)),
        m_from(series_local_start(before)),
        m_to(series_local_start(after)),
        m_old_start(before.start),
        m_new_start(after.start),
        m_follows(follows),
        m_time(std::move(time)),
        m_to_utc(m_zone) {
    for (const RecurrenceDate& date : before.rdates) m_dates.emplace_back(date.start, date.date);
    // Looked up for each exception: sorted, so that many of them cost a search each.
    std::sort(m_dates.begin(), m_dates.end());
    if (!has_rule(before) || !has_rule(after)) return;
    m_old_rule = read_rule(*before.rrule);
    m_new_rule = read_rule(*after.rrule);
    const local_days old_first = floor<days>(m_from);
    const local_days new_first = floor<days>(m_to);
    m_old_times = day_times(*m_old_rule, m_from - LocalTime{old_first});
    m_new_times = day_times(*m_new_rule, m_to - LocalTime{new_first});
  }

  Instant operator()(Instant at) {
    const auto date = std::lower_bound(m_dates.begin(), m_dates.end(), std::pair(at, false));
    if (date != m_dates.end() && date->first == at) {
      if (!date->second) return m_time(at);
      // A date is the machine's midnight, moved by the days its start moved.
      const LocalTime moved = to_local(at) + days_between(m_from, m_to);
      return within(moved) ? local_to_utc(moved) : at;
    }
    if (at == m_old_start) return m_new_start;
    if (m_old_rule) {
      const auto placed = place(m_zone.to_local(floor<seconds>(at)));
      if (placed && within(*placed)) return m_to_utc(*placed);
    }
    return m_time(at);
  }

 private:
  std::optional<LocalTime> place(LocalTime at) {
    const local_days day = floor<days>(at);
    const auto time = std::find(m_old_times.begin(), m_old_times.end(), at - LocalTime{day});
    if (time == m_old_times.end() || m_old_times.size() != m_new_times.size()) return std::nullopt;
    const seconds new_time = m_new_times[static_cast<std::size_t>(time - m_old_times.begin())];
    if (!m_follows) return LocalTime{day} + new_time;
    const local_days old_first = floor<days>(m_from);
    const auto period = period_holding(*m_old_rule, old_first, day);
    if (!period) return std::nullopt;
    // Exceptions come mostly in order, several to a period: its days are worked out once.
    if (period != m_period) {
      m_period = period;
      m_old_days = days_of_period(*m_old_rule, old_first, *period);
      m_new_days = days_of_period(*m_new_rule, floor<days>(m_to), *period);
    }
    const auto found = std::find(m_old_days.begin(), m_old_days.end(), day);
    if (found == m_old_days.end() || m_old_days.size() != m_new_days.size()) return std::nullopt;
    return LocalTime{m_new_days[static_cast<std::size_t>(found - m_old_days.begin())]} + new_time;
  }

  Zone m_zone;
  LocalTime m_from;
  LocalTime m_to;
  Instant m_old_start;
  Instant m_new_start;
  bool m_follows;
  std::function<Instant(Instant)> m_time;
  LocalToUtc m_to_utc;
  std::vector<std::pair<Instant, bool>> m_dates;  // each RDATE, and whether it is a date
  std::optional<Rule> m_old_rule;
  std::optional<Rule> m_new_rule;
  std::vector<seconds> m_old_times;
  std::vector<seconds> m_new_times;
  std::optional<std::int64_t> m_period;
  std::vector<local_days> m_old_days;
  std::vector<local_days> m_new_days;
};

// How the dates of `before`, moved to the start of `after`, go: RDATE values by the start's
// clock step (dates by its days), exceptions with the occurrences they named.
DateMove dates_move(const Event& before, const Event& after, bool follows) {
  const Zone zone = series_zone(after);
  const LocalTime from = series_local_start(before);
  const LocalTime to = series_local_start(after);
  const auto step = to - from;
  const auto plain = after.start - before.start;
  DateMove move;
  move.days = days_between(from, to);
  // An occurrence takes the same wall-clock step in the series' zone as its start took, read
  // as the series' own stepping reads it, so that occurrences past a change of clocks follow
  // it. A time the step would take out of the years an instant holds stays where it was.
  move.time = [=, to_utc = LocalToUtc(zone)](Instant at) mutable {
    if (!zone) return at + plain;
    const LocalTime moved = zone.to_local(floor<seconds>(at)) + step;
    return within(moved) ? to_utc(moved) : at;
  };
  move.occurrence = OccurrenceMove(before, after, follows, move.time);
  return move;
}

// The series with its rule's occurrences alone: no exception, date or attendee to hide one.
Event bare_rule(const Event& series) {
  Event bare = series;
  bare.exdates.clear();
  bare.rdates.clear();
  bare.attendees.clear();
  bare.status = "CONFIRMED";
  return bare;
}

// The last occurrence of the series' rule that its UNTIL lets in, where the rule has one.
std::optional<Instant> last_until(const Event& series) {
  const Rule rule = read_series_rule(series);
  if (!rule.until || *rule.until < series.start) return std::nullopt;
  Event bare = bare_rule(series);
  // The period before the end holds the last occurrence.
  constexpr std::int64_t kPeriodDays[] = {1, 7, 31, 366};
  const days reach(static_cast<int>(kPeriodDays[static_cast<int>(rule.frequency)] *
                                    std::min<std::int64_t>(rule.interval, 1000)) +
                   1);
  const date::sys_seconds until = floor<seconds>(*rule.until);
  const date::sys_seconds start = floor<seconds>(series.start);
  const Instant from{until - start > reach ? until - reach : start};
  const std::vector<Occurrence> found =
      expand_events({std::move(bare)}, from, *rule.until + seconds(1), {});
  if (found.empty() || found.back().notice == kEventCut) return std::nullopt;
  return found.back().start;
}

// An UNTIL moved with its series, in the form it was written, by the step its last occurrence
// took on the series' clock (`from` to `to`): a date by the days that occurrence moved, a UTC
// time as that occurrence, a time without zone by the wall-clock step.
std::optional<std::string> moved_until(std::string_view value, const Zone& zone, LocalTime from,
                                       LocalTime to) {
  value = trim_white_space(value);
  int year = 0, month = 0, day = 0;
  if (value.size() == 8 && read_fixed_digits(value, 0, 4, year) &&
      read_fixed_digits(value, 4, 2, month) && read_fixed_digits(value, 6, 2, day)) {
    const date::year_month_day date{date::year{year} / month / day};
    if (!date.ok()) return std::nullopt;
    return date::format("%Y%m%d", local_days{date} + days_between(from, to));
  }
  if (value.ends_with('Z') || value.ends_with('z')) {
    const auto until = parse_ics_local_datetime(value.substr(0, value.size() - 1));
    if (!until) return std::nullopt;
    const LocalTime moved =
        zone.to_local(date::sys_seconds{until->time_since_epoch()}) + (to - from);
    if (!within(moved)) return std::nullopt;
    return format_ics_utc(LocalToUtc(zone)(moved));
  }
  if (auto until = parse_ics_local_datetime(value)) {
    if (!within(*until + (to - from))) return std::nullopt;
    return date::format("%Y%m%dT%H%M%S", *until + (to - from));
  }
  return std::nullopt;
}

// A date value moved by days; nothing when it does not read or would leave the years read.
std::optional<std::string> moved_date(std::string_view value, date::days days) {
  const auto ymd = read_date(trim_white_space(value));
  if (!ymd) return std::nullopt;
  const date::local_days moved = date::local_days(*ymd) + days;
  if (!within_instant_years(date::sys_days{moved.time_since_epoch()})) return std::nullopt;
  return date::format("%Y%m%d", moved);
}

// `instant` written in the form of `value`, a date-time read in `zone`: in UTC, or at the clock
// time of its zone (the machine's without one).
std::string written_like(std::string_view value, Instant instant, const Zone& zone) {
  if (trim_white_space(value).ends_with('Z')) return format_ics_utc(instant);
  const auto whole = floor<seconds>(instant);
  return date::format("%Y%m%dT%H%M%S", zone ? zone.to_local(whole) : to_local(instant));
}

// An exception's value moved where the occurrence it names goes, in the form it was written in;
// nothing when it stays as written.
std::optional<std::string> moved_exception(std::string_view value, const Zone& zone,
                                           const DateMove& move) {
  const auto at = read_datetime(value, zone);
  if (!at) return std::nullopt;
  const Instant moved = move.occurrence(at->instant);
  if (!at->date_only) return written_like(value, moved, zone);
  const date::local_days day = floor<date::days>(to_local(moved));
  if (!within_instant_years(date::sys_days{day.time_since_epoch()})) return std::nullopt;
  return date::format("%Y%m%d", day);
}

// One value of a date line moved (see moved_date_line); nothing when it stays as written.
std::optional<std::string> moved_value(std::string_view value, bool period, const Zone& zone,
                                       const DateMove& move) {
  const auto parts = period_parts(value, period);
  if (!parts) return std::nullopt;
  const auto [first, second] = *parts;
  const auto start = read_datetime(first, zone);
  if (!start) return std::nullopt;
  const std::optional<std::string> out = start->date_only
                                             ? moved_date(first, move.days)
                                             : written_like(first, move.time(start->instant), zone);
  if (!out || !period) return out;
  // A duration keeps the length as it is; an end keeps it from where the start now lies.
  if (is_duration(second)) return *out + "/" + std::string(second);
  const auto end = read_datetime(second, zone);
  const auto moved = read_datetime(*out, zone);
  if (!end || !moved) return std::nullopt;
  std::optional<std::string> moved_end;
  if (end->date_only) {
    moved_end = moved_date(second, move.days);
  } else {
    const date::sys_seconds at =
        floor<seconds>(moved->instant) + floor<seconds>(end->instant - start->instant);
    if (within_instant_years(at)) moved_end = written_like(second, Instant{at}, zone);
  }
  if (!moved_end) return std::nullopt;
  return *out + "/" + *moved_end;
}

}  // namespace

bool within_instant_years(date::sys_seconds time) {
  const date::year year = date::year_month_day{floor<date::days>(time)}.year();
  return year >= date::year{kFirstInstantYear} && year <= date::year{kLastInstantYear};
}

std::string moved_date_line(std::string_view line, CalendarContext& context, const DateMove& move,
                            DateLine kind) {
  std::string decoded;
  const auto parts = read_date_line(line, context, decoded);
  if (!parts) return std::string(line);
  std::string out(parts->head);
  out += ':';
  bool first = true;
  for_each_value(parts->values, [&](std::string_view piece) {
    if (!std::exchange(first, false)) out += ',';
    const auto moved = kind == DateLine::Exception
                           ? moved_exception(piece, parts->zone, move)
                           : moved_value(piece, parts->period, parts->zone, move);
    out += moved ? std::string_view(*moved) : piece;
  });
  return out;
}

FollowedRule rule_following_start(std::string_view text, local_days from, local_days to) {
  FollowedRule out{false, std::string(text)};
  const Rule rule = read_rule(text);
  if (rule.beyond || !rule.setpos.empty() || !rule.yeardays.empty() || !rule.weeknos.empty())
    return out;
  const bool yearly = rule.frequency == Frequency::Yearly;
  // Places and days of the month count within the month of a monthly rule, or of a yearly
  // rule's one month.
  const bool in_month = rule.frequency == Frequency::Monthly || (yearly && rule.months.any());
  // A day part follows only between days that every month has, so that the series keeps the
  // months (or years) it visits: a fifth Friday or a 31st is not in every month, nor 29
  // February in every year.
  const bool every_year = yearly && rule.months.any();
  const auto in_every_month = [every_year](int day, local_days at) {
    const bool leap_day =
        date::year_month_day{at}.month() == date::February && (day == 29 || day == -29);
    return every_year ? !leap_day : day >= -28 && day <= 28;
  };
  std::vector<std::pair<std::string_view, std::string>> parts;
  if (rule.months.any()) {
    const auto month = [](local_days day) {
      return static_cast<unsigned>(date::year_month_day{day}.month());
    };
    if (!yearly || rule.months.count() != 1 || !rule.months.test(month(from) - 1)) return out;
    parts.emplace_back("BYMONTH", std::to_string(month(to)));
  }
  if (!rule.weekdays.empty()) {
    const WeekdayEntry entry = rule.weekdays.front();
    if (rule.weekdays.size() != 1 || !rule.monthdays.empty() || entry.weekday != weekday_of(from))
      return out;
    std::string value(weekday_letters(weekday_of(to)));
    if (entry.ordinal == 0 && (rule.frequency != Frequency::Weekly || rule.months.any()))
      return out;
    if (entry.ordinal != 0) {
      const int place = place_in_month(to, entry.ordinal < 0);
      if (!in_month || place_in_month(from, entry.ordinal < 0) != entry.ordinal ||
          std::abs(entry.ordinal) > 4 || std::abs(place) > 4)
        return out;
      value.insert(0, std::to_string(place));
    }
    parts.emplace_back("BYDAY", std::move(value));
  }
  if (!rule.monthdays.empty()) {
    const int day = rule.monthdays.front();
    const int moved = counted_day(to, day < 0);
    if (rule.monthdays.size() != 1 || !in_month || counted_day(from, day < 0) != day ||
        !in_every_month(day, from) || !in_every_month(moved, to))
      return out;
    parts.emplace_back("BYMONTHDAY", std::to_string(moved));
  }
  out.follows = true;
  if (from == to) return out;
  for (const auto& [key, value] : parts) {
    if (const auto span = part_span(out.text, key))
      out.text.replace(span->first, span->second, value);
  }
  return out;
}

namespace {

// The end the rule had goes with the last occurrence it let in, when the rule sent still has it.
void move_until(Event& series, const Event& stored, const DateMove& move) {
  if (!has_rule(series) || !has_rule(stored)) return;
  std::string& rule = *series.rrule;
  const auto sent = part_span(rule, "UNTIL");
  const auto had = part_span(*stored.rrule, "UNTIL");
  if (!sent || !had ||
      std::string_view(rule).substr(sent->first, sent->second) !=
          std::string_view(*stored.rrule).substr(had->first, had->second))
    return;
  const Zone zone = series_zone(series);
  LocalTime from = series_local_start(stored);
  LocalTime to = series_local_start(series);
  if (const auto last = last_until(stored)) {
    from = zone.to_local(floor<seconds>(*last));
    to = zone.to_local(floor<seconds>(move.occurrence(*last)));
  }
  if (auto until =
          moved_until(std::string_view(rule).substr(sent->first, sent->second), zone, from, to))
    rule.replace(sent->first, sent->second, *until);
}

// The starts of the series' rule alone (its start among them) from `from` to `to`, in order:
// every one, though more than one answer of the expansion shows.
std::vector<Instant> rule_starts(const Event& series, Instant from, Instant to) {
  const std::vector<Event> bare{bare_rule(series)};
  std::vector<Instant> out;
  while (from < to) {
    const std::vector<Occurrence> found = expand_events(bare, from, to, {});
    for (const Occurrence& occurrence : found) {
      if (occurrence.start >= from) out.push_back(occurrence.start);
    }
    // A cut answer goes on after its last start; one filled with occurrences begun before
    // `from` (lasting longer than a thousand of its steps) cannot, and ends it.
    if (found.empty() || found.back().notice != kEventCut || found.back().start < from) break;
    from = found.back().start + std::chrono::nanoseconds(1);
  }
  return out;
}

}  // namespace

DateMove move_series(Event& series, const Event& stored, bool same_day) {
  bool follows = !same_day;
  if (has_rule(stored)) {
    const FollowedRule followed =
        rule_following_start(*stored.rrule, floor<days>(series_local_start(stored)),
                             floor<days>(series_local_start(series)));
    // On the same day every occurrence stays on its own day, at the new time.
    follows = follows && followed.follows;
    if (has_rule(series) && *series.rrule == *stored.rrule) series.rrule = followed.text;
  }
  DateMove move = dates_move(stored, series, follows);
  // The exceptions the series had go with their occurrences; one the save adds is taken as
  // sent.
  std::vector<Instant> held = stored.exdates;
  std::sort(held.begin(), held.end());
  for (Instant& exdate : series.exdates) {
    if (std::binary_search(held.begin(), held.end(), exdate)) exdate = move.occurrence(exdate);
  }
  move_until(series, stored, move);
  return move;
}

namespace {

// The rule without its end (COUNT, UNTIL), so that its occurrences can be compared beyond it.
std::string without_end(std::string rule) {
  for (const std::string_view key : {"COUNT", "UNTIL"}) {
    while (const auto span = part_span(rule, key)) {
      // The part with its name and the ";" before it (or after it, for the first).
      std::size_t begin = rule.rfind(';', span->first);
      begin = begin == std::string::npos ? 0 : begin;
      std::size_t end = span->first + span->second;
      if (begin == 0 && end < rule.size()) ++end;
      rule.erase(begin, end - begin);
    }
  }
  return rule;
}

// Whether each occurrence of the stored series' rule, moved by the clock step `step`, is an
// occurrence of the moved series' rule, in the same order: the moved rule is then the same
// series a step later. Looked at over the rules' first few hundred occurrences.
bool every_occurrence_moves(const Event& stored, const Event& moved, std::chrono::seconds step) {
  constexpr std::size_t kLooked = 400;
  const Zone zone = series_zone(stored);
  const auto horizon = [](const Event& series) {
    const Rule rule = read_rule(*series.rrule);
    constexpr std::int64_t kPeriodDays[] = {1, 7, 31, 366};
    const std::int64_t span =
        kPeriodDays[static_cast<int>(rule.frequency)] * std::min<std::int64_t>(rule.interval, 1000);
    return series.start + days(std::min<std::int64_t>(span * kLooked, 200 * 366));
  };
  // The rules themselves, whatever their ends: a few occurrences agreeing by chance do not
  // make the same series.
  Event was = stored;
  was.rrule = without_end(*stored.rrule);
  std::vector<Instant> had = rule_starts(was, stored.start, horizon(was));
  if (had.size() > kLooked) had.resize(kLooked);
  if (had.empty()) return false;
  LocalToUtc to_utc(zone);
  std::vector<Instant> shifted;
  for (const Instant at : had) {
    const LocalTime moved_at = zone.to_local(floor<seconds>(at)) + step;
    if (!within(moved_at)) return false;
    shifted.push_back(to_utc(moved_at));
  }
  Event open = moved;
  open.rrule = without_end(*moved.rrule);
  // Looked at from the day before: nothing of the rule lies before its start, and a view
  // opening at the very start of a whole day of 25 hours misses it.
  return rule_starts(open, moved.start - days(1), shifted.back() + seconds(1)) == shifted;
}

}  // namespace

SeriesSave save_series(Event sent, const Event& stored, Instant opened) {
  SeriesSave out;
  const Zone zone = series_zone(stored);
  // The end of the series from its start: as many whole days as the occurrence given (days of
  // 23 or 25 hours included), else as long.
  const auto ending = [&zone, length = sent.end - sent.start,
                       days_long = floor<days>(zone.to_local(floor<seconds>(sent.end))) -
                                   floor<days>(zone.to_local(floor<seconds>(sent.start))),
                       all_day = sent.allDay](Instant start) {
    if (!all_day) return start + length;
    const LocalTime end = zone.to_local(floor<seconds>(start)) + days_long;
    return within(end) ? LocalToUtc(zone)(end) : start + length;
  };
  const LocalTime from = zone.to_local(floor<seconds>(opened));
  const LocalTime to = zone.to_local(floor<seconds>(sent.start));
  if (from == to) {
    // The occurrence stays: the series keeps its start and takes the length given.
    sent.start = stored.start;
    sent.end = ending(stored.start);
    out.series = std::move(sent);
    return out;
  }
  const seconds step = to - from;
  const LocalTime start = series_local_start(stored) + step;
  const bool same_day = floor<days>(from) == floor<days>(to);
  Event whole = sent;
  if (within(start)) {
    whole.start = LocalToUtc(zone)(start);
    whole.end = ending(whole.start);
  }
  // A rule the page changed too is the user's new series, from the start moved.
  const bool new_rule =
      has_rule(sent) != has_rule(stored) || (has_rule(sent) && *sent.rrule != *stored.rrule);
  bool moves_whole = same_day || new_rule || !has_rule(stored);
  if (!moves_whole && within(start)) {
    const FollowedRule followed = rule_following_start(
        *stored.rrule, floor<days>(series_local_start(stored)), floor<days>(start));
    if (followed.follows) {
      Event moved = whole;
      moved.rrule = followed.text;
      moves_whole = every_occurrence_moves(stored, moved, step);
    }
  }
  if (moves_whole && within(start)) {
    out.move = move_series(whole, stored, same_day);
    out.series = std::move(whole);
    return out;
  }
  // The rule keeps its days: the occurrence named goes alone, the series stays as it was.
  Event alone = sent;
  alone.recurrenceId = opened;
  alone.rrule.reset();
  alone.exdates.clear();
  alone.rdates.clear();
  alone.dayLength.reset();
  sent.start = stored.start;
  sent.end = stored.end;
  sent.dayLength = stored.dayLength;
  out.series = std::move(sent);
  out.alone = std::move(alone);
  return out;
}

bool override_adds_nothing(const Event& override_event, const Event& series) {
  // Whole days last as many days, whatever a change of hour does to their hours.
  const auto length = [](const Event& event) -> std::chrono::nanoseconds {
    if (!event.allDay) return event.end - event.start;
    return floor<days>(to_local(event.end)) - floor<days>(to_local(event.start));
  };
  if (!override_event.recurrenceId || override_event.start != *override_event.recurrenceId ||
      length(override_event) != length(series))
    return false;
  const auto page_fields = [](const Event& event) {
    return std::tie(event.summary, event.location, event.description, event.allDay,
                    event.organizerEmail, event.organizerName, event.attendees, event.status,
                    event.reminderMinutes, event.accountId);
  };
  return page_fields(override_event) == page_fields(series);
}

}  // namespace ovmail::calendar
