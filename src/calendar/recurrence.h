#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.h"
#include "core/json.h"

// Occurrences of the stored events over a period: cancelled and declined events left out,
// recurring events expanded from their rule, excluded dates dropped, sorted by start.
namespace ovmail::calendar {

// At most this many periods of a rule are generated for one event.
inline constexpr int kMaxPeriods = 5000;

// The weekdays of a BYDAY value, 0 for Monday to 6 for Sunday, in the order given.
std::vector<int> parse_byday(std::string_view value);

// The occurrences of `events` that start before `to` and end after `from`, sorted by start
// (stable). `own_emails` are the user's addresses, to recognise the user among attendees.
std::vector<Occurrence> expand_events(std::vector<Event> events, Instant from, Instant to,
                                      const std::vector<std::string>& own_emails);

// The same over the calendar file.
std::vector<Occurrence> expand_occurrences(Instant from, Instant to,
                                           const std::vector<std::string>& own_emails);

void sort_occurrences(std::vector<Occurrence>& occurrences);

// Milliseconds since the epoch as an instant; 1970-01-01T00:00:00Z when out of range.
Instant instant_from_millis(std::int64_t millis);

// The answer of cal_between, as JSON text.
std::string cal_between(std::int64_t from_millis, std::int64_t to_millis,
                        const std::vector<std::string>& own_emails);

// ASCII letters compared without case, lengths equal.
bool same_address(std::string_view a, std::string_view b);

}  // namespace ovmail::calendar
