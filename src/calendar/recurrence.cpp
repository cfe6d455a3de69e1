#include "calendar/recurrence.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "calendar/ics_reader.h"
#include "calendar/store.h"
#include "calendar/time_zones.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;
using date::days;

enum class Frequency { Daily, Weekly, Monthly, Yearly };

struct Rule {
  Frequency frequency = Frequency::Weekly;
  std::int64_t interval = 1;
  std::optional<std::uint64_t> count;
  std::optional<Instant> until;
  std::vector<int> byday;
};

std::string upper_trimmed(std::string_view text) {
  std::string out(trim_white_space(text));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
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
      if (auto until = parse_ics_datetime(value, std::nullopt)) rule.until = until->instant;
    } else if (key == "BYDAY") {
      rule.byday = parse_byday(value);
    }
  }
  return rule;
}

// Wall-clock candidates beyond these days are not generated: they could not become instants.
constexpr date::local_days kFirstDay{date::year{1679} / 1 / 1};
constexpr date::local_days kLastDay{date::year{2261} / 12 / 31};

// The candidate of a month offset, or nothing when its date leaves the representable years.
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

class Expansion {
 public:
  Expansion(const Event& event, const std::shared_ptr<const Event>& shared, Instant from,
            Instant to, LocalToUtc& local_to_utc, std::vector<Occurrence>& out)
      : m_event(event),
        m_shared(shared),
        m_from(from),
        m_to(to),
        m_local_to_utc(local_to_utc),
        m_out(out) {
    m_duration = event.end - event.start;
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

  void run(const Rule& rule) {
    const LocalTime local_start = to_local(m_event.start);
    const date::local_days start_day = floor<days>(local_start);
    const seconds time_of_day = local_start - start_day;
    const date::year_month_day start_ymd{start_day};
    // Monday of the start's week.
    const date::local_days week_start =
        start_day - days((date::weekday{start_day}.iso_encoding() - 1));
    std::vector<int> byday = rule.byday;
    for (std::int64_t j = 0; j < kMaxPeriods; ++j) {
      if (rule.count && m_counted >= *rule.count) return;
      const std::int64_t step = j * rule.interval;
      switch (rule.frequency) {
        case Frequency::Daily:
        case Frequency::Weekly: {
          const std::int64_t day_step = rule.frequency == Frequency::Daily ? step : step * 7;
          if (rule.frequency == Frequency::Weekly && !byday.empty()) {
            if (!within(week_start, day_step + 6)) return;
            const date::local_days week = week_start + days(day_step);
            m_week.clear();
            for (int weekday : byday) {
              const LocalTime candidate = LocalTime{week + days(weekday)} + time_of_day;
              if (candidate >= local_start) m_week.push_back(candidate);
            }
            std::stable_sort(m_week.begin(), m_week.end());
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
  // A step that carries the candidate past the representable dates ends the expansion.
  static bool within(date::local_days base, std::int64_t day_step) {
    return day_step <= (kLastDay - base).count();
  }

  // One candidate; false when the expansion of the event ends.
  bool take(const Rule& rule, LocalTime candidate) {
    if (rule.count && m_counted >= *rule.count) return false;
    // Most candidates of a long series lie far before the period: their local time tells, to
    // within a day, where their instant falls, and the exact conversion is skipped.
    const Instant approx{candidate.time_since_epoch()};
    const auto margin = hours(26);
    const bool clearly_before_until = !rule.until || approx + margin <= *rule.until;
    if (clearly_before_until && approx + margin < m_to && approx + margin + m_duration <= m_from) {
      ++m_counted;
      return true;
    }
    const Instant start = m_local_to_utc(candidate);
    if (rule.until && start > *rule.until) return false;
    if (start >= m_to) return false;
    ++m_counted;
    if (excluded(start, candidate)) return true;
    const Instant end = start + m_duration;
    if (end > m_from) m_out.push_back({m_shared, start, end});
    return true;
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
  LocalToUtc& m_local_to_utc;
  std::vector<Occurrence>& m_out;
  Instant::duration m_duration{};
  std::uint64_t m_counted = 0;
  std::vector<date::local_days> m_ex_days;
  std::vector<sys_time<minutes>> m_ex_minutes;
  std::vector<LocalTime> m_week;
};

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

std::vector<int> parse_byday(std::string_view value) {
  static constexpr std::string_view kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    std::string letters;
    for (char c : value.substr(start, end - start)) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters += c;
    }
    for (int day = 0; day < 7; ++day) {
      if (letters == kDays[day]) out.push_back(day);
    }
    start = end + 1;
  }
  return out;
}

std::vector<Occurrence> expand_events(std::vector<Event> events, Instant from, Instant to,
                                      const std::vector<std::string>& own_emails) {
  std::vector<Occurrence> out;
  const Overrides overrides = overrides_of(events);
  // Shared by the events: their occurrences mostly fall in the same spans of one offset.
  LocalToUtc local_to_utc;
  for (Event& event : events) {
    if (ascii_lower(event.status) == "cancelled") continue;
    if (!event.attendees.empty() && declined_by_user(event, own_emails)) continue;
    if (!event.rrule || trim_white_space(*event.rrule).empty()) {
      if (event.start < to && event.end > from) {
        const Instant start = event.start;
        const Instant end = event.end;
        out.push_back({std::make_shared<const Event>(std::move(event)), start, end});
      }
      continue;
    }
    // Moved, not copied: every occurrence of the series shares it.
    const Rule rule = read_rule(*event.rrule);
    const auto shared = std::make_shared<const Event>(std::move(event));
    Expansion(*shared, shared, from, to, local_to_utc, out).run(rule);
  }
  drop_overridden(out, overrides);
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
                        const std::vector<std::string>& own_emails) {
  return occurrences_json_text(expand_occurrences(instant_from_millis(from_millis),
                                                  instant_from_millis(to_millis), own_emails));
}

}  // namespace ovmail::calendar
