#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.h"
#include "calendar/recurrence_rule.h"
#include "calendar/time_zones.h"
#include "core/json.h"

// Occurrences of the stored events over a period: cancelled and declined events left out,
// recurring events expanded from their rule, excluded dates dropped, sorted by start.
namespace ovmail::calendar {

// At most this many periods of a rule are generated for one event.
inline constexpr int kMaxPeriods = 5000;

// Bounds of one answer against hostile calendars: a series shows at most this many
// occurrences in one answer (a daily series over 42 days shows 42), and an answer holds at most
// this many occurrences and bytes; what lies beyond is left out, the last occurrence kept
// carrying the notice that says so.
inline constexpr std::size_t kMaxOccurrencesPerEvent = 1000;
inline constexpr std::size_t kMaxAnswerOccurrences = 50'000;
inline constexpr std::size_t kMaxAnswerBytes = 32u << 20;
inline constexpr std::string_view kEventCut =
    "Trop de répétitions : seules les 1000 premières de cet événement sont montrées sur cette "
    "période.";
// The notice of a series whose rule this calendar does not step: its first occurrence alone.
inline constexpr std::string_view kRuleNotStepped =
    "Règle de répétition non prise en charge : seule la première occurrence de cet événement est "
    "montrée.";

// The zone a series is stepped in: the zone of its start for a timed event that names one,
// else the machine's (all-day events always: their dates are the machine's).
Zone series_zone(const Event& event);
// The rule of a series as it is stepped: an UNTIL without Z on its own zone's clock.
Rule read_series_rule(const Event& event);
// The wall-clock start of the event in its series zone.
LocalTime series_local_start(const Event& event);
// The start of a plain monthly or yearly rule `months_ahead` months after its first date: that
// day of the month, or the month's last where it has none; nothing when the date leaves the
// representable years.
std::optional<LocalTime> month_candidate(date::year_month_day first,
                                         std::chrono::seconds time_of_day,
                                         std::int64_t months_ahead);
// The event's rule as this calendar keeps it, for an event just read (see rule_as_kept).
void keep_own_rule(Event& event);
// The same for an event of another program: a plain monthly rule from the 29th-31st, or a
// yearly one from 29 February, skips the months without that day (RFC 5545), which the rule
// then says in so many words.
void read_foreign_rule(Event& event);

// The occurrences of `events` that start before `to` and end after `from`, sorted by start
// (stable). `own_emails` are the user's addresses, to recognise the user among attendees.
// Obeys the thread's ZoneWorkStop.
std::vector<Occurrence> expand_events(std::vector<Event> events, Instant from, Instant to,
                                      const std::vector<std::string>& own_emails);

// The same over the calendar file.
std::vector<Occurrence> expand_occurrences(Instant from, Instant to,
                                           const std::vector<std::string>& own_emails);

void sort_occurrences(std::vector<Occurrence>& occurrences);

// Milliseconds since the epoch as an instant; 1970-01-01T00:00:00Z when out of range.
Instant instant_from_millis(std::int64_t millis);

// The answer of cal_between, as JSON text; throws Stopped once `stop` is requested.
std::string cal_between(std::int64_t from_millis, std::int64_t to_millis,
                        const std::vector<std::string>& own_emails, std::stop_token stop = {});

// ASCII letters compared without case, lengths equal.
bool same_address(std::string_view a, std::string_view b);

}  // namespace ovmail::calendar
