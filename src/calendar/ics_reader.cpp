#include "calendar/ics_reader.h"

#include <date/tz.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <utility>

#include <date/tz.h>

#include "calendar/ics_writer.h"
#include "calendar/recurrence.h"
#include "calendar/vtimezone.h"
#include "core/utf8.h"
#include "mime/charset.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct ContentLine {
  // Compared as a view, which the compiler keeps to a length check and a memcmp.
  bool is(std::string_view other) const { return std::string_view(name) == other; }

  std::string name;
  std::map<std::string, std::string> params;
  std::string_view value;
  std::string_view head;  // the name and parameters as written
};

std::optional<ContentLine> split_line(std::string_view line) {
  const std::size_t colon = value_colon(line);
  if (colon == std::string_view::npos) return std::nullopt;
  ContentLine out;
  out.value = line.substr(colon + 1);
  const std::string_view head = line.substr(0, colon);
  out.head = head;
  std::size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    std::size_t end = head.find(';', start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view piece = head.substr(start, end - start);
    if (first) {
      out.name = upper(trim_white_space(piece));
      first = false;
    } else if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      out.params[upper(trim_white_space(piece.substr(0, eq)))] =
          std::string(parameter_value(piece));
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string_view> param(const ContentLine& line, const char* name) {
  const auto found = line.params.find(name);
  if (found == line.params.end()) return std::nullopt;
  return std::string_view(found->second);
}

// The parameters of a line, each as written; split outside quotes, since a quoted value
// (ALTREP, SENT-BY) may hold ";". A piece that could break the line or its quoting when
// written back is left out.
WrittenParameters written_parameters(std::string_view head) {
  WrittenParameters out;
  out.read = true;
  std::size_t start = 0;
  bool quoted = false;
  bool first = true;
  for (std::size_t i = 0; i <= head.size(); ++i) {
    if (i < head.size() && head[i] == '"') quoted = !quoted;
    if (i < head.size() && (head[i] != ';' || quoted)) continue;
    const std::string_view piece = head.substr(start, i - start);
    start = i + 1;
    if (std::exchange(first, false)) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const bool balanced = std::count(piece.begin(), piece.end(), '"') % 2 == 0;
    const bool plain = std::none_of(piece.begin(), piece.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (balanced && plain) out.pieces.emplace_back(piece);
  }
  return out;
}

}  // namespace

std::size_t value_colon(std::string_view line) {
  // Most lines have no parameter before their first colon: that colon ends the name.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return colon;
  const std::string_view head = line.substr(0, colon);
  if (std::none_of(head.begin(), head.end(), [](char c) { return c == ';' || c == '"'; })) {
    return colon;
  }
  colon = std::string_view::npos;  // the first colon outside quotes
  for (std::size_t i = 0, quoted = 0; i < line.size() && colon == std::string_view::npos; ++i) {
    if (line[i] == '"') quoted ^= 1;
    if (line[i] == ':' && !quoted) colon = i;
  }
  if (colon == std::string_view::npos) return colon;
  // Only an unquoted "mailto" can own the colon after it: every other line ends its name there.
  const std::string_view before = trim_white_space(line.substr(0, colon));
  if (before.size() < 6 || !ascii_iequals(before.substr(before.size() - 6), "mailto")) return colon;
  bool quoted = false;
  std::size_t name = std::string_view::npos;    // the parameter's name, from its ";" on
  std::size_t equals = std::string_view::npos;  // the "=" that ends that name
  std::size_t piece = std::string_view::npos;   // the value's piece, from its "=" or "," on
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == ';') {
      name = i + 1;
      piece = std::string_view::npos;
    } else if (c == '=' && name != std::string_view::npos && piece == std::string_view::npos) {
      equals = i;
      piece = i + 1;
    } else if (c == ',' && piece != std::string_view::npos) {
      piece = i + 1;
    } else if (c == ':') {
      // Some programs write an address parameter's "mailto:" without the quotes its colon
      // needs: that colon is the parameter's own while the line has another one for its value.
      if (piece == std::string_view::npos ||
          !ascii_iequals(trim_white_space(line.substr(piece, i - piece)), "mailto")) {
        return i;
      }
      const std::string_view parameter = trim_white_space(line.substr(name, equals - name));
      const bool addresses = is_named(parameter, "SENT-BY") ||
                             is_named(parameter, "DELEGATED-TO") ||
                             is_named(parameter, "DELEGATED-FROM") || is_named(parameter, "MEMBER");
      if (!addresses || line.find(':', i + 1) == std::string_view::npos) return i;
    }
  }
  return std::string_view::npos;
}

// Another program may have written its calendar in Latin-1 or Windows-1252, and one such byte
// must not cost the rest of the calendar. A line that is not UTF-8 reads as Windows-1252
// (Latin-1's letters and more), as a mail without charset does: each byte one character,
// nothing lost. Lines are whole: a fold may cut a UTF-8 sequence.
std::string_view line_text(std::string_view line, std::string& decoded) {
  if (is_valid_utf8(line)) return line;
  decoded = mime::windows_1252_to_utf8(line);
  return decoded;
}

namespace {

// The lines the text's LFs end, and the last: counted with memchr, which goes through a
// calendar of megabytes several bytes at a time.
std::size_t line_count(std::string_view text) {
  std::size_t count = 1;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
    ZoneWorkStop::check();
    ++count;
    at = static_cast<const char*>(found) + 1;
  }
  return count;
}

}  // namespace

// Lines split at LF, trailing CRs dropped, continuations (a leading space or tab) joined.
std::vector<std::string_view> unfold_ics_in_place(std::string& text) {
  std::vector<std::string_view> lines;
  lines.reserve(line_count(text));
  char* const data = text.data();
  // Bytes are only ever moved back, over what was already read; each line is followed by an LF
  // (but the last, when the text does not end with one), taking the place of the one it had.
  std::size_t read = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  std::size_t write = 0;
  std::size_t line_start = 0;
  while (read <= text.size()) {
    ZoneWorkStop::check();
    std::size_t end = text.find('\n', read);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    while (stop > read && data[stop - 1] == '\r') --stop;
    const std::size_t length = stop - read;
    if (!lines.empty() && length > 0 && (data[read] == ' ' || data[read] == '\t')) {
      write = line_start + lines.back().size();
      std::memmove(data + write, data + read + 1, length - 1);
      write += length - 1;
      lines.back() = std::string_view(data + line_start, write - line_start);
    } else {
      std::memmove(data + write, data + read, length);
      line_start = write;
      write += length;
      lines.emplace_back(data + line_start, length);
    }
    if (end == text.size()) break;
    data[write++] = '\n';
    read = end + 1;
  }
  return lines;
}

std::string unfold_ics(std::string_view text) {
  std::string copy(text);
  std::string out;
  out.reserve(text.size());
  for (const std::string_view line : unfold_ics_in_place(copy)) {
    out += line;
    out += "\r\n";
  }
  return out;
}

namespace {

// The reminder's trigger as read, resolved when the event is whole: it may come before the
// start and end it is measured from.
struct Trigger {
  enum class Kind { BeforeStart, BeforeEnd, At } kind = Kind::BeforeStart;
  std::int64_t seconds = 0;  // relative kinds: the duration's seconds
  Instant at{};              // At: the absolute instant
};

struct Reading {
  Event event;
  bool has_start = false;  // a DTSTART was read
  bool has_end = false;
  bool no_reminder = false;
  bool utc_start = false;          // DTSTART in UTC ("Z")
  std::optional<Trigger> trigger;  // the first readable trigger of the event's alarms
  // The length of a DURATION read after any DTEND: the end is made from the start once the
  // event is whole, since the start may come after it. Only a length after the start is kept.
  std::optional<DayLength> duration;
  Zone start_clock;  // the zone whose clock counts the start's days; empty: the machine's
};

std::optional<Trigger> read_trigger(const ContentLine& line) {
  const auto type = param(line, "VALUE");
  if (type && upper(*type) == "DATE-TIME") {
    const std::string_view value = trim_white_space(line.value);
    if (!value.ends_with('Z')) return std::nullopt;
    auto at = parse_ics_datetime(value, std::nullopt);
    if (!at) return std::nullopt;
    return Trigger{Trigger::Kind::At, 0, at->instant};
  }
  const auto related = param(line, "RELATED");
  const bool end = related && upper(trim_white_space(*related)) == "END";
  return Trigger{end ? Trigger::Kind::BeforeEnd : Trigger::Kind::BeforeStart,
                 parse_ics_duration(line.value), Instant{}};
}

std::int64_t whole_seconds(Instant instant) {
  return floor<seconds>(instant).time_since_epoch().count();
}

// Minutes from the trigger to the start; a trigger after the start reminds at the start.
std::int32_t reminder_minutes(const Trigger& trigger, const Event& event) {
  std::int64_t before = 0;
  switch (trigger.kind) {
    case Trigger::Kind::BeforeStart:
      before = -trigger.seconds;
      break;
    case Trigger::Kind::BeforeEnd:
      before = whole_seconds(event.start) - whole_seconds(event.end) - trigger.seconds;
      break;
    case Trigger::Kind::At:
      before = whole_seconds(event.start) - whole_seconds(trigger.at);
      break;
  }
  const std::int64_t minutes = before / 60;
  if (minutes < 0) return 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>(minutes, INT32_MAX));
}

// Local midnight after the instant's local day.
Instant next_local_midnight(Instant instant) {
  // Read dates end in kLastInstantYear, far inside the instants' range.
  return local_to_utc(LocalTime{floor<date::days>(to_local(instant)) + date::days(1)});
}

Reading new_event() {
  Reading reading;
  const Instant now{system_clock::now()};
  reading.event.start = now;
  reading.event.end = now;
  return reading;
}

void read_property(Reading& reading, const ContentLine& line, CalendarContext& context) {
  Event& event = reading.event;
  const std::string_view name = line.name;
  const auto tzid = param(line, "TZID");
  const auto zone = [&context, &tzid] { return context.zone(tzid); };
  if (name == "UID") {
    event.uid = std::string(trim_white_space(line.value));
  } else if (name == "SUMMARY") {
    event.summary = unescape_ics_text(line.value);
  } else if (name == "LOCATION") {
    event.location = unescape_ics_text(line.value);
  } else if (name == "DESCRIPTION") {
    event.description = unescape_ics_text(line.value);
  } else if (name == "DTSTART") {
    const Zone start_zone = zone();
    if (auto value = read_datetime(line.value, start_zone)) {
      event.start = value->instant;
      reading.has_start = true;
      const auto type = param(line, "VALUE");
      event.allDay = value->date_only || (type && is_value_date(*type));
      // A series recurs in the zone of its start; another program's start in UTC steps in UTC
      // (ours have always stepped in the machine's zone).
      const bool utc = trim_white_space(line.value).ends_with('Z');
      event.zone = start_zone && !value->date_only && !utc ? start_zone.name() : std::string();
      event.ownZone.definition = value->date_only || utc ? nullptr : start_zone.defined();
      reading.utc_start = utc && !value->date_only;
      reading.start_clock = value->date_only ? Zone() : value_clock(line.value, start_zone);
    }
  } else if (name == "DTEND") {
    if (auto value = read_datetime(line.value, zone())) {
      event.end = value->instant;
      reading.has_end = true;
      reading.duration.reset();
    }
  } else if (name == "DURATION") {
    if (auto length = read_event_length(line.value)) reading.duration = length;
  } else if (name == "STATUS") {
    event.status = upper(trim_white_space(line.value));
  } else if (name == "SEQUENCE") {
    event.sequence = read_sequence(line.value);
  } else if (name == "RRULE") {
    event.rrule = std::string(trim_white_space(line.value));
  } else if (name == "EXDATE") {
    const Zone exdate_zone = zone();
    for_each_value(line.value, [&](std::string_view piece) {
      if (auto value = read_datetime(piece, exdate_zone)) event.exdates.push_back(value->instant);
    });
  } else if (name == "RDATE") {
    const auto type = param(line, "VALUE");
    const bool period = type && upper(trim_white_space(*type)) == "PERIOD";
    const Zone rdate_zone = zone();
    for_each_value(line.value, [&](std::string_view piece) {
      if (auto date = read_recurrence_date(piece, period, rdate_zone))
        event.rdates.push_back(*date);
    });
  } else if (name == "ORGANIZER") {
    event.organizerEmail = strip_mailto(line.value);
    event.organizerName = std::string(param(line, "CN").value_or(""));
    event.organizerParameters = written_parameters(line.head);
  } else if (name == "ATTENDEE") {
    const auto partstat = param(line, "PARTSTAT");
    event.attendees.push_back(
        {strip_mailto(line.value), std::string(param(line, "CN").value_or("")),
         partstat ? upper(*partstat) : std::string("NEEDS-ACTION"), written_parameters(line.head)});
  } else if (name == "X-OVMAIL-ACCOUNT") {
    event.accountId = std::string(trim_white_space(line.value));
  } else if (name == "RECURRENCE-ID") {
    if (auto value = read_datetime(line.value, zone())) event.recurrenceId = value->instant;
  } else if (name == kNoReminderProperty) {
    reading.no_reminder = true;
  }
}

// The identity of an event written without UID: derived from its lines (FNV-1a, 64 bits), so
// that every reading of the same file or mail gives the same one, and the event can be found
// again to change or delete it; our first save of it writes it into the file. Its DTSTAMP is
// left out: a program that writes the file again, or a mail sent again, stamps it anew.
std::string derived_uid(const std::vector<std::string_view>& lines, std::size_t begin,
                        std::size_t end) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  const auto add = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3u;
  };
  for (std::size_t i = begin; i < end; ++i) {
    const std::string_view line = lines[i];
    if (ascii_iequals(trim_white_space(line.substr(0, line.find_first_of(";:"))), "DTSTAMP"))
      continue;
    for (char c : line) add(static_cast<unsigned char>(c));
    add('\n');
  }
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("sans-uid-") + buffer + "@ovmail";
}

}  // namespace

void distinguish_derived_uids(const std::vector<Event*>& events,
                              const std::vector<std::size_t>& derived) {
  if (derived.empty()) return;
  std::set<std::string, std::less<>> given;
  auto made = derived.begin();
  for (std::size_t index = 0; index < events.size(); ++index) {
    if (made != derived.end() && *made == index)
      ++made;
    else
      given.insert(events[index]->uid);
  }
  // The next suffix to try for each uid already given, so that many equal events cost a step
  // each.
  std::map<std::string, int, std::less<>> next;
  constexpr std::string_view kDomain = "@ovmail";
  for (std::size_t index : derived) {
    std::string& uid = events[index]->uid;
    if (given.insert(uid).second) continue;
    const std::string base = uid.substr(0, uid.size() - kDomain.size());
    int& suffix = next.try_emplace(base, 2).first->second;
    do {
      uid = base + "-" + std::to_string(suffix++) + std::string(kDomain);
    } while (!given.insert(uid).second);
  }
}

std::optional<DateLineParts> read_date_line(std::string_view line, CalendarContext& context,
                                            std::string& decoded) {
  const auto split = split_line(line_text(line, decoded));
  if (!split) return std::nullopt;
  const auto type = param(*split, "VALUE");
  return DateLineParts{split->head, split->value, context.zone(param(*split, "TZID")),
                       type && upper(trim_white_space(*type)) == "PERIOD"};
}

std::string_view line_name(std::string_view line) {
  std::size_t stop = 0;
  while (stop < line.size() && line[stop] != ';' && line[stop] != ':') ++stop;
  if (stop == line.size() || (line[stop] != ':' && line.find(':', stop) == std::string_view::npos))
    return {};
  const auto plain = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Names are letters, digits and "-": only a name that is not needs trimming.
  if (stop > 0 && plain(line[0]) && plain(line[stop - 1])) return line.substr(0, stop);
  return trim_white_space(line.substr(0, stop));
}

namespace {

// Whether a BEGIN line opens an event. A line with a name has a colon.
bool opens_event(std::string_view line) {
  const std::string_view value = trim_white_space(line.substr(line.find(':') + 1));
  return value.size() >= 6 && ascii_iequals(value.substr(value.size() - 6), "VEVENT");
}

// Whether a line counts where no event is open: the calendar's METHOD, or an event's BEGIN.
bool read_between_events(std::string_view line, std::string_view name) {
  if (is_named(name, "BEGIN")) return opens_event(line);
  return is_named(name, "METHOD");
}

}  // namespace

CalendarContext::CalendarContext(const std::vector<std::string_view>& lines,
                                 std::shared_ptr<const std::string> text)
    : m_lines(lines), m_text(std::move(text)) {
  bool zone = false;           // a VTIMEZONE is being read
  std::size_t zone_begin = 0;  // its first line
  bool plain = true;           // none of its lines counts between events
  std::string tzid;
  int depth = 0;  // components open inside the calendar
  for (std::size_t index = 0; index < lines.size(); ++index) {
    ZoneWorkStop::check();
    const std::string_view raw = lines[index];
    // Only BEGIN, END, PRODID and TZID lines matter here: the others are not split. Within a
    // zone's observances, only the depth is followed.
    const std::string_view name = line_name(raw);
    const bool opens = is_named(name, "BEGIN");
    const bool closes = !opens && is_named(name, "END");
    if (zone && plain) plain = !read_between_events(raw, name);
    // A BEGIN within a zone only goes one deeper: without quotes it would split as it is named.
    if (zone && (depth > 1 || (opens && raw.find('"') == std::string_view::npos))) {
      depth += opens ? 1 : closes ? -1 : 0;
      continue;
    }
    if (!opens && !closes && !is_named(name, zone ? "TZID" : "PRODID") &&
        (zone || !is_named(name, "METHOD")))
      continue;
    std::string decoded;
    auto line = split_line(line_text(raw, decoded));
    if (!line) continue;
    const bool begin = line->is("BEGIN");
    const bool end = line->is("END");
    const std::string component =
        begin || end ? upper(trim_white_space(line->value)) : std::string();
    if (zone) {
      if (begin) ++depth;
      if (depth == 1 && line->is("TZID")) tzid = std::string(trim_white_space(line->value));
      if (end && --depth == 0) {
        if (component == "VTIMEZONE" && !tzid.empty() && !m_zone_lines.contains(tzid)) {
          m_zone_lines.emplace(tzid, std::pair{zone_begin, index + 1});
        }
        if (plain) m_plain_zones.emplace_back(zone_begin, index + 1);
        zone = false;
      }
      continue;
    }
    if (begin && component == "VCALENDAR") {
      depth = 0;
    } else if (begin) {
      if (depth == 0 && component == "VTIMEZONE") {
        zone = true;
        zone_begin = index;
        plain = true;
        tzid.clear();
      }
      ++depth;
    } else if (end) {
      if (depth > 0) --depth;
    } else if (depth == 0 && line->is("PRODID")) {
      m_own = trim_white_space(line->value) == kProductId;
    } else if (depth == 0 && line->is("METHOD")) {
      m_cancel = upper(trim_white_space(line->value)) == "CANCEL";
    }
  }
}

Zone CalendarContext::zone(std::optional<std::string_view> tzid) {
  if (!tzid) return {};
  if (const date::time_zone* zone = database_zone(*tzid)) return zone;
  const std::string_view name = trim_white_space(*tzid);
  auto defined = m_defined.find(name);
  if (defined == m_defined.end()) {
    const auto lines = m_zone_lines.find(name);
    std::shared_ptr<const DefinedZone> read;
    if (lines != m_zone_lines.end()) {
      const auto [first, end] = lines->second;
      read = read_vtimezone(std::span(m_lines).subspan(first, end - first), m_text, m_years);
    }
    defined = m_defined.emplace(std::string(name), std::move(read)).first;
  }
  // The sender's own definition decides over what its name seems to say.
  if (defined->second) return Zone(defined->second);
  return zone_for_tzid(*tzid);
}

namespace {

// Leaves the events of the indexes (sorted) out of the calendar.
void drop_events(ParsedCalendar& calendar, const std::vector<std::size_t>& which) {
  if (which.empty()) return;
  std::vector<Event> kept;
  std::vector<std::size_t> derived;
  auto dropped = which.begin();
  auto made = calendar.derived.begin();
  for (std::size_t index = 0; index < calendar.events.size(); ++index) {
    const bool own_uid = made == calendar.derived.end() || *made != index;
    if (!own_uid) ++made;
    if (dropped != which.end() && *dropped == index) {
      ++dropped;
      continue;
    }
    if (!own_uid) derived.push_back(kept.size());
    kept.push_back(std::move(calendar.events[index]));
  }
  calendar.events = std::move(kept);
  calendar.derived = std::move(derived);
}

// The events of the lines; `skipped` are spans of them (in order) that hold nothing read
// between events.
ParsedCalendar parse_lines(const std::vector<std::string_view>& lines, CalendarContext& context,
                           std::span<const std::pair<std::size_t, std::size_t>> skipped = {}) {
  ParsedCalendar result;
  std::optional<Reading> reading;
  std::vector<std::size_t> startless;  // the events without DTSTART
  std::size_t event_begin = 0;         // the line of the event's BEGIN
  int depth = 0;
  auto skip = skipped.begin();
  for (std::size_t index = 0; index < lines.size(); ++index) {
    ZoneWorkStop::check();
    // Between events only the BEGIN of an event and METHOD matter: the zones' lines are not
    // split, and those of a zone without either not even looked at.
    if (!reading) {
      while (skip != skipped.end() && skip->first < index) ++skip;
      if (skip != skipped.end() && skip->first == index) {
        index = skip->second - 1;
        continue;
      }
      if (!read_between_events(lines[index], line_name(lines[index]))) continue;
    }
    std::string decoded;
    auto line = split_line(line_text(lines[index], decoded));
    if (!line) continue;
    if (line->is("BEGIN")) {
      const std::string component = upper(trim_white_space(line->value));
      if (component == "VEVENT") {
        reading = new_event();
        event_begin = index;
      } else if (reading) {
        ++depth;
      }
      continue;
    }
    if (line->is("END")) {
      const std::string component = upper(trim_white_space(line->value));
      if (component == "VEVENT") {
        if (reading) {
          Event& event = reading->event;
          // An end before the start is none (RFC 5545 3.6.1).
          if (reading->has_end && event.end < event.start) reading->has_end = false;
          if (reading->duration) {
            if (auto end = end_after(event.start, *reading->duration, reading->start_clock)) {
              event.end = *end;
              reading->has_end = true;
              // Whole days end at the end of their last day, whatever hours their length holds.
              const LocalTime local_end = to_local(event.end);
              if (event.allDay && reading->duration->seconds != 0 &&
                  local_end != floor<date::days>(local_end))
                event.end = next_local_midnight(event.end);
              // A series counts each occurrence's days on its own clock.
              if (is_series(event) && !event.allDay && reading->duration->days != 0)
                event.dayLength = reading->duration;
            }
          }
          if (!reading->has_end) {
            // An all-day event lasts its day (below); an end past the representable dates is
            // left at the start.
            const bool hour_fits = event.start < Instant::max() - hours(1);
            event.end = !event.allDay && hour_fits ? event.start + hours(1) : event.start;
          }
          // A whole day lasts at least its own day, also when its end was written as its start.
          if (event.allDay && event.end <= event.start)
            event.end = next_local_midnight(event.start);
          if (reading->no_reminder) {
            event.reminderMinutes = -1;
          } else if (reading->trigger) {
            event.reminderMinutes = reminder_minutes(*reading->trigger, event);
          }
          if (event.uid.empty()) {
            event.uid = derived_uid(lines, event_begin, index + 1);
            result.derived.push_back(result.events.size());
          }
          if (!reading->has_start) startless.push_back(result.events.size());
          if (context.own()) {
            keep_own_rule(event);
          } else {
            if (reading->utc_start && event.rrule) event.zone = "UTC";
            read_foreign_rule(event);
          }
          result.events.push_back(std::move(event));
          reading.reset();
        }
      } else if (reading && depth > 0) {
        --depth;
      }
      continue;
    }
    if (!reading) {
      if (line->is("METHOD")) result.method = upper(trim_white_space(line->value));
      continue;
    }
    if (depth > 0) {
      // The reminder is the event's first alarm; later alarms are kept in the file, unread.
      if (depth == 1 && line->is("TRIGGER") && !reading->trigger) {
        reading->trigger = read_trigger(*line);
      }
      continue;
    }
    read_property(*reading, *line, context);
  }
  // An event without start would show at the time of reading and be saved there: it is left
  // out, but from a cancellation, which may name its event by the UID alone.
  if (!context.cancel()) drop_events(result, startless);
  if (!result.derived.empty()) {
    std::vector<Event*> events;
    for (Event& event : result.events) events.push_back(&event);
    distinguish_derived_uids(events, result.derived);
  }
  return result;
}

}  // namespace

ParsedCalendar parse_ics(std::string_view text) {
  std::string copy(text);
  return parse_ics_lines(unfold_ics_in_place(copy));
}

ParsedCalendar parse_ics_lines(const std::vector<std::string_view>& lines,
                               std::shared_ptr<const std::string> text) {
  CalendarContext context(lines, std::move(text));
  return parse_lines(lines, context, context.plain_zones());
}

ParsedCalendar parse_ics(std::string_view text, CalendarContext& context) {
  std::string copy(text);
  return parse_lines(unfold_ics_in_place(copy), context);
}

std::string unique_id_part() {
  const auto now = system_clock::now().time_since_epoch();
  long long nanos = 0;
  if (now < duration_cast<system_clock::duration>(nanoseconds::max())) {
    nanos = duration_cast<nanoseconds>(now).count();
  }
  char buffer[48];
  const int length =
      std::snprintf(buffer, sizeof buffer, "%llx%x", nanos, static_cast<unsigned>(getpid()));
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace ovmail::calendar
