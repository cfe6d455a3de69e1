/*
 * Converts calendar events between their C++ form and JSON at the command boundary, with RFC 3339
 * instants in between. parse_instant and append_instant read and write instants by hand, and
 * read_event reads a page's event strictly through them and read_fixed_digits. event_to_json
 * builds a Json tree, while append_event_json writes text directly in three forms and cuts long
 * texts for occurrences. occurrences_json_text writes each shared event once and stops adding
 * occurrences at a byte bound, marking where it stopped. The zone, own dates and day length of an
 * event are carried by none of these.
 */
#include "calendar/event.h"

#include <date/date.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "core/error.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;

// Accepts only JSON integers that fit in 32 bits signed; anything else throws through
// throw_type_error naming "i32".
std::int32_t read_i32(const RecordReader& record, std::string_view key) {
  const Json& value = record.require(key);
  if (!value.is_number_integer()) throw_type_error(value, "i32");
  // An unsigned value is checked as unsigned: read as int64, a value above INT64_MAX would wrap
  // negative and could pass the range test below.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
      throw_type_error(value, "i32");
    }
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  const std::int64_t number = value.get<std::int64_t>();
  if (number < INT32_MIN || number > INT32_MAX) throw_type_error(value, "i32");
  return static_cast<std::int32_t>(number);
}

Instant read_instant_value(const Json& value, std::string_view field) {
  const std::string text = read_text(value);
  auto instant = parse_instant(text);
  int year = 0;
  // A year outside 1679 to 2261 is refused even when parse_instant accepts it, but only when the
  // rest of the text is valid, checked by parsing it again with the year 2000. Example:
  // "1500-06-01T10:00:00Z" throws the range error, while "1500-06-01" falls to the type error
  // below.
  if (read_fixed_digits(text, 0, 4, year) &&
      (year < kFirstInstantYear || year > kLastInstantYear) &&
      parse_instant("2000" + text.substr(std::min<std::size_t>(4, text.size())))) {
    throw Error("Date en dehors des années " + std::to_string(kFirstInstantYear) + " à " +
                std::to_string(kLastInstantYear) + " : " + text);
  }
  if (!instant) {
    throw JsonTypeError("invalid value: `" + std::string(field) + "` \"" + text +
                        "\", expected an RFC 3339 date and time with its offset");
  }
  return *instant;
}

// An absent key and an explicit null both give no value; read_text decides on any other value.
std::optional<std::string> optional_string(const RecordReader& record, std::string_view key) {
  const Json* value = record.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return read_text(*value);
}

Json instant_json(Instant instant) { return Json(format_instant(instant)); }

}  // namespace

// A rule made only of white space counts as none.
bool has_rule(const Event& event) { return event.rrule && !trim_white_space(*event.rrule).empty(); }

bool is_series(const Event& event) { return has_rule(event) || !event.rdates.empty(); }

// Example: ` CN = "A B" ` gives `A B`. White space is trimmed before the quotes are stripped, so
// spaces inside the quotes stay, and a piece without '=' gives an empty value.
std::string_view parameter_value(std::string_view piece) {
  const std::size_t eq = piece.find('=');
  std::string_view value =
      eq == std::string_view::npos ? std::string_view() : trim_white_space(piece.substr(eq + 1));
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return value;
}

// Compares the trimmed name before '=' without regard to ASCII case and answers the first match;
// pieces with no '=' are skipped.
std::optional<std::string> WrittenParameters::value(std::string_view name) const {
  for (const std::string& piece : pieces) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos || !ascii_iequals(trim_white_space(piece.substr(0, eq)), name))
      continue;
    return std::string(parameter_value(piece));
  }
  return std::nullopt;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `value` as exactly `count` decimal digits at `p`, two at a time; answers their end.
char* put_digits(char* p, std::uint32_t value, int count) {
  // Digits are filled from the end backwards, so short values get leading zeros and digits past
  // `count` are dropped: 7 with count 2 gives "07", 12345 with count 4 gives "2345".
  char* const end = p + count;
  char* q = end;
  for (; count >= 2; count -= 2, value /= 100) {
    q -= 2;
    std::memcpy(q, kDigitPairs + 2 * (value % 100), 2);
  }
  // An odd count ends with the single most significant digit: 123 with count 3 writes "23", then
  // '1'.
  if (count == 1) *--q = static_cast<char>('0' + value % 10);
  return end;
}

}  // namespace

// Writes YYYY-MM-DDTHH:MM:SS, an optional fraction and 'Z' into the buffer, at most 30 characters,
// then appends them in one call.
void append_instant(std::string& out, Instant instant) {
  // Written by hand: it runs twice for every occurrence answered.
  const auto day = floor<date::days>(instant);
  const date::year_month_day ymd{day};
  // Flooring to the day keeps the time of day non-negative for instants before 1970, so the
  // divisions below never see a negative value.
  const std::int64_t nanos_of_day = (instant - day).count();
  const auto seconds_of_day = static_cast<std::uint32_t>(nanos_of_day / 1'000'000'000);
  const auto fraction = static_cast<std::uint32_t>(nanos_of_day % 1'000'000'000);
  char buffer[32];
  // Instants hold nanoseconds in 64 bits: their years lie between 1677 and 2262.
  char* p = put_digits(buffer, static_cast<std::uint32_t>(static_cast<int>(ymd.year())), 4);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, seconds_of_day / 3600, 2);
  *p++ = ':';
  p = put_digits(p, seconds_of_day / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, seconds_of_day % 60, 2);
  if (fraction != 0) {
    *p++ = '.';
    // Writes the shortest of 3, 6 or 9 digits that holds the fraction exactly: 500'000'000 ns
    // gives ".500", 1'000 ns ".000001", 1'500 ns ".000001500".
    if (fraction % 1'000'000 == 0) {
      p = put_digits(p, fraction / 1'000'000, 3);
    } else if (fraction % 1'000 == 0) {
      p = put_digits(p, fraction / 1'000, 6);
    } else {
      p = put_digits(p, fraction, 9);
    }
  }
  *p++ = 'Z';
  out.append(buffer, static_cast<std::size_t>(p - buffer));
}

std::string format_instant(Instant instant) {
  std::string text;
  append_instant(text, instant);
  return text;
}

std::optional<Instant> parse_instant(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int year, month, day, hour, minute, second;
  // The size check comes after the year is read but before any character is indexed, so a text
  // shorter than 19 characters is refused without reading past its end.
  if (!read_fixed_digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !read_fixed_digits(text, 5, 2, month) || text[7] != '-' ||
      !read_fixed_digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !read_fixed_digits(text, 11, 2, hour) || text[13] != ':' ||
      !read_fixed_digits(text, 14, 2, minute) || text[16] != ':' ||
      !read_fixed_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    // Digits past the ninth are skipped, not rounded: ".1234567899" gives 123'456'789 ns.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads 5 and becomes 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  // A zone designator is required; a text ending after the seconds or the fraction is refused.
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    // pos + 3 is checked against the size before text[pos + 3] is read; read_fixed_digits checks
    // its own range.
    if (!read_fixed_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() ||
        text[pos + 3] != ':' || !read_fixed_digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Example: "+02:00" gives 120 minutes, subtracted below, so 12:00+02:00 reads as 10:00 UTC.
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const date::year_month_day ymd{date::year{year}, date::month(month), date::day(day)};
  // ok() refuses dates such as February 30, and an hour of 24 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A leap second is read as the last second of its minute.
  if (second == 60) second = 59;
  // Counted in seconds first: past the years an instant holds, its nanoseconds would wrap.
  const sys_seconds whole = date::sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) -
                            minutes(offset_minutes);
  // The bounds are rounded inward to whole seconds, so adding up to 999'999'999 ns below stays
  // within what an Instant holds.
  if (whole < ceil<seconds>(Instant::min()) || whole >= floor<seconds>(Instant::max())) {
    return std::nullopt;
  }
  return Instant{whole} + nanoseconds(nanos);
}

// An absent accountId or rrule becomes null, an absent recurrenceId leaves its key out, and the
// zone, own dates, day length and written parameters are not written.
Json event_to_json(const Event& event) {
  Json attendees = Json::array();
  for (const Attendee& attendee : event.attendees) {
    Json item = Json::object();
    item["email"] = attendee.email;
    item["name"] = attendee.name;
    item["partstat"] = attendee.partstat;
    attendees.push_back(std::move(item));
  }
  Json exdates = Json::array();
  for (Instant instant : event.exdates) exdates.push_back(instant_json(instant));
  Json out = Json::object();
  out["uid"] = event.uid;
  out["summary"] = event.summary;
  out["location"] = event.location;
  out["description"] = event.description;
  out["start"] = instant_json(event.start);
  out["end"] = instant_json(event.end);
  out["allDay"] = event.allDay;
  out["organizerEmail"] = event.organizerEmail;
  out["organizerName"] = event.organizerName;
  out["attendees"] = std::move(attendees);
  out["status"] = event.status;
  out["sequence"] = event.sequence;
  out["reminderMinutes"] = event.reminderMinutes;
  out["accountId"] = event.accountId ? Json(*event.accountId) : Json();
  out["rrule"] = event.rrule ? Json(*event.rrule) : Json();
  out["exdates"] = std::move(exdates);
  if (event.recurrenceId) out["recurrenceId"] = instant_json(*event.recurrenceId);
  return out;
}

void append_event_json(std::string& out, const Event& event, EventForm form) {
  // Whole keeps every text, and the other forms cut each text at kOccurrenceTextBytes. Outline
  // starts cut, so it always ends with "cut":true.
  const std::size_t max_text = form == EventForm::Whole ? SIZE_MAX : kOccurrenceTextBytes;
  bool cut = form == EventForm::Outline;
  // Each field is written after its key and the punctuation before it.
  const auto text = [&out, &cut, max_text](std::string_view key, std::string_view value,
                                           std::optional<std::size_t> max = std::nullopt) {
    out += key;
    const std::string_view kept = cut_utf8(value, max.value_or(max_text));
    cut = cut || kept.size() < value.size();
    append_json_string(out, kept);
  };
  const auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      out += key;
      out += "null";
    }
  };
  const auto instant = [&out](std::string_view key, Instant value) {
    out += key;
    out += '"';
    append_instant(out, value);
    out += '"';
  };
  const auto number = [&out](std::string_view key, std::int32_t value) {
    out += key;
    char buffer[12];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  };
  // The uid stays whole for the page to ask for the whole event, but in an outline.
  text("{\"uid\":", event.uid, form == EventForm::Outline ? kOccurrenceTextBytes : SIZE_MAX);
  text(",\"summary\":", event.summary);
  text(",\"location\":", event.location);
  text(",\"description\":", event.description);
  instant(",\"start\":", event.start);
  instant(",\"end\":", event.end);
  out += event.allDay ? ",\"allDay\":true" : ",\"allDay\":false";
  text(",\"organizerEmail\":", event.organizerEmail);
  text(",\"organizerName\":", event.organizerName);
  out += ",\"attendees\":[";
  // In Outline form the attendees and excluded dates are written as empty arrays.
  const bool lists = form != EventForm::Outline;
  // The attendees count as one text: a list of megabytes repeated daily would fill the answer
  // as a long description would. The first is always listed (its texts cut as others are), the
  // later ones whole or not at all.
  std::size_t listed = 0;
  for (std::size_t i = 0; lists && i < event.attendees.size(); ++i) {
    const Attendee& attendee = event.attendees[i];
    listed += attendee.email.size() + attendee.name.size() + attendee.partstat.size();
    // Example with the 4096-byte limit: a first attendee of 5'000 bytes is still listed, its texts
    // cut. A second one of 10 bytes brings the sum to 5'010 and ends the list with "cut":true. In
    // Whole form the limit is SIZE_MAX.
    if (i != 0 && listed > max_text) {
      cut = true;
      break;
    }
    text(i == 0 ? "{\"email\":" : ",{\"email\":", attendee.email);
    text(",\"name\":", attendee.name);
    text(",\"partstat\":", attendee.partstat);
    out += '}';
  }
  // The key closes the attendees' array before the status.
  text("],\"status\":", event.status);
  number(",\"sequence\":", event.sequence);
  number(",\"reminderMinutes\":", event.reminderMinutes);
  optional_text(",\"accountId\":", event.accountId);
  optional_text(",\"rrule\":", event.rrule);
  out += ",\"exdates\":[";
  for (std::size_t i = 0; lists && i < event.exdates.size(); ++i) {
    // The first excluded date takes an empty key, and each later one only a comma.
    instant(i == 0 ? "" : ",", event.exdates[i]);
  }
  out += ']';
  if (event.recurrenceId) instant(",\"recurrenceId\":", *event.recurrenceId);
  if (cut) out += ",\"cut\":true";
  out += '}';
}

// Works in two passes: the first writes each event's text and measures the answer, and the second
// writes the kept occurrences into one string reserved to that size.
std::string occurrences_json_text(const std::vector<Occurrence>& occurrences,
                                  std::size_t max_bytes) {
  // Each event is written once, however many occurrences share it, and the answer is measured
  // before it is written, so that a year of occurrences is one allocation and one copy each.
  // Events carry their texts cut (EventForm::Occurrence): one event of megabytes repeated
  // daily fills no answer.
  struct Written {
    std::string text;
    bool outline = false;  // too large for any answer: shown by its outline, and said so
  };
  // References into an unordered_map stay valid as it grows, so `texts` can point at its entries,
  // one pointer per kept occurrence, in order.
  std::unordered_map<const Event*, Written> written;
  std::vector<const Written*> texts;
  texts.reserve(occurrences.size());
  // Per occurrence: the keys, the punctuation and two instants of at most 30 characters.
  constexpr std::size_t kFrame = 31 + 2 * 30;
  constexpr std::size_t kNoticeRoom = 256;
  std::size_t size = 2 + kNoticeRoom;
  for (const Occurrence& occurrence : occurrences) {
    auto [entry, added] = written.try_emplace(occurrence.event.get());
    Written& event = entry->second;
    if (added) {
      append_event_json(event.text, *occurrence.event, EventForm::Occurrence);
      // An event whose Occurrence form would not fit even alone in an empty answer is written
      // again as its outline.
      if (2 + kNoticeRoom + event.text.size() + kFrame + occurrence.notice.size() > max_bytes) {
        event.text.clear();
        event.text.shrink_to_fit();
        append_event_json(event.text, *occurrence.event, EventForm::Outline);
        event.outline = true;
      }
    }
    // Stops at the first occurrence that does not fit, so the kept ones stay a prefix of
    // `occurrences`. When even the first does not fit, the answer is "[]" with no notice.
    if (size + event.text.size() + kFrame + occurrence.notice.size() > max_bytes) {
      if (added) written.erase(entry);
      break;
    }
    texts.push_back(&event);
    size += event.text.size() + kFrame + occurrence.notice.size();
  }
  const std::size_t kept = texts.size();
  std::string out;
  out.reserve(size);
  out += '[';
  // texts[i] belongs to occurrences[i], since the first pass kept a prefix.
  for (std::size_t i = 0; i < kept; ++i) {
    if (i != 0) out += ',';
    out += "{\"event\":";
    out += texts[i]->text;
    out += ",\"start\":\"";
    append_instant(out, occurrences[i].start);
    out += "\",\"end\":\"";
    append_instant(out, occurrences[i].end);
    out += '"';
    std::string_view notice = occurrences[i].notice;
    // The last kept occurrence says the answer was cut, in place of its own notice. The outline
    // notice only fills an empty one.
    if (kept < occurrences.size() && i + 1 == kept) {
      notice = kAnswerCut;
    } else if (texts[i]->outline && notice.empty()) {
      notice = kEventOutlined;
    }
    if (!notice.empty()) {
      out += ",\"notice\":";
      append_json_string(out, notice);
    }
    out += '}';
  }
  out += ']';
  return out;
}

Event read_event(const Json& value) {
  const RecordReader record(value, "Event");
  // An event whose texts an occurrence carried cut would shorten the stored one.
  if (record.boolean_or("cut", false)) throw Error(std::string(kCutEventRefused));
  // Fields the page does not send (zone, own zone, own dates, day length, written parameters) keep
  // their defaults; cal_save fills the zone and parameters from the stored event.
  Event event;
  event.uid = record.text("uid");
  event.summary = record.text("summary");
  event.location = record.text("location");
  event.description = record.text("description");
  event.start = read_instant_value(record.require("start"), "start");
  event.end = read_instant_value(record.require("end"), "end");
  event.allDay = record.boolean("allDay");
  event.organizerEmail = record.text("organizerEmail");
  event.organizerName = record.text("organizerName");
  const Json& attendees = record.require("attendees");
  if (!attendees.is_array()) throw_type_error(attendees, "a sequence");
  for (const Json& item : attendees) {
    const RecordReader attendee(item, "Attendee");
    event.attendees.push_back(
        {attendee.text("email"), attendee.text("name"), attendee.text("partstat")});
  }
  event.status = record.text("status");
  event.sequence = read_i32(record, "sequence");
  event.reminderMinutes = read_i32(record, "reminderMinutes");
  event.accountId = optional_string(record, "accountId");
  event.rrule = optional_string(record, "rrule");
  // An absent or null recurrenceId leaves the event without one, not an override of a series.
  if (const Json* id = record.find("recurrenceId"); id != nullptr && !id->is_null()) {
    event.recurrenceId = read_instant_value(*id, "recurrenceId");
  }
  const Json& exdates = record.require("exdates");
  if (!exdates.is_array()) throw_type_error(exdates, "a sequence");
  for (const Json& item : exdates) event.exdates.push_back(read_instant_value(item, "exdates"));
  return event;
}

}  // namespace ovmail::calendar
