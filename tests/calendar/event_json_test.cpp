#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/event.h"
#include "calendar/instants.h"

namespace ovmail::calendar {
namespace {

using testing::utc;

Json page_event() {
  return Json::parse(R"({"uid":"","summary":"S","location":"","description":"",
    "start":"2025-03-14T10:30:00+02:00","end":"2025-03-14T09:30:00Z","allDay":false,
    "organizerEmail":"","organizerName":"","attendees":[{"email":"a@x","name":"","partstat":"ACCEPTED","extra":1}],
    "status":"CONFIRMED","sequence":0,"reminderMinutes":-1,"exdates":[]})");
}

TEST(EventJsonTest, ReadsWhatThePageSends) {
  const Event event = read_event(page_event());
  EXPECT_EQ(event.start, utc("2025-03-14T08:30:00Z"));
  EXPECT_EQ(event.reminderMinutes, -1);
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

TEST(EventJsonTest, WritesEveryKeyInOrder) {
  Event event = read_event(page_event());
  event.end = utc("2025-03-14T09:30:00Z") + std::chrono::milliseconds(500);
  const std::string text = dump_json(event_to_json(event));
  EXPECT_EQ(text,
            R"({"uid":"","summary":"S","location":"","description":"",)"
            R"("start":"2025-03-14T08:30:00Z","end":"2025-03-14T09:30:00.500Z","allDay":false,)"
            R"("organizerEmail":"","organizerName":"",)"
            R"("attendees":[{"email":"a@x","name":"","partstat":"ACCEPTED"}],)"
            R"("status":"CONFIRMED","sequence":0,"reminderMinutes":-1,"accountId":null,)"
            R"("rrule":null,"exdates":[]})");
  EXPECT_EQ(format_instant(utc("2025-03-14T09:30:00Z") + std::chrono::microseconds(1)),
            "2025-03-14T09:30:00.000001Z");
  EXPECT_EQ(format_instant(utc("2025-03-14T09:30:00Z") + std::chrono::nanoseconds(7)),
            "2025-03-14T09:30:00.000000007Z");
}

}  // namespace
}  // namespace ovmail::calendar

namespace ovmail::calendar {
namespace {

TEST(EventJsonTest, AnswerTextIsTheJsonOfTheOccurrences) {
  Event shared = read_event(page_event());
  shared.summary = "Guillemets \" et \\ et\nligne, é";
  auto first = std::make_shared<const Event>(shared);
  shared.uid = "other";
  auto second = std::make_shared<const Event>(shared);
  const std::vector<Occurrence> occurrences = {
      {first, testing::utc("2025-03-14T08:30:00Z"), testing::utc("2025-03-14T09:30:00.25Z")},
      {second, testing::utc("1969-12-31T23:59:59.999Z"), testing::utc("2262-01-01T00:00:00Z")},
      {first, testing::utc("2025-03-21T08:30:00Z"), testing::utc("2025-03-21T09:30:00Z")},
  };
  EXPECT_EQ(occurrences_json_text(occurrences), dump_json(occurrences_to_json(occurrences)));
  EXPECT_EQ(occurrences_json_text({}), "[]");
}

}  // namespace
}  // namespace ovmail::calendar
