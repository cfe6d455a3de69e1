/*
 * Checks how calendar events move between JSON and Event. read_event parses the object the page
 * sends, turns offset times into UTC instants, and throws JsonTypeError on wrong or missing
 * fields; dates outside a fixed span of years raise an Error with a French message instead. The
 * write side is checked by making separate writers agree byte for byte: event_to_json passed
 * through dump_json, append_event_json, and occurrences_json_text against an answer built through
 * the JSON library. Every test starts from a fresh copy of page_event and changes only what it
 * checks.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "calendar/event.h"
#include "calendar/instants.h"
#include "core/json.h"

namespace ovmail::calendar {
namespace {

using testing::utc;

// Holds every key read_event requires, while accountId, rrule and recurrenceId are left out so
// tests can add them. The attendee's extra key is accepted on read and dropped on write, as
// WritesEveryKeyInOrder shows.
Json page_event() {
  return Json::parse(R"({"uid":"","summary":"S","location":"","description":"",
    "start":"2025-03-14T10:30:00+02:00","end":"2025-03-14T09:30:00Z","allDay":false,
    "organizerEmail":"","organizerName":"","attendees":[{"email":"a@x","name":"","partstat":"ACCEPTED","extra":1}],
    "status":"CONFIRMED","sequence":0,"reminderMinutes":-1,"exdates":[]})");
}

TEST(EventJsonTest, ReadsWhatThePageSends) {
  const Event event = read_event(page_event());
  // 10:30 at +02:00 becomes 08:30 UTC, so the offset is applied to the instant rather than kept.
  EXPECT_EQ(event.start, utc("2025-03-14T08:30:00Z"));
  EXPECT_EQ(event.reminderMinutes, -1);
  // A missing accountId reads as an empty optional, an explicit "" reads as a present empty
  // string, and a null rrule stays absent.
  EXPECT_FALSE(event.accountId);
  EXPECT_FALSE(event.rrule);
  ASSERT_EQ(event.attendees.size(), 1u);
  Json with_empty = page_event();
  with_empty["accountId"] = "";
  with_empty["rrule"] = nullptr;
  EXPECT_EQ(read_event(with_empty).accountId, "");
  EXPECT_FALSE(read_event(with_empty).rrule);
}

TEST(EventJsonTest, RefusesBadFields) {
  struct Case {
    const char* what;
    void (*change)(Json&);
  };
  // Each case breaks one field of an otherwise valid object. 2147483648 is one past the int32
  // maximum, so sequence is range-checked; 1.5 is refused rather than truncated; a start without
  // an offset is refused.
  const Case cases[] = {
      {"no exdates", [](Json& j) { j.erase("exdates"); }},
      {"sequence too large", [](Json& j) { j["sequence"] = 2147483648LL; }},
      {"fractional sequence", [](Json& j) { j["sequence"] = 1.5; }},
      {"attendee without partstat", [](Json& j) { j["attendees"][0].erase("partstat"); }},
      {"start without offset", [](Json& j) { j["start"] = "2025-03-14T10:30:00"; }},
      {"null summary", [](Json& j) { j["summary"] = nullptr; }},
      {"number as account", [](Json& j) { j["accountId"] = 3; }},
      {"bad exdate", [](Json& j) { j["exdates"] = Json::array({"hier"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json value = page_event();
    c.change(value);
    EXPECT_THROW(read_event(value), JsonTypeError);
  }
}

TEST(EventJsonTest, RefusesInstantsOutsideTheYearsItHoldsInFrench) {
  // 3000-06-01 once wrapped around to 1831-04-23 and was stored as if it were asked for.
  struct Case {
    const char* key;
    const char* text;
  };
  // Every value lies outside 1679 to 2261. 2262-01-01 is just past the top and 1678-06-01 just
  // below the bottom, and exdates and recurrenceId are checked as well as start and end.
  const Case cases[] = {
      {"start", "3000-06-01T09:00:00Z"},        {"end", "1600-01-01T00:00:00+01:00"},
      {"exdates", "2262-01-01T00:00:00Z"},      {"start", "1678-06-01T09:00:00Z"},
      {"recurrenceId", "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Json value = page_event();
    if (std::string_view(c.key) == "exdates") {
      value[c.key] = Json::array({c.text});
    } else {
      value[c.key] = c.text;
    }
    // The check passes only through the Error handler. A JsonTypeError or a successful read both
    // count as failures, and the JsonTypeError handler comes first so it wins if that type is also
    // an Error.
    try {
      read_event(value);
      ADD_FAILURE() << "read";
    } catch (const JsonTypeError& e) {
      ADD_FAILURE() << e.what();
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), "Date en dehors des années 1679 à 2261 : " + std::string(c.text));
    }
  }
  // The first second of 1679 and the last millisecond of 2261 are accepted, and the end
  // round-trips with its milliseconds. parse_instant returns empty for out-of-range text instead
  // of throwing.
  Json edges = page_event();
  edges["start"] = "1679-01-01T00:00:00Z";
  edges["end"] = "2261-12-31T23:59:59.999Z";
  EXPECT_EQ(format_instant(read_event(edges).end), "2261-12-31T23:59:59.999Z");
  EXPECT_FALSE(parse_instant("3000-06-01T09:00:00Z"));
}

TEST(EventJsonTest, AnOverrideCarriesItsRecurrenceId) {
  Json value = page_event();
  // An absent recurrenceId and a null one both read as empty.
  EXPECT_FALSE(read_event(value).recurrenceId);
  value["recurrenceId"] = nullptr;
  EXPECT_FALSE(read_event(value).recurrenceId);
  value["recurrenceId"] = "2025-03-21T08:30:00Z";
  const Event event = read_event(value);
  EXPECT_EQ(event.recurrenceId, utc("2025-03-21T08:30:00Z"));
  // Written last, and only for an override: other events keep their 16 keys.
  const std::string text = dump_json(event_to_json(event));
  EXPECT_TRUE(text.ends_with(R"("exdates":[],"recurrenceId":"2025-03-21T08:30:00Z"})")) << text;
  // Without an EventForm, append_event_json must write the same bytes as the dump path.
  std::string appended;
  append_event_json(appended, event);
  EXPECT_EQ(appended, text);
}

// An occurrence lists its first attendee whatever its size, its name cut, and says it is cut;
// the later ones come whole or not at all.
TEST(EventJsonTest, AnOccurrenceListsItsFirstAttendeeHoweverLarge) {
  Event event = read_event(page_event());
  const std::string huge(kOccurrenceTextBytes + 100, 'n');
  event.attendees = {{"salle@example.org", huge, "ACCEPTED"}, {"b@example.org", "B", "ACCEPTED"}};
  std::string text;
  append_event_json(text, event, EventForm::Occurrence);
  const Json occurrence = parse_json(text).value();
  ASSERT_EQ(occurrence["attendees"].size(), 1u) << text.substr(0, 400);
  EXPECT_EQ(occurrence["attendees"][0]["email"], "salle@example.org");
  // The name is cut to exactly kOccurrenceTextBytes bytes; the all-ASCII name keeps the byte count
  // and the character count the same.
  EXPECT_EQ(occurrence["attendees"][0]["name"], huge.substr(0, kOccurrenceTextBytes));
  EXPECT_EQ(occurrence["cut"], true);
}

TEST(EventJsonTest, WritesEveryKeyInOrder) {
  Event event = read_event(page_event());
  // A whole second prints with no fraction (08:30:00Z), and 500 ms prints as .500.
  event.end = utc("2025-03-14T09:30:00Z") + std::chrono::milliseconds(500);
  const std::string text = dump_json(event_to_json(event));
  EXPECT_EQ(text,
            R"({"uid":"","summary":"S","location":"","description":"",)"
            R"("start":"2025-03-14T08:30:00Z","end":"2025-03-14T09:30:00.500Z","allDay":false,)"
            R"("organizerEmail":"","organizerName":"",)"
            R"("attendees":[{"email":"a@x","name":"","partstat":"ACCEPTED"}],)"
            R"("status":"CONFIRMED","sequence":0,"reminderMinutes":-1,"accountId":null,)"
            R"("rrule":null,"exdates":[]})");
  // The fraction grows to 6 digits for a microsecond and 9 for a nanosecond, never with trailing
  // precision that isn't needed.
  EXPECT_EQ(format_instant(utc("2025-03-14T09:30:00Z") + std::chrono::microseconds(1)),
            "2025-03-14T09:30:00.000001Z");
  EXPECT_EQ(format_instant(utc("2025-03-14T09:30:00Z") + std::chrono::nanoseconds(7)),
            "2025-03-14T09:30:00.000000007Z");
}

}  // namespace
}  // namespace ovmail::calendar

namespace ovmail::calendar {
namespace {

// The answer as the library would build it, value by value.
std::string library_answer(const std::vector<Occurrence>& occurrences) {
  // Builds each item with keys event, start and end in that order. occurrences_json_text must
  // match this output byte for byte, key order included.
  Json out = Json::array();
  for (const Occurrence& occurrence : occurrences) {
    Json item = Json::object();
    item["event"] = event_to_json(*occurrence.event);
    item["start"] = format_instant(occurrence.start);
    item["end"] = format_instant(occurrence.end);
    out.push_back(std::move(item));
  }
  return dump_json(out);
}

TEST(EventJsonTest, AnswerTextIsTheJsonOfTheOccurrences) {
  using testing::utc;
  std::vector<Event> events;
  Event plain = read_event(page_event());
  events.push_back(plain);

  // Quotes, backslashes, control characters, an embedded NUL (kept by the explicit length 12),
  // non-ASCII text and int32 extremes must all be escaped and formatted exactly as the library
  // does it.
  Event hostile = plain;
  hostile.uid = "a\"b\\c@ovmail";
  hostile.summary = "Guillemets \" et \\ et\nligne, é </script>";
  hostile.location = std::string("nul\0\x01\x1F\x7F tab\t", 12);
  hostile.description = "Ligne 1\r\nLigne 2\n\b\f — 会議 🎉";
  hostile.organizerEmail = "chef@exemple.fr";
  hostile.organizerName = "Chef \"le grand\"";
  hostile.attendees = {{"a@x", "Aé", "ACCEPTED"}, {"", "", "NEEDS-ACTION"}, {"\n", "\\", "\""}};
  hostile.status = "cancelled";
  hostile.sequence = std::numeric_limits<std::int32_t>::max();
  hostile.reminderMinutes = std::numeric_limits<std::int32_t>::min();
  hostile.accountId = "";
  hostile.rrule = "FREQ=WEEKLY;BYDAY=MO,WE";
  hostile.exdates = {utc("2025-03-21T08:30:00Z"), utc("2025-03-28T08:30:00.123456Z")};
  hostile.allDay = true;
  events.push_back(hostile);

  // None of these byte runs is valid UTF-8, and the hand-built text must still match what the
  // library writes for them.
  Event broken = plain;
  broken.summary = "Latin-1 \xE9t\xE9, cut \xC3";
  broken.organizerName = "\xFF\xFE";
  broken.attendees = {{"x\xC0\xAF@y", "\xED\xA0\x80", "ACCEPTED"}};
  broken.accountId = "compte-\xF4\x90\x80\x80";
  broken.rrule = "";
  events.push_back(broken);

  std::vector<std::shared_ptr<const Event>> shared;
  for (const Event& event : events) shared.push_back(std::make_shared<const Event>(event));
  // Events are shared by more than one occurrence, and instants reach before 1970 and past 2261
  // with nanosecond fractions. Writing applies no year range, unlike read_event.
  const std::vector<Occurrence> occurrences = {
      {shared[0], utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00.25Z")},
      {shared[1], utc("1969-12-31T23:59:59.999Z"), utc("2262-01-01T00:00:00Z")},
      {shared[2], utc("1677-09-22T00:00:00.000000001Z"), utc("2000-02-29T23:59:59.1Z")},
      {shared[0], utc("2025-03-21T08:30:00Z"), utc("2025-03-21T09:30:00Z")},
      {shared[1], utc("2025-10-26T01:00:00.000001Z"), utc("2025-10-26T03:00:00Z")},
  };
  EXPECT_EQ(occurrences_json_text(occurrences), library_answer(occurrences));
  // An empty list writes an empty array.
  EXPECT_EQ(occurrences_json_text({}), "[]");
}

}  // namespace
}  // namespace ovmail::calendar
