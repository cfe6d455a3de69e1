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

// Parameters another program wrote, the name among them as it wrote it while it reads as
// `name` (the last CN, as the reader takes it); a name changed here goes in place of the first
// CN, quoted, and one that was never written comes first.
std::string named_parameters(std::string_view name, const std::vector<std::string>& pieces) {
  std::optional<std::string_view> read;
  for (const std::string& piece : pieces) {
    if (is_parameter(piece, "CN")) read = parameter_value(piece);
  }
  const bool kept = read && *read == name;
  std::string out;
  bool placed = false;
  for (const std::string& piece : pieces) {
    if (kept || !is_parameter(piece, "CN"))
      out += ";" + piece;
    else if (!std::exchange(placed, true))
      out += name_parameter(name);
  }
  return read ? out : name_parameter(name) + out;
}

// The parameters of an attendee: those another program wrote, as it wrote them but for the
// answer (and RSVP, which a reply does not ask); ours for an attendee entered here.
std::string attendee_parameters(const Attendee& attendee, bool reply) {
  const std::string partstat = "PARTSTAT=" + one_line(attendee.partstat);
  if (!attendee.parameters.read) {
    return name_parameter(attendee.name) + ";ROLE=REQ-PARTICIPANT;" + partstat +
           (reply ? "" : ";RSVP=TRUE");
  }
  std::vector<std::string> pieces;
  bool answered = false;
  for (const std::string& piece : attendee.parameters.pieces) {
    if (is_parameter(piece, "PARTSTAT")) {
      if (!std::exchange(answered, true)) pieces.push_back(partstat);
    } else if (!(reply && is_parameter(piece, "RSVP"))) {
      pieces.push_back(piece);
    }
  }
  if (!answered) pieces.push_back(partstat);
  return named_parameters(attendee.name, pieces);
}

std::string format_local_date(Instant instant) {
  const LocalTime local = to_local(instant);
  return date::format("%Y%m%d", floor<date::days>(local));
}

// A DURATION value: its days, then its seconds, with their sign.
std::string duration_value(const DayLength& length) {
  const bool negative = length.days < 0 || length.seconds < 0;
  std::string out = negative ? "-P" : "P";
  out += std::to_string(negative ? -length.days : length.days) + "D";
  if (length.seconds != 0)
    out += "T" + std::to_string(negative ? -length.seconds : length.seconds) + "S";
  return out;
}

bool utc_name(const std::string& name) {
  return name == "UTC" || name == "Etc/UTC" || name == "Etc/GMT" || name == "GMT" ||
         name == "Etc/Universal" || name == "Etc/Zulu" || name == "Universal" || name == "Zulu";
}

// The zone a recurring timed event is written in, so that other programs step it there as we
// do; nothing for the other events, which are written in UTC as always, and for a series in
// the machine's zone when that is UTC. A series that steps in UTC by its own zone says so.
Zone written_zone(const Event& event) {
  if (event.allDay || !is_series(event)) return {};
  const Zone zone = series_zone(event);
  if (!zone || (event.zone.empty() && utc_name(zone.name()))) return {};
  return zone;
}

// The TZID a zone is written under. A zone that another program defined keeps its name in
// mails; in the calendar file its name carries its rules' digest, so that two programs' zones
// of one name ("Customized Time Zone") never stand for each other.
std::string written_tzid(const Zone& zone, FileForm form) {
  const auto& defined = zone.defined();
  if (!defined) return zone.name();
  std::string name;
  for (char c : defined->tzid()) {
    if (c != '"' && c != '\r' && c != '\n') name += c;
  }
  const std::string mark = " " + defined->fingerprint().substr(0, 8);
  if (form == FileForm::CalendarFile && !name.ends_with(mark)) name += mark;
  return name;
}

// ";TZID=Europe/Paris:20250317T090000": the wall-clock time of an instant in the zone.
std::string zoned_value(const Zone& zone, const std::string& tzid, Instant instant) {
  const bool quoted = tzid.find_first_of(":;,") != std::string::npos;
  return ";TZID=" + (quoted ? "\"" + tzid + "\"" : tzid) + ":" +
         date::format("%Y%m%dT%H%M%S", zone.to_local(floor<seconds>(instant)));
}

// The VTIMEZONE of a zone another program defined: its own lines, under the written TZID.
std::vector<std::string> defined_zone_lines(const DefinedZone& zone, const std::string& tzid) {
  std::vector<std::string> out;
  int depth = 0;
  for (const std::string& line : zone.lines()) {
    const std::string head = ascii_lower(line.substr(0, 6));
    if (head.starts_with("begin:")) ++depth;
    if (head.starts_with("end:")) --depth;
    const bool tzid_line = depth == 1 && (head.starts_with("tzid:") || head.starts_with("tzid;"));
    out.push_back(tzid_line ? "TZID:" + tzid : line);
  }
  return out;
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
  struct WrittenZone {
    Zone zone;
    std::string tzid;
    Instant first;
  };
  std::vector<WrittenZone> zones;
  for (const Event& event : events) {
    const Zone zone = written_zone(event);
    if (!zone) continue;
    const std::string tzid = written_tzid(zone, form);
    auto found = std::find_if(zones.begin(), zones.end(),
                              [&tzid](const WrittenZone& entry) { return entry.tzid == tzid; });
    if (found == zones.end())
      zones.push_back({zone, tzid, event.start});
    else
      found->first = std::min(found->first, event.start);
  }
  for (const WrittenZone& written : zones) {
    const auto lines = written.zone.defined()
                           ? defined_zone_lines(*written.zone.defined(), written.tzid)
                           : vtimezone_lines(*written.zone.database(), written.first);
    for (const std::string& content : lines) line(content);
  }
  for (const Event& event : events) {
    const Zone zone = written_zone(event);
    const std::string tzid = zone ? written_tzid(zone, form) : std::string();
    line("BEGIN:VEVENT");
    line("UID:" + one_line(event.uid));
    line("DTSTAMP:" + stamp);
    if (event.allDay) {
      line("DTSTART;VALUE=DATE:" + format_local_date(event.start));
      line("DTEND;VALUE=DATE:" + format_local_date(event.end));
    } else if (zone) {
      line("DTSTART" + zoned_value(zone, tzid, event.start));
      // A length in days stays one: each occurrence keeps its clock time across a change of hour.
      if (event.dayLength)
        line("DURATION:" + duration_value(*event.dayLength));
      else
        line("DTEND" + zoned_value(zone, tzid, event.end));
    } else {
      line("DTSTART:" + format_ics_utc(event.start));
      line("DTEND:" + format_ics_utc(event.end));
    }
    line("SUMMARY:" + escape_ics_text(event.summary));
    if (!blank(event.location)) line("LOCATION:" + escape_ics_text(event.location));
    if (!blank(event.description)) line("DESCRIPTION:" + escape_ics_text(event.description));
    if (!event.organizerEmail.empty()) {
      line("ORGANIZER" + named_parameters(event.organizerName, event.organizerParameters.pieces) +
           ":mailto:" + one_line(event.organizerEmail));
    }
    for (const Attendee& attendee : event.attendees) {
      line("ATTENDEE" + attendee_parameters(attendee, reply) +
           ":mailto:" + one_line(attendee.email));
    }
    if (has_rule(event)) {
      const date::year_month_day first{floor<date::days>(series_local_start(event))};
      line("RRULE:" + one_line(rule_for_others(*event.rrule, first)));
    }
    for (Instant exdate : event.exdates) {
      // A day taken out of an all-day series is a date, as strict readers require.
      if (event.allDay)
        line("EXDATE;VALUE=DATE:" + format_local_date(exdate));
      else if (zone)
        line("EXDATE" + zoned_value(zone, tzid, exdate));
      else
        line("EXDATE:" + format_ics_utc(exdate));
    }
    for (const RecurrenceDate& date : event.rdates) {
      const auto value = [&](Instant instant) {
        return zone ? zoned_value(zone, tzid, instant) : ":" + format_ics_utc(instant);
      };
      if (event.allDay) {
        line("RDATE;VALUE=DATE:" + format_local_date(date.start));
      } else if (date.end) {
        // The period's end in the form of its start, parameters but the first value's dropped.
        const std::string start = value(date.start);
        const std::string end = value(*date.end);
        line("RDATE;VALUE=PERIOD" + start + "/" + end.substr(end.rfind(':') + 1));
      } else {
        line("RDATE" + value(date.start));
      }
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
