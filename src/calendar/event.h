#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

// The calendar's one record, its occurrences, and their JSON at the command boundary.
namespace ovmail::calendar {

class DefinedZone;

// The zone that a calendar defines for an event itself (its VTIMEZONE), shared by the events
// that use it; definitions are equal when their rules are.
struct OwnZone {
  std::shared_ptr<const DefinedZone> definition;
  bool operator==(const OwnZone& other) const;
};

// A point in time in UTC, to the nanosecond.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The parameters of an ORGANIZER or ATTENDEE line as another program wrote them (CN, SENT-BY,
// ROLE, CUTYPE, RSVP, ALTREP, ...), in their order; written back as they came, but a name
// changed here. Kept in the file and in mails only, not at the command boundary, and not part of
// what an event is: two events that differ only in them are equal.
struct WrittenParameters {
  bool read = false;  // false: none were read (an attendee entered here), the writer's defaults
  std::vector<std::string> pieces;  // "NAME=value", each as written, the name (CN) included

  // The value of the first parameter of that name (in any case), quotes removed.
  std::optional<std::string> value(std::string_view name) const;
  friend bool operator==(const WrittenParameters&, const WrittenParameters&) { return true; }
};

// The value of a "NAME=value" parameter as the reader takes it: trimmed, quotes removed.
std::string_view parameter_value(std::string_view piece);

struct Attendee {
  std::string email;
  std::string name;
  std::string partstat = "NEEDS-ACTION";
  WrittenParameters parameters = {};

  bool operator==(const Attendee&) const = default;
};

// One date of RDATE: an occurrence of the series besides those of its rule. A period gives the
// occurrence its own end.
struct RecurrenceDate {
  Instant start{};
  std::optional<Instant> end;
  bool date = false;  // written as a date (VALUE=DATE): its local midnight, moved by days
  bool operator==(const RecurrenceDate&) const = default;
};

// A length given in days (and weeks) then hours, minutes and seconds, as a DURATION says it:
// the days are those of the calendar, the same clock time so many days later in the event's
// zone, whatever a change of hour does; the seconds are exact.
struct DayLength {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  bool operator==(const DayLength&) const = default;
};

struct Event {
  std::string uid;
  std::string summary;
  std::string location;
  std::string description;
  Instant start{};
  Instant end{};  // exclusive; for all-day events the local midnight after the last day
  bool allDay = false;
  std::string organizerEmail;
  std::string organizerName;
  WrittenParameters organizerParameters;
  std::vector<Attendee> attendees;
  std::string status = "CONFIRMED";
  std::int32_t sequence = 0;
  std::int32_t reminderMinutes = 15;  // negative: no reminder
  std::optional<std::string> accountId;
  std::optional<std::string> rrule;
  std::vector<Instant> exdates;
  // Set on a moved or changed single occurrence of a series (RECURRENCE-ID): the start of the
  // occurrence it stands for. Such an event is stored beside its series under the same uid.
  std::optional<Instant> recurrenceId;
  // The zone a timed series recurs in (an IANA name), from the TZID of its start; empty: the
  // machine's zone. Kept in the file only, not at the command boundary.
  std::string zone;
  // Set when that zone is not one of the database but the one the calendar defines under the
  // TZID `zone`.
  OwnZone ownZone;
  // Further occurrences (RDATE). Kept in the file only, not at the command boundary.
  std::vector<RecurrenceDate> rdates;
  // A series whose DURATION counts days or weeks: each occurrence lasts that many days of its
  // own zone's clock. Kept in the file only, not at the command boundary.
  std::optional<DayLength> dayLength;

  bool operator==(const Event&) const = default;
};

// Whether the event has a rule of recurrence (RRULE) that says anything.
bool has_rule(const Event& event);
// Whether the event is a series: its rule or its own dates (RDATE) give occurrences besides its
// start.
bool is_series(const Event& event);

// One occurrence of an event; the event is shared by all its occurrences and never changed.
struct Occurrence {
  std::shared_ptr<const Event> event;
  Instant start{};
  Instant end{};
  // Why occurrences after this one were left out of the answer; empty when none was.
  std::string_view notice = {};
};

// The instant as RFC 3339 text in UTC: seconds always, a fraction of 3, 6 or 9 digits only
// when there is one, then "Z".
std::string format_instant(Instant instant);
void append_instant(std::string& out, Instant instant);
// The years an instant holds whole, with a margin for any offset and a day: the page's events
// must lie within them, and the file's values are read within them, so that what is saved
// reads back.
inline constexpr int kFirstInstantYear = 1679;
inline constexpr int kLastInstantYear = 2261;

// RFC 3339 text with a "Z" or a numeric offset, converted to UTC; nothing for anything else,
// nor for a time an instant cannot hold.
std::optional<Instant> parse_instant(std::string_view text);

// The decimal number of exactly `count` digits at `pos`; false when any of them is no digit or
// the text is too short. Inline: a zone's dates and offsets are read with it by the hundred
// thousand.
inline bool read_fixed_digits(std::string_view text, std::size_t pos, std::size_t count,
                              int& value) {
  if (pos > text.size() || count > text.size() - pos) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

Json event_to_json(const Event& event);

// What of an event its JSON text carries.
enum class EventForm {
  // Every field, byte for byte as event_to_json and dump_json write it.
  Whole,
  // As an occurrence carries it: each text past kOccurrenceTextBytes cut at a character, the
  // attendees' texts counted as one and cut at an attendee, and "cut":true at the end when one
  // was. The page asks for the whole event (cal_event) before it edits one that was cut, and
  // cal_save refuses one.
  Occurrence,
  // As Occurrence, without attendees nor excluded dates, and "cut":true: an event too large
  // for any answer still shows.
  Outline,
};
inline constexpr std::size_t kOccurrenceTextBytes = 4096;
void append_event_json(std::string& out, const Event& event, EventForm form = EventForm::Whole);

// The answer of cal_between: the occurrences as a JSON array of objects "event" (its
// EventForm::Occurrence), "start", "end" (and "notice" when one was cut after it, or when its
// event shows by its outline). Past `max_bytes` the later occurrences are left out, the last
// one kept saying so; an event too large for any answer shows by its outline.
std::string occurrences_json_text(const std::vector<Occurrence>& occurrences,
                                  std::size_t max_bytes = SIZE_MAX);
// The notice of an answer cut at its size bound.
inline constexpr std::string_view kAnswerCut =
    "Trop d'événements sur cette période : les suivants ne sont pas montrés.";
// The notice of an occurrence whose event shows by its outline.
inline constexpr std::string_view kEventOutlined =
    "Événement trop volumineux : ses participants et ses dates exclues ne sont pas montrés.";
// What cal_save answers for an event whose texts were cut.
inline constexpr std::string_view kCutEventRefused =
    "Événement incomplet : rouvrez-le depuis l'agenda avant de l'enregistrer.";
// Reads an event sent by the page, strictly; throws JsonTypeError naming the offending field,
// or ovmail::Error "Date en dehors des années 1679 à 2261 : {}" for an instant out of them.
Event read_event(const Json& value);

}  // namespace ovmail::calendar
