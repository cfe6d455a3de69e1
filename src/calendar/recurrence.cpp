#include "calendar/recurrence.h"

#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "calendar/ics_reader.h"
#include "calendar/ics_values.h"
#include "calendar/recurrence_rule.h"
#include "calendar/store.h"
#include "calendar/time_zones.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;
using date::days;

// The length of an event, exact for any two instants: their difference may pass the 292 years
// that nanoseconds in 64 bits hold.
struct Span {
  seconds whole{};
  nanoseconds fraction{};
};

Span span_between(Instant start, Instant end) {
  const auto start_seconds = floor<seconds>(start);
  const auto end_seconds = floor<seconds>(end);
  return {end_seconds - start_seconds, (end - end_seconds) - (start - start_seconds)};
}

// instant + span, held at the limits of an instant.
Instant add_span(Instant instant, Span span) {
  const auto base = floor<seconds>(instant);
  const sys_seconds target = base + span.whole;
  if (target >= floor<seconds>(Instant::max()) - seconds(1)) return Instant::max();
  if (target <= ceil<seconds>(Instant::min()) + seconds(1)) return Instant::min();
  return Instant{target} + (instant - base) + span.fraction;
}

// Wall-clock candidates beyond these days are not generated: they could not become instants.
constexpr date::local_days kFirstDay{date::year{1679} / 1 / 1};
constexpr date::local_days kLastDay{date::year{2261} / 12 / 31};

// Whether the expansion steps the rule; else the series shows its first occurrence, with a
// notice. Times of the day make no sense for days (RFC 5545 rules them out for a DATE start).
bool stepped(const Rule& rule, const Event& event) {
  return !rule.beyond && !(event.allDay && rule.gives_times());
}

class Expansion {
 public:
  Expansion(const Event& event, const std::shared_ptr<const Event>& shared, Instant from,
            Instant to, Zone zone, LocalToUtc& local_to_utc, std::vector<Occurrence>& out)
      : m_event(event),
        m_shared(shared),
        m_from(from),
        m_to(to),
        m_zone(std::move(zone)),
        m_local_to_utc(local_to_utc),
        m_out(out) {
    m_duration = span_between(event.start, event.end);
    if (event.allDay) {
      // All-day occurrences last whole days, whatever a change of hour does to their length.
      m_length_days = floor<days>(to_local(event.end)) - floor<days>(to_local(event.start));
    }
    for (Instant exdate : event.exdates) {
      if (event.allDay) {
        m_ex_days.push_back(floor<days>(to_local(exdate)));
      } else {
        m_ex_minutes.push_back(floor<minutes>(exdate));
      }
    }
    // Looked up for every candidate: sorted, so that a long list costs a search, not a walk.
    std::sort(m_ex_days.begin(), m_ex_days.end());
    std::sort(m_ex_minutes.begin(), m_ex_minutes.end());
  }

  // The dates of RDATE, once the rule's occurrences are made: each once (a date the rule gives
  // too stays the rule's), excluded dates dropped, and the series held to its bound as the
  // rule's occurrences are, the rest said to be left out.
  void add_dates() {
    if (m_event.rdates.empty()) return;
    std::vector<Instant> rule_starts;
    for (std::size_t i = m_first; i < m_out.size(); ++i) rule_starts.push_back(m_out[i].start);
    std::sort(rule_starts.begin(), rule_starts.end());
    bool cut = m_out.size() > m_first && !m_out.back().notice.empty();
    for (const RecurrenceDate& date : m_event.rdates) {
      if (date.start >= m_to ||
          std::binary_search(rule_starts.begin(), rule_starts.end(), date.start))
        continue;
      const LocalTime local = local_in_zone(date.start);
      if (excluded(date.start, local)) continue;
      const Instant end = m_event.allDay ? all_day_end(local)
                          : date.end     ? *date.end
                                         : timed_end(date.start, local);
      if (end > m_from) m_out.push_back({m_shared, date.start, end});
    }
    const auto begin = m_out.begin() + static_cast<std::ptrdiff_t>(m_first);
    const auto earlier = [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; };
    std::stable_sort(begin, m_out.end(), earlier);
    const auto same = [](const Occurrence& a, const Occurrence& b) { return a.start == b.start; };
    m_out.erase(std::unique(begin, m_out.end(), same), m_out.end());
    if (m_out.size() - m_first > kMaxOccurrencesPerEvent) {
      m_out.resize(m_first + kMaxOccurrencesPerEvent);
      cut = true;
    }
    for (auto it = begin; it != m_out.end(); ++it) it->notice = {};
    if (cut) m_out.back().notice = kEventCut;
  }

  void run(const Rule& rule) {
    const LocalTime local_start = local_in_zone(m_event.start);
    const date::local_days start_day = floor<days>(local_start);
    const seconds time_of_day = local_start - start_day;
    // A rule that ends before its start still has that start (RFC 5545: DTSTART is the first
    // occurrence), and no other.
    const bool ends_before_start = rule.until && m_event.start > *rule.until;
    if (!stepped(rule, m_event) || ends_before_start) {
      // A rule beyond this expansion: its first occurrence only, never dates it may not have.
      Rule first_only = rule;
      first_only.count = std::min<std::uint64_t>(rule.count.value_or(1), 1);
      if (ends_before_start) first_only.until.reset();
      take(first_only, local_start);
      return;
    }
    // The start is the first occurrence whether or not the rule names its day, and COUNT
    // counts it (RFC 5545 3.3.10): a start moved off the rule's days still shows where it was
    // put. The rule's own candidates come after it.
    if (!take(rule, local_start)) return;
    m_first_taken = local_start;
    if (!rule.plain()) {
      run_by_periods(rule, local_start, day_times(rule, time_of_day));
      return;
    }
    const date::year_month_day start_ymd{start_day};
    // Monday of the start's week.
    const date::local_days week_start =
        start_day - days((date::weekday{start_day}.iso_encoding() - 1));
    for (std::int64_t j = 0; j < kMaxPeriods; ++j) {
      if (rule.count && m_counted >= *rule.count) return;
      const std::int64_t step = j * rule.interval;
      switch (rule.frequency) {
        case Frequency::Daily:
        case Frequency::Weekly: {
          const std::int64_t day_step = rule.frequency == Frequency::Daily ? step : step * 7;
          if (rule.frequency == Frequency::Weekly && !rule.byday.empty()) {
            if (!within(week_start, day_step + 6)) return;
            const date::local_days week = week_start + days(day_step);
            m_week.clear();
            for (int weekday : rule.byday) {
              const LocalTime candidate = LocalTime{week + days(weekday)} + time_of_day;
              if (candidate >= local_start) m_week.push_back(candidate);
            }
            std::sort(m_week.begin(), m_week.end());
            for (LocalTime candidate : m_week) {
              if (!take(rule, candidate)) return;
            }
          } else {
            if (!within(start_day, day_step)) return;
            if (!take(rule, LocalTime{start_day + days(day_step)} + time_of_day)) return;
          }
          break;
        }
        case Frequency::Monthly:
        case Frequency::Yearly: {
          const std::int64_t months_ahead = rule.frequency == Frequency::Monthly ? step : step * 12;
          if (months_ahead > 12 * 1000) return;  // far past every representable date
          if (auto candidate = month_candidate(start_ymd, time_of_day, months_ahead)) {
            if (!take(rule, *candidate)) return;
          }
          break;
        }
      }
    }
  }

 private:
  // The days of each period, each at the times of the rule, in order.
  void run_by_periods(const Rule& rule, LocalTime local_start, const std::vector<seconds>& times) {
    // BYSETPOS picks among the period's days and times together, by position: a period of a
    // year of minutes is never held whole.
    const bool pick_times = !rule.setpos.empty() && rule.gives_times();
    std::vector<date::local_days> period;
    std::vector<std::int64_t> positions;
    for (std::int64_t j = 0; j < kMaxPeriods; ++j) {
      if (rule.count && m_counted >= *rule.count) return;
      if (!period_days(rule, floor<days>(local_start), j, period)) return;
      if (!pick_times) {
        for (date::local_days day : period) {
          if (!take_day(rule, day, times, local_start)) return;
        }
        continue;
      }
      const auto size = static_cast<std::int64_t>(period.size() * times.size());
      positions.clear();
      for (int position : rule.setpos) {
        const std::int64_t at = position > 0 ? position - 1 : size + position;
        if (at >= 0 && at < size) positions.push_back(at);
      }
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
      const auto per_day = static_cast<std::int64_t>(times.size());
      for (std::int64_t at : positions) {
        const LocalTime candidate = LocalTime{period[static_cast<std::size_t>(at / per_day)]} +
                                    times[static_cast<std::size_t>(at % per_day)];
        if (candidate < local_start) continue;
        if (!take(rule, candidate)) return;
      }
    }
  }

  // One day's candidates; false when the expansion ends. A day wholly before the period only
  // counts its candidates, so that a rule of every minute costs a step per day there.
  bool take_day(const Rule& rule, date::local_days day, const std::vector<seconds>& times,
                LocalTime local_start) {
    const LocalTime midnight{day};
    if (midnight + times.back() < local_start) return true;
    if (midnight > local_start && clearly_before(rule, midnight + times.back())) {
      m_counted += times.size();
      return true;
    }
    for (seconds time : times) {
      if (midnight + time < local_start) continue;
      if (!take(rule, midnight + time)) return false;
    }
    return true;
  }

  // Whether a candidate lies, by its local time alone, before the period and before UNTIL:
  // within a day of it, whatever the zone's offset.
  bool clearly_before(const Rule& rule, LocalTime candidate) const {
    const Instant approx{candidate.time_since_epoch()};
    const auto margin = hours(26);
    const bool clearly_before_until = !rule.until || approx + margin <= *rule.until;
    const Span length = m_event.allDay ? Span{m_length_days, {}} : m_duration;
    return clearly_before_until && approx + margin < m_to &&
           add_span(approx + margin, length) <= m_from;
  }

  // A step that carries the candidate past the representable dates ends the expansion.
  static bool within(date::local_days base, std::int64_t day_step) {
    return day_step <= (kLastDay - base).count();
  }

  // Midnight after the last day; a length that carries it past the representable days holds it
  // at the last instant, as add_span does for timed occurrences.
  Instant all_day_end(LocalTime candidate) {
    const date::local_days end_day = floor<days>(candidate) + m_length_days;
    return end_day > kLastDay ? Instant::max() : m_local_to_utc(LocalTime{end_day});
  }

  LocalTime local_in_zone(Instant instant) const {
    const auto whole = floor<seconds>(instant);
    return m_zone.to_local(whole);
  }

  // One candidate; false when the expansion of the event ends.
  bool take(const Rule& rule, LocalTime candidate) {
    // The start was taken first: a candidate at it is the same occurrence.
    if (m_first_taken && candidate <= *m_first_taken) return true;
    if (rule.count && m_counted >= *rule.count) return false;
    // Most candidates of a long series lie far before the period: their local time tells, to
    // within a day, where their instant falls, and the exact conversion is skipped. They still
    // count towards COUNT.
    if (clearly_before(rule, candidate)) {
      ++m_counted;
      return true;
    }
    const Instant start = m_local_to_utc(candidate);
    if (rule.until && start > *rule.until) return false;
    if (start >= m_to) return false;
    ++m_counted;
    if (excluded(start, candidate)) return true;
    if (rule.gives_times() && skipped_twice(start, candidate)) return true;
    const Instant end = m_event.allDay ? all_day_end(candidate) : timed_end(start, candidate);
    if (end > m_from) {
      if (m_answered == kMaxOccurrencesPerEvent) {
        // A series past any calendar's need: the rest of it is left out, and said so.
        m_out.back().notice = kEventCut;
        return false;
      }
      m_out.push_back({m_shared, start, end});
      ++m_answered;
    }
    return true;
  }

  // The end of a timed occurrence; a length in days counts them on the series' clock, the same
  // time of day so many days later, whatever a change of hour does.
  Instant timed_end(Instant start, LocalTime local) {
    if (!m_event.dayLength) return add_span(start, m_duration);
    const std::int64_t day_count = m_event.dayLength->days;
    const std::int64_t first_day = (kFirstDay - floor<days>(local)).count();
    const std::int64_t last_day = (kLastDay - floor<days>(local)).count();
    if (day_count < first_day || day_count > last_day) return add_span(start, m_duration);
    const Instant day_end = m_local_to_utc(local + days(day_count));
    return add_span(day_end, Span{seconds(m_event.dayLength->seconds), {}});
  }

  // A time of the rule that a change of hour skips takes the instant of the hour after it,
  // which may be another time of the rule: that instant is one occurrence (RFC 5545), though
  // counted for each time.
  bool skipped_twice(Instant start, LocalTime candidate) {
    // Instants of skipped times come in order, a change of hour at most once a day.
    if (!m_skipped.empty() && m_skipped.back() + hours(26) < start) m_skipped.clear();
    if (std::binary_search(m_skipped.begin(), m_skipped.end(), start)) return true;
    if (m_zone.to_local(floor<seconds>(start)) != candidate) m_skipped.push_back(start);
    return false;
  }

  bool excluded(Instant start, LocalTime candidate) const {
    if (m_event.allDay) {
      const date::local_days day = floor<days>(candidate);
      return std::binary_search(m_ex_days.begin(), m_ex_days.end(), day);
    }
    const auto minute = floor<minutes>(start);
    return std::binary_search(m_ex_minutes.begin(), m_ex_minutes.end(), minute);
  }

  const Event& m_event;
  const std::shared_ptr<const Event>& m_shared;
  Instant m_from;
  Instant m_to;
  Zone m_zone;
  LocalToUtc& m_local_to_utc;
  std::vector<Occurrence>& m_out;
  std::size_t m_first = m_out.size();  // where this series' occurrences begin in m_out
  Span m_duration{};
  days m_length_days{};
  std::uint64_t m_counted = 0;
  std::optional<LocalTime> m_first_taken;  // the start, once taken
  std::size_t m_answered = 0;
  std::vector<date::local_days> m_ex_days;
  std::vector<sys_time<minutes>> m_ex_minutes;
  std::vector<LocalTime> m_week;
  std::vector<Instant> m_skipped;
};

// Keeps the earliest occurrences when there are more than an answer may hold; the last kept
// says that later ones were left out.
void bound_answer(std::vector<Occurrence>& out, std::size_t limit) {
  if (out.size() <= limit) return;
  const auto earlier = [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; };
  std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(limit - 1), out.end(),
                   earlier);
  const Instant last = out[limit - 1].start;
  out.resize(limit);
  for (Occurrence& occurrence : out) {
    if (occurrence.start == last) occurrence.notice = kAnswerCut;
  }
}

bool declined_by_user(const Event& event, const std::vector<std::string>& own_emails) {
  if (own_emails.empty()) return false;
  for (const Attendee& attendee : event.attendees) {
    for (const std::string& email : own_emails) {
      if (same_address(attendee.email, email)) return attendee.partstat == "DECLINED";
    }
  }
  return false;
}

// The occurrences of series that an override of the same uid replaces (RECURRENCE-ID): those
// show as the override alone, at its own time.
using Overrides = std::set<std::pair<std::string, Instant>>;

Overrides overrides_of(const std::vector<Event>& events) {
  Overrides out;
  for (const Event& event : events) {
    if (event.recurrenceId) out.emplace(event.uid, *event.recurrenceId);
  }
  return out;
}

void drop_overridden(std::vector<Occurrence>& occurrences, const Overrides& overrides) {
  if (overrides.empty()) return;
  std::erase_if(occurrences, [&overrides](const Occurrence& occurrence) {
    const Event& event = *occurrence.event;
    return !event.recurrenceId && overrides.contains({event.uid, occurrence.start});
  });
}

}  // namespace

bool same_address(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

std::optional<LocalTime> month_candidate(date::year_month_day first, seconds time_of_day,
                                         std::int64_t months_ahead) {
  const std::int64_t month_index = static_cast<std::int64_t>(static_cast<int>(first.year())) * 12 +
                                   static_cast<unsigned>(first.month()) - 1 + months_ahead;
  const std::int64_t year = month_index / 12;
  if (year < 1679 || year > 2261) return std::nullopt;
  const date::year_month ym{date::year{static_cast<int>(year)},
                            date::month{static_cast<unsigned>(month_index % 12 + 1)}};
  const date::day last = (ym / date::last).day();
  const date::day day = first.day() <= last ? first.day() : last;
  return LocalTime{date::local_days(ym / day)} + time_of_day;
}

Zone series_zone(const Event& event) {
  if (event.allDay || event.zone.empty()) return local_zone();
  if (event.ownZone.definition) return Zone(event.ownZone.definition);
  const date::time_zone* zone = zone_for_tzid(event.zone);
  return zone != nullptr ? zone : local_zone();
}

Rule read_series_rule(const Event& event) {
  Rule rule = read_rule(*event.rrule);
  if (!rule.until || event.allDay || event.zone.empty()) return rule;
  // The last UNTIL, as the rule reads it.
  std::string_view until;
  for (std::string_view rest = *event.rrule; !rest.empty();) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t equals = part.find('=');
    if (equals != std::string_view::npos &&
        ascii_iequals(trim_white_space(part.substr(0, equals)), "UNTIL"))
      until = trim_white_space(part.substr(equals + 1));
  }
  if (until.ends_with('Z') || until.ends_with('z')) return rule;
  // Without Z, the series' own clock: as its start reads, whatever the machine's zone.
  if (const auto read = read_datetime(until, series_zone(event))) rule.until = read->instant;
  return rule;
}

LocalTime series_local_start(const Event& event) {
  return series_zone(event).to_local(floor<seconds>(event.start));
}

void keep_own_rule(Event& event) {
  if (!event.rrule) return;
  const date::year_month_day first{floor<days>(series_local_start(event))};
  event.rrule = rule_as_kept(*event.rrule, first);
}

void read_foreign_rule(Event& event) {
  if (!event.rrule) return;
  const date::year_month_day first{floor<days>(series_local_start(event))};
  const std::string strict = rule_skipping_short_months(*event.rrule, first);
  if (strict != *event.rrule)
    event.rrule = strict;
  else
    keep_own_rule(event);
}

std::vector<Occurrence> expand_events(std::vector<Event> events, Instant from, Instant to,
                                      const std::vector<std::string>& own_emails) {
  std::vector<Occurrence> out;
  const Overrides overrides = overrides_of(events);
  // One converter per zone, shared by the events: their occurrences mostly fall in the same
  // spans of one offset.
  std::vector<std::pair<Zone, LocalToUtc>> converters;
  const auto converter = [&converters](const Zone& zone) -> LocalToUtc& {
    for (auto& [known, convert] : converters) {
      if (known == zone) return convert;
    }
    return converters.emplace_back(zone, LocalToUtc(zone)).second;
  };
  for (Event& event : events) {
    ZoneWorkStop::check();
    if (ascii_lower(event.status) == "cancelled") continue;
    if (!event.attendees.empty() && declined_by_user(event, own_emails)) continue;
    if (!is_series(event)) {
      if (event.start < to && event.end > from) {
        const Instant start = event.start;
        const Instant end = event.end;
        out.push_back({std::make_shared<const Event>(std::move(event)), start, end});
      }
    } else {
      // Moved, not copied: every occurrence of the series shares it. Dates alone (RDATE without
      // a rule) follow the start.
      Rule rule;
      if (has_rule(event))
        rule = read_series_rule(event);
      else
        rule.count = 1;
      const auto shared = std::make_shared<const Event>(std::move(event));
      const Zone zone = series_zone(*shared);
      const std::size_t first = out.size();
      Expansion expansion(*shared, shared, from, to, zone, converter(zone), out);
      expansion.run(rule);
      expansion.add_dates();
      if (!stepped(rule, *shared) && out.size() > first && out[first].notice.empty()) {
        out[first].notice = kRuleNotStepped;
      }
    }
    // Held within twice the answer's bound while the events are read.
    if (out.size() > 2 * kMaxAnswerOccurrences) bound_answer(out, kMaxAnswerOccurrences);
  }
  drop_overridden(out, overrides);
  bound_answer(out, kMaxAnswerOccurrences);
  sort_occurrences(out);
  return out;
}

std::vector<Occurrence> expand_occurrences(Instant from, Instant to,
                                           const std::vector<std::string>& own_emails) {
  return expand_events(load_calendar(), from, to, own_emails);
}

void sort_occurrences(std::vector<Occurrence>& occurrences) {
  std::stable_sort(occurrences.begin(), occurrences.end(),
                   [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
}

Instant instant_from_millis(std::int64_t millis) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (millis > kLimit || millis < -kLimit) return Instant{};
  return Instant{milliseconds(millis)};
}

std::string cal_between(std::int64_t from_millis, std::int64_t to_millis,
                        const std::vector<std::string>& own_emails, std::stop_token stop) {
  const ZoneWorkStop obeyed(std::move(stop));
  return occurrences_json_text(expand_occurrences(instant_from_millis(from_millis),
                                                  instant_from_millis(to_millis), own_emails),
                               kMaxAnswerBytes);
}

}  // namespace ovmail::calendar
