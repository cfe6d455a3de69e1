#include "calendar/recurrence.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "calendar/instants.h"
#include "calendar/paris_zone.h"

namespace ovmail::calendar {
namespace {

using testing::paris;
using testing::utc;

// The local starts of the occurrences, "2025-03-14 09:30", for readable expectations.
std::vector<std::string> local_starts(const std::vector<Occurrence>& occurrences) {
  std::vector<std::string> out;
  for (const Occurrence& occurrence : occurrences) {
    out.push_back(date::format("%Y-%m-%d %H:%M", to_local(occurrence.start)));
  }
  return out;
}

Event series(Instant start, std::string rule, std::chrono::minutes length = std::chrono::hours(1)) {
  Event event;
  event.uid = "s@x";
  event.start = start;
  event.end = start + length;
  event.rrule = std::move(rule);
  return event;
}

using Starts = std::vector<std::string>;

TEST(RecurrenceTest, Rules) {
  struct Case {
    const char* what;
    Event event;
    Starts expected;
    // The whole of 2025 unless a case says otherwise.
    Instant from = paris(2025, 1, 1);
    Instant to = paris(2026, 1, 1);
  };
  const Instant march_10 = paris(2025, 3, 10, 9);  // a Monday
  Event with_exdate = series(march_10, "FREQ=DAILY;COUNT=3");
  with_exdate.exdates = {paris(2025, 3, 11, 9) + std::chrono::seconds(30)};
  Event all_day = series(paris(2025, 3, 10), "FREQ=DAILY;COUNT=3", std::chrono::hours(24));
  all_day.allDay = true;
  all_day.exdates = {paris(2025, 3, 11, 15)};
  const std::vector<Case> cases = {
      {"daily",
       series(march_10, "FREQ=DAILY"),
       {"2025-03-11 09:00", "2025-03-12 09:00", "2025-03-13 09:00"},
       paris(2025, 3, 11),
       paris(2025, 3, 14)},
      {"daily, COUNT with an excluded day that still counts",
       with_exdate,
       {"2025-03-10 09:00", "2025-03-12 09:00"}},
      {"all-day exclusion by local date", all_day, {"2025-03-10 00:00", "2025-03-12 00:00"}},
      {"weekly with BYDAY from a Wednesday",
       series(paris(2025, 3, 12, 9), "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=3"),
       {"2025-03-12 09:00", "2025-03-17 09:00", "2025-03-19 09:00"}},
      {"BYDAY order does not matter",
       series(march_10, "FREQ=WEEKLY;BYDAY=FR,1MO;COUNT=4"),
       {"2025-03-10 09:00", "2025-03-14 09:00", "2025-03-17 09:00", "2025-03-21 09:00"}},
      {"weekly every other week",
       series(march_10, "FREQ=WEEKLY;INTERVAL=2;COUNT=3"),
       {"2025-03-10 09:00", "2025-03-24 09:00", "2025-04-07 09:00"}},
      {"monthly on the 31st",
       series(paris(2024, 1, 31, 9), "FREQ=MONTHLY;COUNT=4"),
       {"2024-01-31 09:00", "2024-02-29 09:00", "2024-03-31 09:00", "2024-04-30 09:00"},
       paris(2024, 1, 1),
       paris(2025, 1, 1)},
      {"yearly on 29 February",
       series(paris(2024, 2, 29, 9), "FREQ=YEARLY;COUNT=5"),
       {"2024-02-29 09:00", "2025-02-28 09:00", "2026-02-28 09:00", "2027-02-28 09:00",
        "2028-02-29 09:00"},
       paris(2024, 1, 1),
       paris(2030, 1, 1)},
      {"UNTIL is inclusive",
       series(march_10, "FREQ=DAILY;UNTIL=20250312T080000Z"),
       {"2025-03-10 09:00", "2025-03-11 09:00", "2025-03-12 09:00"}},
      {"UNTIL as a date is its local midnight",
       series(march_10, "FREQ=DAILY;UNTIL=20250312"),
       {"2025-03-10 09:00", "2025-03-11 09:00"}},
      {"INTERVAL 0 is 1, HOURLY is weekly",
       series(march_10, "FREQ=HOURLY;INTERVAL=0;COUNT=2"),
       {"2025-03-10 09:00", "2025-03-17 09:00"}},
      {"COUNT=0", series(march_10, "FREQ=DAILY;COUNT=0"), {}},
      {"local hour kept across the change to summer time",
       series(paris(2025, 3, 24, 9), "FREQ=WEEKLY;COUNT=3"),
       {"2025-03-24 09:00", "2025-03-31 09:00", "2025-04-07 09:00"}},
      {"5,000 daily periods end after about 13.7 years",
       series(paris(2025, 1, 1, 9), "FREQ=DAILY"),
       {"2038-09-01 09:00", "2038-09-02 09:00", "2038-09-03 09:00", "2038-09-04 09:00",
        "2038-09-05 09:00", "2038-09-06 09:00", "2038-09-07 09:00", "2038-09-08 09:00",
        "2038-09-09 09:00"},
       paris(2038, 9, 1),
       paris(2039, 1, 1)},
      {"a huge weekly interval ends the series",
       series(paris(2025, 1, 1, 9), "FREQ=WEEKLY;INTERVAL=3438173350830411312"),
       {"2025-01-01 09:00"},
       paris(2024, 1, 1),
       paris(2200, 1, 1)},
      {"a huge interval ends the series",
       series(paris(2025, 1, 1, 9), "FREQ=DAILY;INTERVAL=9999999999999"),
       {"2025-01-01 09:00"},
       paris(2024, 1, 1),
       paris(2200, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(local_starts(expand_events({c.event}, c.from, c.to, {})), c.expected);
  }
}

TEST(RecurrenceTest, DaylightSavingMovesTheUtcStart) {
  const auto occurrences = expand_events({series(paris(2025, 3, 24, 9), "FREQ=WEEKLY;COUNT=2")},
                                         paris(2025, 1, 1), paris(2026, 1, 1), {});
  ASSERT_EQ(occurrences.size(), 2u);
  EXPECT_EQ(occurrences[0].start, utc("2025-03-24T08:00:00Z"));
  EXPECT_EQ(occurrences[1].start, utc("2025-03-31T07:00:00Z"));
  EXPECT_EQ(occurrences[1].end, utc("2025-03-31T08:00:00Z"));
  // The occurrence carries the event as stored.
  EXPECT_EQ(occurrences[1].event->start, utc("2025-03-24T08:00:00Z"));
}

TEST(RecurrenceTest, PeriodBoundsAndLeftOutEvents) {
  auto single = [](const char* uid, Instant start, Instant end) {
    Event event;
    event.uid = uid;
    event.start = start;
    event.end = end;
    return event;
  };
  const Instant ten = utc("2025-03-14T10:00:00Z");
  const Instant nine = utc("2025-03-14T09:00:00Z");
  std::vector<Event> events = {
      single("ends-at-from", nine, ten),
      single("starts-at-to", utc("2025-03-14T12:00:00Z"), utc("2025-03-14T13:00:00Z")),
      single("inside", utc("2025-03-14T11:00:00Z"), utc("2025-03-14T11:30:00Z")),
      single("cancelled", ten, utc("2025-03-14T11:00:00Z")),
      single("declined", ten, utc("2025-03-14T11:00:00Z")),
      single("accepted-first", ten, utc("2025-03-14T11:00:00Z")),
  };
  events[3].status = "CanCelled";
  events[4].attendees = {{"other@x", "", "DECLINED"}, {"ME@Example.org", "", "DECLINED"}};
  events[5].attendees = {{"me@example.org", "", "ACCEPTED"}, {"me@example.org", "", "DECLINED"}};
  std::vector<std::string> uids;
  for (const Occurrence& o :
       expand_events(events, ten, utc("2025-03-14T12:00:00Z"), {"me@example.org"})) {
    uids.push_back(o.event->uid);
  }
  EXPECT_EQ(uids, (std::vector<std::string>{"accepted-first", "inside"}));

  // From after to: only what covers the whole gap.
  std::vector<Event> spans = {
      single("covers", utc("2025-03-14T08:00:00Z"), utc("2025-03-14T11:00:00Z")),
      single("inside-gap", utc("2025-03-14T09:15:00Z"), utc("2025-03-14T09:45:00Z"))};
  const auto reversed = expand_events(spans, ten, nine, {});
  ASSERT_EQ(reversed.size(), 1u);
  EXPECT_EQ(reversed[0].event->uid, "covers");
}

// The converter of a long series remembers the offset of its last span: walking across
// changes of offset, forward, backward and by long strides, it must give what a fresh look-up
// gives, skipped and repeated hours included.
TEST(RecurrenceTest, RepeatedConversionsMatchSingleOnes) {
  using namespace std::chrono;
  struct Case {
    const char* zone;
    date::local_days first;
    minutes step;
    int count;
  };
  const Case cases[] = {
      {"Europe/Paris", date::local_days{date::year{2025} / 3 / 27}, minutes(15), 6 * 96},
      {"Europe/Paris", date::local_days{date::year{2025} / 10 / 29}, -minutes(10), 6 * 144},
      {"Europe/Paris", date::local_days{date::year{2024} / 1 / 1}, hours(24 * 3 + 1), 250},
      {"America/New_York", date::local_days{date::year{2025} / 11 / 1}, minutes(30), 4 * 48},
      // Samoa skipped 30 December 2011 when it crossed the date line.
      {"Pacific/Apia", date::local_days{date::year{2011} / 12 / 27}, minutes(30), 6 * 48},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ::setenv("TZ", c.zone, 1);
    LocalToUtc many;
    for (int i = 0; i < c.count; ++i) {
      const LocalTime local = LocalTime{c.first} + c.step * i;
      const Instant single =
          zone_to_utc(local_zone(), local).value_or(Instant{local.time_since_epoch()});
      ASSERT_EQ(format_instant(many(local)), format_instant(single))
          << date::format("%F %T", local);
    }
  }
  ::setenv("TZ", "Europe/Paris", 1);
}

TEST(RecurrenceTest, MillisecondArguments) {
  EXPECT_EQ(instant_from_millis(-1), utc("1969-12-31T23:59:59.999Z"));
  EXPECT_EQ(instant_from_millis(INT64_MIN), Instant{});
  EXPECT_EQ(instant_from_millis(1741941000000), utc("2025-03-14T08:30:00Z"));
  EXPECT_EQ(parse_byday("MO,+2TU,-1SU,XX,mo"), (std::vector<int>{0, 1, 6}));
}

}  // namespace
}  // namespace ovmail::calendar
