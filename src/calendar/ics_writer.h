#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.h"

// iCalendar text (RFC 5545) from events: the calendar file and the part of invitation mails.
namespace ovmail::calendar {

inline constexpr std::string_view kProductId = "-//ORVELO//ORVELO Mail//FR";

// Whether each event's account is written: the calendar file keeps it (and the events without
// reminder are marked as such there), mails do not.
enum class FileForm { Mail, CalendarFile };

// The whole object: header, the method line when given, one VEVENT per event, stamped with
// the current time. Every physical line ends with CR LF and holds at most 75 octets.
std::string write_ics(const std::optional<std::string>& method, const std::vector<Event>& events,
                      FileForm form);

// "%Y%m%dT%H%M%SZ", fractions dropped.
std::string format_ics_utc(Instant instant);
// TEXT escaping: backslash, ";", ",", and line breaks as "\n".
std::string escape_ics_text(std::string_view text);
// One content line as physical lines of at most 75 octets, never cutting a UTF-8 sequence.
std::string fold_ics_lines(std::string_view line);

// The property that marks an event without reminder in the calendar file.
inline constexpr std::string_view kNoReminderProperty = "X-OVMAIL-NO-REMINDER";

}  // namespace ovmail::calendar
