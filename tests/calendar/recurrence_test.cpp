/*
 * Checks the expansion of recurring calendar events into occurrences over a period, mostly by
 * comparing each occurrence's start, formatted in local time, with expected strings. The included
 * zone header sets TZ to Europe/Paris, so those local strings and their changes of daylight-saving
 * time come out the same on any machine. Each table-driven test calls expand_events with one
 * event, a half-open window [from, to) and an empty list of own addresses, under a SCOPED_TRACE
 * naming the case. Other tests cover UTC instants, the window's edges, events left out for their
 * status or attendance, the LocalToUtc converter across zones, RFC 5545's examples in New York
 * time, overflow of very long spans, and the parsing helpers.
 */
#include "calendar/recurrence.h"

#include <gtest/gtest.h>

#include <date/tz.h>

#include <cstdlib>

#include "calendar/ics_reader.h"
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
    // Only minutes are printed, so a start with leftover seconds would show as the whole minute.
    out.push_back(date::format("%Y-%m-%d %H:%M", to_local(occurrence.start)));
  }
  return out;
}

// Builds a recurring event with a fixed uid whose end is start plus length (one hour unless
// given); the all-day cases pass 24 or 25 hours.
Event series(Instant start, std::string rule, std::chrono::minutes length = std::chrono::hours(1)) {
  Event event;
  event.uid = "s@x";
  event.start = start;
  event.end = start + length;
  event.rrule = std::move(rule);
  return event;
}

using Starts = std::vector<std::string>;

// Each case expands one event over its own window and compares the local starts in order; an empty
// expectation means no occurrence at all.
TEST(RecurrenceTest, Rules) {
  struct Case {
    const char* what;
    Event event;
    Starts expected;
    // The whole of 2025 unless a case says otherwise.
    Instant from = paris(2025, 1, 1);
    // With these defaults a case sees the whole of 2025 in Paris time, enough for every short
    // COUNT below.
    Instant to = paris(2026, 1, 1);
  };
  // Most cases start here, at 09:00 Paris time, which is 08:00 UTC while Paris is still on winter
  // time.
  const Instant march_10 = paris(2025, 3, 10, 9);  // a Monday
  Event with_exdate = series(march_10, "FREQ=DAILY;COUNT=3");
  // The exclusion is 30 seconds past the 11 March occurrence, yet that day is dropped; COUNT=3
  // still counts it, so only two starts remain.
  with_exdate.exdates = {paris(2025, 3, 11, 9) + std::chrono::seconds(30)};
  Event all_day = series(paris(2025, 3, 10), "FREQ=DAILY;COUNT=3", std::chrono::hours(24));
  all_day.allDay = true;
  // An exclusion at 15:00 removes the all-day occurrence of that local date, since all-day
  // exclusions are matched by day.
  all_day.exdates = {paris(2025, 3, 11, 15)};
  Event exdated_before_until = series(march_10, "FREQ=DAILY;UNTIL=20250101");
  // With UNTIL before the start, the start would be the only occurrence; excluding it leaves none.
  exdated_before_until.exdates = {march_10};
  Event excluded_start = series(paris(2025, 3, 11, 9), "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=4");
  // The start falls on a Tuesday, outside BYDAY; it is excluded yet uses one of the four counts,
  // so three remain.
  excluded_start.exdates = {paris(2025, 3, 11, 9)};
  // A Sunday start with BYDAY=MO gives that Sunday plus one Monday, COUNT=2 counting the start.
  Event all_day_off_its_days =
      series(paris(2025, 3, 9), "FREQ=WEEKLY;BYDAY=MO;COUNT=2", std::chrono::hours(24));
  all_day_off_its_days.allDay = true;
  // Worked numbers: UNTIL=20250312T080000Z is 09:00 Paris time on the 12th, equal to that
  // occurrence, which is kept; a date-only UNTIL=20250312 is local midnight, so that day's 09:00
  // is cut. A monthly series from the 31st falls on the last day of shorter months (29 February
  // 2024, 30 April), and 29 February falls on the 28th in common years. From 1 January 2025 the
  // daily case stops on 9 September 2038: 4,748 days to 1 January 2038 plus 251 more is index
  // 4,999, the 5,000th period.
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
      {"INTERVAL 0 is 1",
       series(march_10, "FREQ=WEEKLY;INTERVAL=0;COUNT=2"),
       {"2025-03-10 09:00", "2025-03-17 09:00"}},
      {"an hourly rule is beyond us: its first occurrence only",
       series(march_10, "FREQ=HOURLY;COUNT=5"),
       {"2025-03-10 09:00"}},
      {"a day listed twice is one occurrence",
       series(march_10, "FREQ=WEEKLY;BYDAY=MO,MO,MO;COUNT=2"),
       {"2025-03-10 09:00", "2025-03-17 09:00"}},
      {"the second Tuesday of each month",
       series(paris(2025, 3, 11, 9), "FREQ=MONTHLY;BYDAY=2TU;COUNT=4"),
       {"2025-03-11 09:00", "2025-04-08 09:00", "2025-05-13 09:00", "2025-06-10 09:00"}},
      {"the last Sunday of March, each year",
       series(paris(2025, 3, 30, 9), "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=3"),
       {"2025-03-30 09:00", "2026-03-29 09:00", "2027-03-28 09:00"},
       paris(2025, 1, 1),
       paris(2028, 1, 1)},
      {"a negative BYDAY ordinal counts from the month's end, also with BYMONTHDAY",
       series(paris(2025, 3, 24, 9),
              "FREQ=MONTHLY;BYDAY=-2MO;BYMONTHDAY=18,19,20,21,22,23,24;COUNT=3"),
       {"2025-03-24 09:00", "2025-04-21 09:00", "2025-05-19 09:00"}},
      {"as written for others, a series from the 30th keeps our dates",
       series(paris(2025, 1, 30, 9), "FREQ=MONTHLY;COUNT=3;BYMONTHDAY=28,29,30;BYSETPOS=-1"),
       {"2025-01-30 09:00", "2025-02-28 09:00", "2025-03-30 09:00"}},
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
      // A rule that ends before its start gives that start alone.
      {"UNTIL before the start",
       series(march_10, "FREQ=DAILY;UNTIL=20250101"),
       {"2025-03-10 09:00"}},
      {"UNTIL before the years read",
       series(march_10, "FREQ=WEEKLY;UNTIL=16000101"),
       {"2025-03-10 09:00"},
       paris(2024, 1, 1),
       paris(2030, 1, 1)},
      {"UNTIL before the years read, as a time",
       series(march_10, "FREQ=MONTHLY;BYDAY=2MO;UNTIL=16000101T000000Z"),
       {"2025-03-10 09:00"},
       paris(2024, 1, 1),
       paris(2030, 1, 1)},
      {"UNTIL before a start that is excluded", exdated_before_until, {}},
      {"UNTIL past the years read is none",
       series(march_10, "FREQ=YEARLY;UNTIL=99991231;COUNT=2"),
       {"2025-03-10 09:00", "2026-03-10 09:00"},
       paris(2024, 1, 1),
       paris(2030, 1, 1)},
      // A fifth weekday is there in some months only, a 53rd in some years: such rules step.
      {"the fifth Friday, in the months that have one",
       series(paris(2025, 5, 30, 9), "FREQ=MONTHLY;BYDAY=5FR;COUNT=3"),
       {"2025-05-30 09:00", "2025-08-29 09:00", "2025-10-31 09:00"}},
      {"the fifth Friday from the end",
       series(paris(2025, 5, 2, 9), "FREQ=MONTHLY;BYDAY=-5FR;COUNT=3"),
       {"2025-05-02 09:00", "2025-08-01 09:00", "2025-10-03 09:00"}},
      {"the 53rd Friday, in the years that have one",
       series(paris(2027, 12, 31, 9), "FREQ=YEARLY;BYDAY=53FR;COUNT=3"),
       {"2027-12-31 09:00", "2032-12-31 09:00", "2038-12-31 09:00"},
       paris(2025, 1, 1),
       paris(2040, 1, 1)},
      // The start is the first occurrence, its day the rule's or not, and COUNT counts it.
      {"a start off the rule's weekdays",
       series(paris(2025, 3, 11, 9), "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=4"),
       {"2025-03-11 09:00", "2025-03-12 09:00", "2025-03-14 09:00", "2025-03-17 09:00"}},
      {"a start off the rule's weekdays, excluded, still counts",
       excluded_start,
       {"2025-03-12 09:00", "2025-03-14 09:00", "2025-03-17 09:00"}},
      {"a start off the place BYSETPOS picks",
       series(paris(2025, 3, 12, 9), "FREQ=MONTHLY;BYDAY=TU;BYSETPOS=2;COUNT=3"),
       {"2025-03-12 09:00", "2025-04-08 09:00", "2025-05-13 09:00"}},
      {"a start off its week of the year",
       series(paris(2025, 5, 13, 9), "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=2"),
       {"2025-05-13 09:00", "2026-05-11 09:00"},
       paris(2025, 1, 1),
       paris(2028, 1, 1)},
      {"a start off the rule's times of the day",
       series(paris(2025, 3, 10, 9), "FREQ=DAILY;BYHOUR=8,10;COUNT=3"),
       {"2025-03-10 09:00", "2025-03-10 10:00", "2025-03-11 08:00"}},
      {"a whole day off the rule's weekdays",
       all_day_off_its_days,
       {"2025-03-09 00:00", "2025-03-10 00:00"}},
  };
  // SCOPED_TRACE tags any failure with the case's description, as one test runs all cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty last argument gives no own addresses, so no event is left out for its attendance.
    EXPECT_EQ(local_starts(expand_events({c.event}, c.from, c.to, {})), c.expected);
  }
}

// Times of the day, days and weeks of the year; a rule not stepped shows its first occurrence
// alone, saying so, and the parts that change no date expand as before.
TEST(RecurrenceTest, TimesDaysAndWeeksOfTheYear) {
  // noticed says whether every occurrence must carry kRuleNotStepped, the mark that the rule was
  // not expanded and only its first occurrence is shown.
  struct Case {
    const char* what;
    Event event;
    Starts expected;
    bool noticed = false;
    // The default window spans 2024 to 2026 so the yearly cases reach a second year.
    Instant from = paris(2024, 1, 1);
    Instant to = paris(2027, 1, 1);
  };
  // Wednesday 14 May 2025 at 10:00. In the BYSETPOS case the week's set is Wed 08:00, Wed 18:00,
  // Fri 08:00, Fri 18:00; positions 2 and -2 pick Wed 18:00 and Fri 08:00, and the start counts
  // first.
  const Instant wednesday = paris(2025, 5, 14, 10);
  // An all-day series with BYHOUR cannot be stepped by hour, so this case expects the start alone
  // with the notice.
  Event days_with_hours =
      series(paris(2025, 5, 14), "FREQ=DAILY;BYHOUR=9,10", std::chrono::hours(24));
  days_with_hours.allDay = true;
  // Worked numbers: with COUNT=8 from 29 March 02:30, three times fall on the 29th, four on the
  // 30th and one (02:00) on the 31st; on the 30th 02:00 and 02:30 lie in the skipped hour and show
  // as 03:00 and 03:30 once, yet are counted. BYYEARDAY 32 is 1 February and 60 is 29 February in
  // 2024 but 1 March in 2025, outside BYMONTH=2, as is -1, 31 December.
  const std::vector<Case> cases = {
      // The start, at none of the rule's times, is its first occurrence and counts.
      {"hours and minutes, in order, from the start's own time",
       series(wednesday, "FREQ=DAILY;BYHOUR=16,9,11;BYMINUTE=40,0;COUNT=6"),
       {"2025-05-14 10:00", "2025-05-14 11:00", "2025-05-14 11:40", "2025-05-14 16:00",
        "2025-05-14 16:40", "2025-05-15 09:00"}},
      {"BYSETPOS picks among the days and times of the period",
       series(wednesday, "FREQ=WEEKLY;BYDAY=WE,FR;BYHOUR=8,18;BYSETPOS=2,-2;COUNT=4"),
       {"2025-05-14 10:00", "2025-05-14 18:00", "2025-05-16 08:00", "2025-05-21 18:00"}},
      {"a time the change to summer time skips is the hour after it, once",
       series(paris(2025, 3, 29, 2, 30), "FREQ=DAILY;BYHOUR=2,3;BYMINUTE=0,30;COUNT=8"),
       {"2025-03-29 02:30", "2025-03-29 03:00", "2025-03-29 03:30", "2025-03-30 03:00",
        "2025-03-30 03:30", "2025-03-31 02:00"}},
      {"a week number alone keeps the start's weekday",
       series(wednesday, "FREQ=YEARLY;BYWEEKNO=20;COUNT=2"),
       {"2025-05-14 10:00", "2026-05-13 10:00"}},
      {"days of the year within BYMONTH, 29 February only in leap years",
       series(paris(2024, 2, 1, 10), "FREQ=YEARLY;BYYEARDAY=-1,32,60;BYMONTH=2;COUNT=3"),
       {"2024-02-01 10:00", "2024-02-29 10:00", "2025-02-01 10:00"}},
      {"RSCALE=GREGORIAN and SKIP=OMIT change nothing",
       series(wednesday, "FREQ=DAILY;RSCALE=GREGORIAN;SKIP=OMIT;COUNT=2"),
       {"2025-05-14 10:00", "2025-05-15 10:00"}},
      {"a rule stepped by minutes",
       series(wednesday, "FREQ=MINUTELY;COUNT=5"),
       {"2025-05-14 10:00"},
       true},
      {"hours of an all-day series", days_with_hours, {"2025-05-14 00:00"}, true},
      {"a part we do not know",
       series(wednesday, "FREQ=DAILY;X-JUMP=2"),
       {"2025-05-14 10:00"},
       true},
      {"an hour out of its range",
       series(wednesday, "FREQ=DAILY;BYHOUR=9,24"),
       {"2025-05-14 10:00"},
       true},
      {"a day of the year in a monthly rule",
       series(wednesday, "FREQ=MONTHLY;BYYEARDAY=1"),
       {"2025-05-14 10:00"},
       true},
      {"a week number with an ordinal day",
       series(wednesday, "FREQ=YEARLY;BYWEEKNO=20;BYDAY=1MO"),
       {"2025-05-14 10:00"},
       true},
      // An ordinal past the weeks of the period names no day at all.
      {"a sixth Friday from the end of the month",
       series(wednesday, "FREQ=MONTHLY;BYDAY=-6FR"),
       {"2025-05-14 10:00"},
       true},
      {"a sixth Friday of the month",
       series(wednesday, "FREQ=MONTHLY;BYDAY=MO,6FR"),
       {"2025-05-14 10:00"},
       true},
      {"a sixth Friday of March",
       series(wednesday, "FREQ=YEARLY;BYMONTH=3;BYDAY=6FR"),
       {"2025-05-14 10:00"},
       true},
      {"a 54th Friday of the year",
       series(wednesday, "FREQ=YEARLY;BYDAY=54FR"),
       {"2025-05-14 10:00"},
       true},
      {"a Friday numbered 0",
       series(wednesday, "FREQ=MONTHLY;BYDAY=0FR"),
       {"2025-05-14 10:00"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Expanded once so both the starts and each occurrence's notice are checked on the same
    // result.
    const auto occurrences = expand_events({c.event}, c.from, c.to, {});
    EXPECT_EQ(local_starts(occurrences), c.expected);
    for (const Occurrence& o : occurrences) {
      // An empty string_view is expected where no notice is set; with no occurrences the loop
      // checks nothing.
      EXPECT_EQ(o.notice, c.noticed ? kRuleNotStepped : std::string_view());
    }
  }
}

// One local hour kept across the spring change means two different UTC offsets for the same
// series.
TEST(RecurrenceTest, DaylightSavingMovesTheUtcStart) {
  const auto occurrences = expand_events({series(paris(2025, 3, 24, 9), "FREQ=WEEKLY;COUNT=2")},
                                         paris(2025, 1, 1), paris(2026, 1, 1), {});
  ASSERT_EQ(occurrences.size(), 2u);
  // 09:00 in Paris on winter time (UTC+1) is 08:00 UTC.
  EXPECT_EQ(occurrences[0].start, utc("2025-03-24T08:00:00Z"));
  // After 30 March Paris is on UTC+2, so 09:00 local is 07:00 UTC, and the end follows one hour
  // later.
  EXPECT_EQ(occurrences[1].start, utc("2025-03-31T07:00:00Z"));
  EXPECT_EQ(occurrences[1].end, utc("2025-03-31T08:00:00Z"));
  // The occurrence carries the event as stored.
  EXPECT_EQ(occurrences[1].event->start, utc("2025-03-24T08:00:00Z"));
}

// The window is [10:00, 12:00) UTC: an event ending exactly at from or starting exactly at to is
// outside, as is a cancelled or declined one.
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
  // Mixed case: the expectation shows the status is compared without regard to case.
  events[3].status = "CanCelled";
  // The own address differs only in case from the attendee entry, and that entry's decline leaves
  // the event out.
  events[4].attendees = {{"other@x", "", "DECLINED"}, {"ME@Example.org", "", "DECLINED"}};
  // The same address appears twice; the first entry, ACCEPTED, decides, so this event stays.
  events[5].attendees = {{"me@example.org", "", "ACCEPTED"}, {"me@example.org", "", "DECLINED"}};
  std::vector<std::string> uids;
  for (const Occurrence& o :
       expand_events(events, ten, utc("2025-03-14T12:00:00Z"), {"me@example.org"})) {
    uids.push_back(o.event->uid);
  }
  // The result is ordered by start, not by input order: accepted-first at 10:00 comes before
  // inside at 11:00.
  EXPECT_EQ(uids, (std::vector<std::string>{"accepted-first", "inside"}));

  // From after to: only what covers the whole gap.
  std::vector<Event> spans = {
      single("covers", utc("2025-03-14T08:00:00Z"), utc("2025-03-14T11:00:00Z")),
      single("inside-gap", utc("2025-03-14T09:15:00Z"), utc("2025-03-14T09:45:00Z"))};
  // With from at 10:00 and to at 09:00, an event must start by 09:00 and end by 10:00 or later to
  // be kept: covers (08:00 to 11:00) is, inside-gap (09:15 to 09:45) is not.
  const auto reversed = expand_events(spans, ten, nine, {});
  ASSERT_EQ(reversed.size(), 1u);
  EXPECT_EQ(reversed[0].event->uid, "covers");
}

// The converter of a long series remembers the offset of its last span: walking across
// changes of offset, forward, backward and by long strides, it must give what a fresh look-up
// gives, skipped and repeated hours included.
TEST(RecurrenceTest, RepeatedConversionsMatchSingleOnes) {
  using namespace std::chrono;
  // Each case walks count local times from first by step, which may be negative to walk backward.
  struct Case {
    const char* zone;
    date::local_days first;
    minutes step;
    int count;
  };
  // The cases cross Paris's spring change in 15-minute steps, its autumn change backward in
  // 10-minute steps, two years of Paris in 73-hour strides, New York's autumn change, and Samoa's
  // missing day.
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
    // One converter per zone, built after TZ is set, and reused for every step so its remembered
    // offset is exercised.
    LocalToUtc many;
    for (int i = 0; i < c.count; ++i) {
      const LocalTime local = LocalTime{c.first} + c.step * i;
      // A skipped time takes the offset before the gap.
      const date::local_info info = local_zone()->get_info(local);
      const Instant single{local.time_since_epoch() - info.first.offset};
      // Compared as formatted text so a mismatch prints readable instants, with the local time
      // streamed after it.
      ASSERT_EQ(format_instant(many(local)), format_instant(single))
          << date::format("%F %T", local);
    }
  }
  ::setenv("TZ", "Europe/Paris", 1);
}

// RFC 5545's own examples (section 3.8.5.3) that use BYDAY, BYMONTHDAY, BYMONTH, BYSETPOS and
// WKST, in the zone of New York as written there, expanded on a machine of Paris: every
// occurrence at 09:00 New York time, exactly the dates the RFC lists.
TEST(RecurrenceTest, RfcExamples) {
  // Each case gives a start in New York local time, its rule, and the expected dates as one
  // space-separated string.
  struct Case {
    const char* start;  // local New York time
    const char* rule;
    const char* dates;  // every occurrence from the start up to `until`, at 09:00
    // until is an exclusive end of the window, at New York midnight; most examples end well before
    // 2001.
    const char* until = "20010101";
    bool start_excluded = false;  // the example's EXDATE names its start
  };
  const Case cases[] = {
      {"19980101T090000", "FREQ=YEARLY;UNTIL=20000131T140000Z;BYMONTH=1;BYDAY=SU,MO,TU,WE,TH,FR,SA",
       "january"},
      {"19980101T090000", "FREQ=DAILY;UNTIL=20000131T140000Z;BYMONTH=1", "january"},
      {"19970902T090000", "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH",
       "19970902 19970904 19970909 19970911 19970916 19970918 19970923 19970925 19970930 "
       "19971002"},
      {"19970901T090000", "FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR",
       "19970901 19970903 19970905 19970915 19970917 19970919 19970929 19971001 19971003 "
       "19971013 19971015 19971017 19971027 19971029 19971031 19971110 19971112 19971114 "
       "19971124 19971126 19971128 19971208 19971210 19971212 19971222"},
      {"19970902T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH",
       "19970902 19970904 19970916 19970918 19970930 19971002 19971014 19971016"},
      {"19970905T090000", "FREQ=MONTHLY;COUNT=10;BYDAY=1FR",
       "19970905 19971003 19971107 19971205 19980102 19980206 19980306 19980403 19980501 "
       "19980605"},
      {"19970907T090000", "FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU",
       "19970907 19970928 19971102 19971130 19980104 19980125 19980301 19980329 19980503 "
       "19980531"},
      {"19970922T090000", "FREQ=MONTHLY;COUNT=6;BYDAY=-2MO",
       "19970922 19971020 19971117 19971222 19980119 19980216"},
      {"19970928T090000", "FREQ=MONTHLY;BYMONTHDAY=-3",
       "19970928 19971029 19971128 19971229 19980129 19980226", "19980301"},
      {"19970902T090000", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15",
       "19970902 19970915 19971002 19971015 19971102 19971115 19971202 19971215 19980102 "
       "19980115"},
      {"19970930T090000", "FREQ=MONTHLY;COUNT=10;BYMONTHDAY=1,-1",
       "19970930 19971001 19971031 19971101 19971130 19971201 19971231 19980101 19980131 "
       "19980201"},
      {"19970910T090000", "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10,11,12,13,14,15",
       "19970910 19970911 19970912 19970913 19970914 19970915 19990310 19990311 19990312 "
       "19990313"},
      {"19970902T090000", "FREQ=MONTHLY;INTERVAL=2;BYDAY=TU",
       "19970902 19970909 19970916 19970923 19970930 19971104 19971111 19971118 19971125 "
       "19980106 19980113 19980120 19980127 19980303 19980310 19980317 19980324 19980331",
       "19980401"},
      {"19970610T090000", "FREQ=YEARLY;COUNT=10;BYMONTH=6,7",
       "19970610 19970710 19980610 19980710 19990610 19990710 20000610 20000710 20010610 "
       "20010710",
       "20020101"},
      {"19970519T090000", "FREQ=YEARLY;BYDAY=20MO", "19970519 19980518 19990517", "19991231"},
      {"19970313T090000", "FREQ=YEARLY;BYMONTH=3;BYDAY=TH",
       "19970313 19970320 19970327 19980305 19980312 19980319 19980326 19990304 19990311 "
       "19990318 19990325",
       "19991231"},
      {"19970605T090000", "FREQ=YEARLY;BYDAY=TH;BYMONTH=6,7,8",
       "19970605 19970612 19970619 19970626 19970703 19970710 19970717 19970724 19970731 "
       "19970807 19970814 19970821 19970828 19980604 19980611 19980618 19980625 19980702 "
       "19980709 19980716 19980723 19980730 19980806 19980813 19980820 19980827",
       "19990101"},
      // The start is no Friday the 13th, yet an occurrence: RFC 5545 excludes it with an EXDATE.
      {"19970902T090000", "FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13",
       "19980213 19980313 19981113 19990813 20001013", "20010101", true},
      {"19970913T090000", "FREQ=MONTHLY;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13",
       "19970913 19971011 19971108 19971213 19980110 19980207 19980307 19980411 19980509 "
       "19980613",
       "19980620"},
      {"19961105T090000", "FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
       "19961105 20001107 20041102", "20050101"},
      {"19970904T090000", "FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3",
       "19970904 19971007 19971106"},
      {"19970929T090000", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2",
       "19970929 19971030 19971127 19971230 19980129 19980226 19980330", "19980401"},
      {"19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
       "19970805 19970810 19970819 19970824"},
      {"19970805T090000", "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
       "19970805 19970817 19970819 19970831"},
      {"20070115T090000", "FREQ=MONTHLY;BYMONTHDAY=15,30;COUNT=5",
       "20070115 20070130 20070215 20070315 20070330", "20080101"},
      {"19970101T090000", "FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200",
       "19970101 19970410 19970719 20000101 20000409 20000718 20030101 20030410 20030719 "
       "20060101",
       "20070101"},
      {"19970512T090000", "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "19970512 19980511 19990517",
       "20000101"},
      // Beyond this expansion (hours stepped one by one): the first only.
      {"19970902T090000", "FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z", "19970902"},
  };
  // All starts, window ends and printed dates are in New York time, independent of the Paris zone
  // set for the process.
  const date::time_zone* new_york = zone_for_tzid("America/New_York");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Event event;
    event.uid = "rfc@x";
    // Setting the zone makes the rule step in New York time, so 09:00 stays 09:00 across New
    // York's changes of hour.
    event.zone = "America/New_York";
    event.start = zone_to_utc(new_york, *parse_ics_local_datetime(c.start)).value();
    event.end = event.start + std::chrono::hours(1);
    event.rrule = c.rule;
    // The RFC's Friday-13th example excludes its own start with an EXDATE, reproduced here.
    if (c.start_excluded) event.exdates = {event.start};
    // The window ends at New York midnight of until, converted to UTC.
    const Instant to =
        zone_to_utc(new_york, *parse_ics_local_datetime(std::string(c.until) + "T000000")).value();
    std::string expected = c.dates;
    // The marker stands for every day of January in 1998, 1999 and 2000: 3 × 31 = 93 dates.
    if (expected == "january") {
      expected.clear();
      for (int year : {1998, 1999, 2000}) {
        for (int day = 1; day <= 31; ++day) {
          expected += (expected.empty() ? "" : " ") + std::to_string(year) + "01" +
                      (day < 10 ? "0" : "") + std::to_string(day);
        }
      }
    }
    std::string got;
    // The window starts at the event's own start, so every occurrence from the first is listed.
    for (const Occurrence& o : expand_events({event}, event.start, to, {})) {
      // Each occurrence is read back in New York time, where both its date and its 09:00 must
      // hold.
      const LocalTime local = new_york->to_local(std::chrono::floor<std::chrono::seconds>(o.start));
      EXPECT_EQ(date::format("%H:%M", local), "09:00");
      got += (got.empty() ? "" : " ") + date::format("%Y%m%d", local);
    }
    EXPECT_EQ(got, expected);
  }
}

// Faults of the fast path and of stepping: a series seen from weeks after its start still ends
// at its COUNT; a series of another zone keeps its own hour; an all-day series stays on its
// days across a change of hour; an event over three centuries does not overflow.
TEST(RecurrenceTest, StepsInItsOwnZoneAndCounts) {
  // Daily, three times from 10 March, seen from the 20th: nothing (the count still holds).
  EXPECT_TRUE(expand_events({series(paris(2025, 3, 10, 9), "FREQ=DAILY;COUNT=3")},
                            paris(2025, 3, 17), paris(2025, 4, 14), {})
                  .empty());
  // Seen from 11 March, the 10th lies before the window but still uses one of three counts,
  // leaving the 11th and 12th.
  EXPECT_EQ(local_starts(expand_events({series(paris(2025, 3, 10, 9), "FREQ=DAILY;COUNT=3")},
                                       paris(2025, 3, 11), paris(2025, 4, 14), {})),
            (Starts{"2025-03-11 09:00", "2025-03-12 09:00"}));

  // A weekly 09:00 New York meeting, seen in Paris: 14:00 until New York changes hour on
  // 9 March, 13:00 while only New York is on summer time, 14:00 again from 30 March.
  const date::time_zone* new_york = zone_for_tzid("America/New_York");
  // 09:00 in New York on 3 March (UTC-5) is 14:00 UTC, 15:00 in Paris; from 9 March New York is
  // UTC-4, so 13:00 UTC, 14:00 in Paris; from 30 March Paris is UTC+2, 15:00 again.
  Event meeting =
      series(zone_to_utc(new_york, LocalTime{date::local_days{date::year{2025} / 3 / 3}} +
                                       std::chrono::hours(9))
                 .value(),
             "FREQ=WEEKLY;COUNT=5");
  // Stepping in the event's zone keeps 09:00 New York time; stepping in Paris would keep the first
  // Paris hour instead.
  meeting.zone = "America/New_York";
  EXPECT_EQ(local_starts(expand_events({meeting}, paris(2025, 3, 1), paris(2025, 5, 1), {})),
            (Starts{"2025-03-03 15:00", "2025-03-10 14:00", "2025-03-17 14:00", "2025-03-24 14:00",
                    "2025-03-31 15:00"}));

  // All day on Sundays from 26 October (the autumn change): Sundays only, midnight to midnight.
  Event sundays = series(paris(2025, 10, 26), "FREQ=WEEKLY;COUNT=3", std::chrono::hours(25));
  sundays.allDay = true;
  const auto all_day = expand_events({sundays}, paris(2025, 10, 1), paris(2025, 12, 1), {});
  ASSERT_EQ(all_day.size(), 3u);
  for (const Occurrence& o : all_day) {
    // Each occurrence must run Sunday midnight to Monday midnight local, even the ones after the
    // change where a day is 24 hours.
    EXPECT_EQ(date::format("%a %H:%M", to_local(o.start)), "Sun 00:00");
    EXPECT_EQ(date::format("%a %H:%M", to_local(o.end)), "Mon 00:00");
  }

  // From 1730 to 2026: the span does not fit the difference of two instants.
  Event centuries = series(utc("1730-10-10T08:30:00Z"), "FREQ=YEARLY");
  centuries.end = utc("2026-12-31T00:00:00Z");
  Event single = centuries;
  single.rrule.reset();
  const auto long_ones =
      expand_events({centuries, single}, paris(2025, 1, 1), paris(2026, 1, 1), {});
  // The single event plus yearly occurrences from 1730 to 2025, each lasting about 296 years and
  // so overlapping 2025: 1 + 296 = 2 + 295.
  ASSERT_EQ(long_ones.size(), 2u + (2025 - 1730));
  // Both 1730 starts come first; their end is the stored end, which fits.
  EXPECT_EQ(long_ones[0].end, utc("2026-12-31T00:00:00Z"));
  EXPECT_EQ(long_ones[1].end, utc("2026-12-31T00:00:00Z"));
  // The 2025 occurrence's end lies about 296 years after 2025 and saturates at Instant::max
  // instead of wrapping.
  EXPECT_EQ(long_ones.back().end, Instant::max());

  // The same length all day: the later occurrences' last day lies past the representable days.
  Event whole_days = series(paris(1730, 10, 10), "FREQ=YEARLY");
  whole_days.end = paris(2026, 12, 31);
  whole_days.allDay = true;
  const auto all_day_ones = expand_events({whole_days}, paris(2025, 1, 1), paris(2026, 1, 1), {});
  // Only the series this time: one occurrence per year from 1730 to 2025, 296 in all.
  ASSERT_EQ(all_day_ones.size(), 1u + (2025 - 1730));
  EXPECT_EQ(all_day_ones[0].end, paris(2026, 12, 31));
  // The last end again saturates at Instant::max.
  EXPECT_EQ(all_day_ones.back().end, Instant::max());
}

TEST(RecurrenceTest, MillisecondArguments) {
  // A negative count of milliseconds is one millisecond before the epoch, not rounded toward it.
  EXPECT_EQ(instant_from_millis(-1), utc("1969-12-31T23:59:59.999Z"));
  // The most negative input gives a default Instant instead of overflowing.
  EXPECT_EQ(instant_from_millis(INT64_MIN), Instant{});
  EXPECT_EQ(instant_from_millis(1741941000000), utc("2025-03-14T08:30:00Z"));
  // Weekdays are numbered from Monday as 0 to Sunday as 6; ordinal prefixes are dropped, the
  // unknown XX yields nothing, and repeated days give no second entry.
  EXPECT_EQ(parse_byday("MO,+2TU,-1SU,XX,mo,TU"), (std::vector<int>{0, 1, 6}));
}

}  // namespace
}  // namespace ovmail::calendar
