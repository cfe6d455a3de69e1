#include "calendar/ics_writer.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "calendar/recurrence.h"
#include "calendar/time_zones.h"
#include "calendar/vtimezone.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// Values written unescaped (uid, addresses, status, rule) still cannot break a line: a line
// break inside them becomes a space.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// ";CN=\"name\"" without any quotation mark of the name, or nothing for a blank name.
std::string name_parameter(std::string_view name) {
  if (blank(name)) return {};
  std::string out = ";CN=\"";
  for (char c : name) {
    if (c != '"') out += c;
  }
  out += '"';
  return one_line(out);
}

bool is_parameter(std::string_view piece, std::string_view name) {
  return ascii_iequals(trim_white_space(piece.substr(0, piece.find('='))), name);
}

// The parameters of an attendee after its name: those another program wrote, as it wrote them
// but for the answer (and RSVP, which a reply does not ask); ours for an attendee entered here.
std::string attendee_parameters(const Attendee& attendee, bool reply) {
  const std::string partstat = ";PARTSTAT=" + one_line(attendee.partstat);
  if (!attendee.parameters.read) {
    return ";ROLE=REQ-PARTICIPANT" + partstat + (reply ? "" : ";RSVP=TRUE");
  }
  std::string out;
  bool answered = false;
  for (const std::string& piece : attendee.parameters.pieces) {
    if (is_parameter(piece, "PARTSTAT")) {
      if (!std::exchange(answered, true)) out += partstat;
    } else if (!(reply && is_parameter(piece, "RSVP"))) {
      out += ";" + piece;
    }
  }
  return answered ? out : out + partstat;
}

std::string format_local_date(Instant instant) {
  const LocalTime local = to_local(instant);
  return date::format("%Y%m%d", floor<date::days>(local));
}

bool recurs(const Event& event) { return event.rrule && !blank(*event.rrule); }

// The zone a recurring timed event is written in, so that other programs step it there as we
// do; nothing for UTC and for the other events, which are written in UTC as always.
const date::time_zone* written_zone(const Event& event) {
  if (event.allDay || !recurs(event)) return nullptr;
  const date::time_zone* zone = series_zone(event);
  if (zone == nullptr) return nullptr;
  const std::string& name = zone->name();
  if (name == "UTC" || name == "Etc/UTC" || name == "Etc/GMT" || name == "GMT" ||
      name == "Etc/Universal" || name == "Etc/Zulu" || name == "Universal" || name == "Zulu") {
    return nullptr;
  }
  return zone;
}

// ";TZID=Europe/Paris:20250317T090000": the wall-clock time of an instant in the zone.
std::string zoned_value(const date::time_zone& zone, Instant instant) {
  return ";TZID=" + zone.name() + ":" +
         date::format("%Y%m%dT%H%M%S", zone.to_local(floor<seconds>(instant)));
}

}  // namespace

std::string format_ics_utc(Instant instant) {
  return date::format("%Y%m%dT%H%M%SZ", floor<seconds>(instant));
}

std::string escape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ';':
        out += "\\;";
        break;
      case ',':
        out += "\\,";
        break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          out += "\\n";
          ++i;
        } else {
          out += c;
        }
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string fold_ics_lines(std::string_view line) {
  std::string out;
  out.reserve(line.size() + line.size() / 70 * 3 + 2);
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t begin = pos;
    next_code_point(line, pos);
    // An invalid byte walks as one octet and is copied as it is.
    const std::size_t length = pos - begin;
    if (count + length > 75) {
      out += "\r\n ";
      count = 1;
    }
    out.append(line.substr(begin, length));
    count += length;
  }
  out += "\r\n";
  return out;
}

std::string write_ics(const std::optional<std::string>& method, const std::vector<Event>& events,
                      FileForm form) {
  const std::string stamp = format_ics_utc(Instant{system_clock::now()});
  const bool cancel = method && *method == "CANCEL";
  const bool reply = method && *method == "REPLY";
  std::string out;
  auto line = [&out](std::string_view content) { out += fold_ics_lines(content); };
  line("BEGIN:VCALENDAR");
  line(std::string("PRODID:").append(kProductId));
  line("VERSION:2.0");
  line("CALSCALE:GREGORIAN");
  if (method) line("METHOD:" + one_line(*method));
  // One VTIMEZONE for each zone that a series is written in, from its earliest start on.
  std::vector<std::pair<const date::time_zone*, Instant>> zones;
  for (const Event& event : events) {
    const date::time_zone* zone = written_zone(event);
    if (zone == nullptr) continue;
    auto found = std::find_if(zones.begin(), zones.end(),
                              [zone](const auto& entry) { return entry.first == zone; });
    if (found == zones.end())
      zones.emplace_back(zone, event.start);
    else
      found->second = std::min(found->second, event.start);
  }
  for (const auto& [zone, first] : zones) {
    for (const std::string& content : vtimezone_lines(*zone, first)) line(content);
  }
  for (const Event& event : events) {
    const date::time_zone* zone = written_zone(event);
    line("BEGIN:VEVENT");
    line("UID:" + one_line(event.uid));
    line("DTSTAMP:" + stamp);
    if (event.allDay) {
      line("DTSTART;VALUE=DATE:" + format_local_date(event.start));
      line("DTEND;VALUE=DATE:" + format_local_date(event.end));
    } else if (zone != nullptr) {
      line("DTSTART" + zoned_value(*zone, event.start));
      line("DTEND" + zoned_value(*zone, event.end));
    } else {
      line("DTSTART:" + format_ics_utc(event.start));
      line("DTEND:" + format_ics_utc(event.end));
    }
    line("SUMMARY:" + escape_ics_text(event.summary));
    if (!blank(event.location)) line("LOCATION:" + escape_ics_text(event.location));
    if (!blank(event.description)) line("DESCRIPTION:" + escape_ics_text(event.description));
    if (!event.organizerEmail.empty()) {
      std::string parameters;
      for (const std::string& piece : event.organizerParameters.pieces) parameters += ";" + piece;
      line("ORGANIZER" + name_parameter(event.organizerName) + parameters +
           ":mailto:" + one_line(event.organizerEmail));
    }
    for (const Attendee& attendee : event.attendees) {
      line("ATTENDEE" + name_parameter(attendee.name) + attendee_parameters(attendee, reply) +
           ":mailto:" + one_line(attendee.email));
    }
    if (recurs(event)) {
      const date::year_month_day first{floor<date::days>(series_local_start(event))};
      line("RRULE:" + one_line(rule_for_others(*event.rrule, first)));
    }
    for (Instant exdate : event.exdates) {
      line(zone != nullptr ? "EXDATE" + zoned_value(*zone, exdate)
                           : "EXDATE:" + format_ics_utc(exdate));
    }
    if (event.recurrenceId) {
      line(event.allDay ? "RECURRENCE-ID;VALUE=DATE:" + format_local_date(*event.recurrenceId)
                        : "RECURRENCE-ID:" + format_ics_utc(*event.recurrenceId));
    }
    line("SEQUENCE:" + std::to_string(event.sequence));
    line("STATUS:" + (cancel ? std::string("CANCELLED") : one_line(event.status)));
    if (form == FileForm::CalendarFile && event.accountId) {
      line("X-OVMAIL-ACCOUNT:" + one_line(*event.accountId));
    }
    if (event.reminderMinutes >= 0 && !cancel && !reply) {
      line("BEGIN:VALARM");
      line("ACTION:DISPLAY");
      line("DESCRIPTION:" + escape_ics_text(event.summary));
      line("TRIGGER:-PT" + std::to_string(event.reminderMinutes) + "M");
      line("END:VALARM");
    } else if (event.reminderMinutes < 0 && form == FileForm::CalendarFile) {
      // Without it the reader's default reminder would come back at the next load.
      line(std::string(kNoReminderProperty) + ":TRUE");
    }
    line("END:VEVENT");
  }
  line("END:VCALENDAR");
  return out;
}

}  // namespace ovmail::calendar
