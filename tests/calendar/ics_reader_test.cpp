/*
 * Tests of the calendar reader: most cases wrap a few property lines in one VEVENT with read_one,
 * parse them with parse_ics and compare the Event's fields (start, end, allDay, rdates,
 * recurrenceId, reminder, attendees, uid) with instants built by utc() and paris(). Floating times
 * and whole days are expected in Paris time: 09:30 in March without a zone is 08:30Z.
 * WholeDaysEndWhereTheirLastDayEnds sets TZ to Europe/Paris again after its own reading.
 * Table-driven tests put each case under SCOPED_TRACE so a failure names its case. The last test
 * writes events with write_ics and checks that parse_ics gives back equal events.
 */
#include "calendar/ics_reader.h"

#include <gtest/gtest.h>

#include "calendar/ics_writer.h"
#include "calendar/instants.h"
#include "calendar/invitations.h"
#include "calendar/paris_zone.h"
#include "mime/message.h"

namespace ovmail::calendar {
namespace {

using testing::paris;
using testing::utc;

// The one event of a VEVENT holding `lines` (LF line ends).
Event read_one(const std::string& lines) {
  // Always adds UID:x, so a case tests only what its own lines change; the lines end in LF alone.
  const ParsedCalendar parsed =
      parse_ics("BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\n" + lines + "END:VEVENT\nEND:VCALENDAR\n");
  // A case that parses to no event fails here, and the default Event returned below keeps the
  // caller from calling front() on an empty vector.
  EXPECT_EQ(parsed.events.size(), 1u);
  return parsed.events.empty() ? Event{} : parsed.events.front();
}

// Each case gives the instants expected for the start and the end, and whether the event is read
// as a whole day.
TEST(IcsReaderTest, StartsAndEnds) {
  struct Case {
    const char* what;
    std::string lines;
    Instant start;
    Instant end;
    bool all_day;
  };
  // Worked cases: P1D from 09:00 Paris on 29 March crosses the spring change, so it ends at 09:00
  // summer time, 07:00Z, 23 hours later, while PT24H ends at 08:00Z. A floating 09:00 on 25
  // October is 07:00Z; P1DT1H gives 10:00 local on the 26th, now at +0100, so 09:00Z. PT30H from
  // midnight Paris on 29 March reaches 07:00 on the 30th, and the end moves on to the end of that
  // day, paris(2025, 3, 31).
  const std::vector<Case> cases = {
      {"UTC", "DTSTART:20250314T083000Z\nDTEND:20250314T093000Z\n", utc("2025-03-14T08:30:00Z"),
       utc("2025-03-14T09:30:00Z"), false},
      {"floating time is local", "DTSTART:20250314T093000\nDTEND:20250314T103000\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"all day by VALUE", "DTSTART;VALUE=DATE:20250314\nDTEND;VALUE=date:20250316\n",
       paris(2025, 3, 14), paris(2025, 3, 16), true},
      {"all day without end lasts a day", "DTSTART:20250314\n", paris(2025, 3, 14),
       paris(2025, 3, 15), true},
      {"timed without end lasts an hour", "DTSTART:20250314T083000Z\n", utc("2025-03-14T08:30:00Z"),
       utc("2025-03-14T09:30:00Z"), false},
      {"IANA zone", "DTSTART;TZID=Europe/Paris:20250314T093000\n", utc("2025-03-14T08:30:00Z"),
       utc("2025-03-14T09:30:00Z"), false},
      {"IANA zone with a leading slash", "DTSTART;TZID=/America/New_York:20250314T093000\n",
       utc("2025-03-14T13:30:00Z"), utc("2025-03-14T14:30:00Z"), false},
      {"quoted IANA zone", "DTSTART;TZID=\"Asia/Tokyo\":20250314T093000\n",
       utc("2025-03-14T00:30:00Z"), utc("2025-03-14T01:30:00Z"), false},
      {"Windows name in any case", "DTSTART;TZID=ROMANCE Standard Time:20250314T093000\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"Windows name of another zone", "DTSTART;TZID=Pacific Standard Time:20250314T093000\n",
       utc("2025-03-14T16:30:00Z"), utc("2025-03-14T17:30:00Z"), false},
      {"a Windows label names its zone by its cities",
       "DTSTART;TZID=\"(UTC+01:00) Brussels, Copenhagen, Madrid, Paris\":20250314T093000\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"unknown zone is local", "DTSTART;TZID=Mars/Olympus:20250314T093000\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"a path is no zone", "DTSTART;TZID=../../../../etc/passwd:20250314T093000\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"summer time", "DTSTART;TZID=Europe/Paris:20250701T093000\n", utc("2025-07-01T07:30:00Z"),
       utc("2025-07-01T08:30:00Z"), false},
      {"repeated hour takes the earlier instant", "DTSTART;TZID=Europe/Paris:20251026T023000\n",
       utc("2025-10-26T00:30:00Z"), utc("2025-10-26T01:30:00Z"), false},
      {"duration", "DTSTART:20250314T083000Z\nDURATION:P1DT2H30M\n", utc("2025-03-14T08:30:00Z"),
       utc("2025-03-15T11:00:00Z"), false},
      {"duration in weeks", "DTSTART:20250314T083000Z\nDURATION:P2W\n", utc("2025-03-14T08:30:00Z"),
       utc("2025-03-28T08:30:00Z"), false},
      {"duration before the start", "DURATION:PT45M\nDTSTART:20250314T083000Z\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:15:00Z"), false},
      {"a day is the same time the next day",
       "DTSTART;TZID=Europe/Paris:20250329T090000\nDURATION:P1D\n", utc("2025-03-29T08:00:00Z"),
       utc("2025-03-30T07:00:00Z"), false},
      {"24 hours are exact", "DTSTART;TZID=Europe/Paris:20250329T090000\nDURATION:PT24H\n",
       utc("2025-03-29T08:00:00Z"), utc("2025-03-30T08:00:00Z"), false},
      {"days without zone count on the machine's clock",
       "DTSTART:20251025T090000\nDURATION:P1DT1H\n", utc("2025-10-25T07:00:00Z"),
       utc("2025-10-26T09:00:00Z"), false},
      {"days in UTC", "DTSTART:20250329T090000Z\nDURATION:P1D\n", utc("2025-03-29T09:00:00Z"),
       utc("2025-03-30T09:00:00Z"), false},
      {"whole days by the calendar", "DTSTART;VALUE=DATE:20251020\nDURATION:P1W\n",
       paris(2025, 10, 20), paris(2025, 10, 27), true},
      {"the last of DTEND and DURATION decides",
       "DURATION:PT2H\nDTSTART:20250314T083000Z\n"
       "DTEND:20250314T090000Z\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:00:00Z"), false},
      // An end that cannot be read, or lies before the start, is none: an hour, or the day.
      {"a negative duration", "DTSTART:20250314T083000Z\nDURATION:-PT1H\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"a negative duration in days", "DTSTART:20250314T083000Z\nDURATION:-P1D\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"an end before the start", "DTSTART:20250314T083000Z\nDTEND:20250314T073000Z\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"an end before a start written after it",
       "DTEND;TZID=Europe/Paris:20250314T083000\nDTSTART;TZID=Europe/Paris:20250314T093000\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"a duration without length", "DTSTART:20250314T083000Z\nDURATION:P\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"a duration in years", "DTSTART:20250314T083000Z\nDURATION:P1Y\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"no week", "DTSTART:20250314T083000Z\nDURATION:P0W\n", utc("2025-03-14T08:30:00Z"),
       utc("2025-03-14T09:30:00Z"), false},
      {"a number without its unit", "DTSTART:20250314T083000Z\nDURATION:PT1H30\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"a value that is no duration", "DTSTART:20250314T083000Z\nDURATION:demain\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:30:00Z"), false},
      {"a duration that cannot be read leaves DTEND",
       "DTSTART:20250314T083000Z\nDTEND:20250314T090000Z\nDURATION:P1Y\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T09:00:00Z"), false},
      {"an end at the start lasts no time", "DTSTART:20250314T083000Z\nDTEND:20250314T083000Z\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T08:30:00Z"), false},
      {"a signed duration", "DTSTART:20250314T083000Z\nDURATION:+PT15M\n",
       utc("2025-03-14T08:30:00Z"), utc("2025-03-14T08:45:00Z"), false},
      {"a whole day with a negative duration", "DTSTART;VALUE=DATE:20250314\nDURATION:-P1D\n",
       paris(2025, 3, 14), paris(2025, 3, 15), true},
      {"a whole day ending before it", "DTSTART;VALUE=DATE:20250314\nDTEND;VALUE=DATE:20250310\n",
       paris(2025, 3, 14), paris(2025, 3, 15), true},
      // Whole days whose length holds hours end at the end of their last day.
      {"whole days and hours", "DTSTART;VALUE=DATE:20250314\nDURATION:P1DT12H\n",
       paris(2025, 3, 14), paris(2025, 3, 16), true},
      {"hours of a whole day", "DTSTART;VALUE=DATE:20250329\nDURATION:PT30H\n", paris(2025, 3, 29),
       paris(2025, 3, 31), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Event event = read_one(c.lines);
    // Instants are compared as formatted text, so a mismatch shows as readable dates.
    EXPECT_EQ(format_instant(event.start), format_instant(c.start));
    EXPECT_EQ(format_instant(event.end), format_instant(c.end));
    EXPECT_EQ(event.allDay, c.all_day);
  }
}

// RDATE values become RecurrenceDate entries: a date or date-time gives a start alone, a period
// gives a start and an end.
TEST(IcsReaderTest, RecurrenceDates) {
  struct Case {
    const char* what;
    std::string lines;
    // An end is listed only when the period's end was kept; otherwise the series' own length
    // applies.
    std::vector<std::string> dates;  // "START" or "START/END"
  };
  // A date-only RDATE of 19 March is Paris midnight, 23:00Z the day before. A period of P1D from
  // 09:00 Paris on 29 March ends at 09:00 local the next day, 07:00Z, after the clocks change.
  // Unreadable values are dropped one by one, the others of the same line kept; an end equal to
  // its start is kept as a period of no length.
  const std::vector<Case> cases = {
      {"date-times of a zone",
       "RDATE;TZID=Europe/Paris:20250319T140000,20250402T140000\n",
       {"2025-03-19T13:00:00Z", "2025-04-02T12:00:00Z"}},
      {"in UTC and without zone",
       "RDATE:20250320T130000Z,20250321T100000\n",
       {"2025-03-20T13:00:00Z", "2025-03-21T09:00:00Z"}},
      {"dates", "RDATE;VALUE=DATE:20250319\n", {"2025-03-18T23:00:00Z"}},
      {"periods",
       "RDATE;VALUE=PERIOD;TZID=Europe/Paris:20250320T140000/20250320T173000,20250329T090000/P1D\n"
       "RDATE;VALUE=PERIOD:20250321T080000Z/PT2H\n",
       {"2025-03-20T13:00:00Z/2025-03-20T16:30:00Z", "2025-03-29T08:00:00Z/2025-03-30T07:00:00Z",
        "2025-03-21T08:00:00Z/2025-03-21T10:00:00Z"}},
      {"unreadable values are skipped",
       "RDATE:demain,20250320T130000Z\nRDATE;VALUE=PERIOD:20250320T130000Z,20250321T080000Z/fin\n",
       {"2025-03-20T13:00:00Z"}},
      // An end that cannot be read, or lies before the start, is none: the series' length holds.
      {"periods whose end is none",
       "RDATE;VALUE=PERIOD:20250320T130000Z/20250320T120000Z,20250321T080000Z/-PT1H\n"
       "RDATE;VALUE=PERIOD:20250322T080000Z/P1Y,20250323T080000Z/P\n"
       "RDATE;VALUE=PERIOD:20250324T080000Z/20250324T080000Z\n",
       {"2025-03-20T13:00:00Z", "2025-03-21T08:00:00Z", "2025-03-22T08:00:00Z",
        "2025-03-23T08:00:00Z", "2025-03-24T08:00:00Z/2025-03-24T08:00:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> dates;
    // The DTSTART line is needed because an event without a start is not read at all.
    for (const RecurrenceDate& date : read_one("DTSTART:20250317T080000Z\n" + c.lines).rdates) {
      dates.push_back(format_instant(date.start) +
                      (date.end ? "/" + format_instant(*date.end) : ""));
    }
    EXPECT_EQ(dates, c.dates);
  }
}

// Local times in a spring gap are read with the offset that held before the gap.
TEST(IcsReaderTest, SkippedLocalTimeMovesOnByTheGap) {
  // 02:30 on the last Sunday of March does not exist in Paris: read with the offset before the
  // change, it is 03:30 summer time, never the time of reading.
  const Event event = read_one(
      "DTSTART;TZID=Europe/Paris:20250330T023000\nDTEND;TZID=Europe/Paris:20250330T043000\n");
  // 02:30 read at +0100 gives 01:30Z, which is 03:30 at +0200.
  EXPECT_EQ(event.start, utc("2025-03-30T01:30:00Z"));
  // 04:30 is after the gap and read at +0200, so the event keeps one hour.
  EXPECT_EQ(event.end, utc("2025-03-30T02:30:00Z"));
  // In New York the gap is on 9 March 2025: 02:30 read at -0500, the offset before it, gives
  // 07:30Z.
  EXPECT_EQ(parse_ics_datetime("20250309T023000", "America/New_York")->instant,
            utc("2025-03-09T07:30:00Z"));
  // Without a zone the machine's rule reads it as UTC.
  EXPECT_EQ(parse_ics_datetime("20250330T023000", std::nullopt)->instant,
            utc("2025-03-30T02:30:00Z"));
}

// An all-day DTEND equal to its DTSTART is taken as no end, so the event lasts its one day.
TEST(IcsReaderTest, AllDayEndingAtItsStartLastsItsDay) {
  const Event event = read_one("DTSTART;VALUE=DATE:20250330\nDTEND;VALUE=DATE:20250330\n");
  EXPECT_TRUE(event.allDay);
  // paris() gives the instant of local midnight, here 29 March 23:00Z.
  EXPECT_EQ(event.start, paris(2025, 3, 30));
  // The day of the change of hour has 23 hours.
  EXPECT_EQ(event.end, paris(2025, 3, 31));
}

// Where the clocks skip midnight a whole day may end at 01:00: a length of days alone keeps
// that end, and is no longer for it.
TEST(IcsReaderTest, WholeDaysEndWhereTheirLastDayEnds) {
  ::setenv("TZ", "America/Santiago", 1);
  // Santiago's 6 September starts at 04:00Z (-0400); its midnight to the 7th is skipped, so that
  // day ends at 01:00 on the 7th, 04:00Z at -0300.
  const Event day = read_one("DTSTART;VALUE=DATE:20250906\nDURATION:P1D\n");
  const Event hours = read_one("DTSTART;VALUE=DATE:20250906\nDURATION:PT12H\n");
  // All three are read while TZ names Santiago, since whole days are placed in the machine's zone;
  // Paris is set back before any check.
  const Event endless = read_one("DTSTART;VALUE=DATE:20250906\n");
  ::setenv("TZ", "Europe/Paris", 1);
  EXPECT_EQ(day.start, utc("2025-09-06T04:00:00Z"));
  EXPECT_EQ(day.end, utc("2025-09-07T04:00:00Z"));
  // Hours end where a day without end does.
  EXPECT_EQ(hours.end, endless.end);
  // A 12-hour length is rounded to the end of the day it falls in, not on to the day after.
  EXPECT_LT(hours.end, utc("2025-09-08T00:00:00Z"));
}

// RECURRENCE-ID is read on its own terms, whatever DTSTART says: with a zone it is converted
// (09:30 Paris is 08:30Z), as a date it is Paris midnight.
TEST(IcsReaderTest, OverrideOfOneOccurrence) {
  EXPECT_FALSE(read_one("DTSTART:20250314T083000Z\n").recurrenceId);
  EXPECT_EQ(read_one("DTSTART:20250321T103000Z\nRECURRENCE-ID;TZID=Europe/Paris:20250321T093000\n")
                .recurrenceId,
            utc("2025-03-21T08:30:00Z"));
  EXPECT_EQ(read_one("DTSTART:20250321T103000Z\nRECURRENCE-ID;VALUE=DATE:20250321\n").recurrenceId,
            paris(2025, 3, 21));
}

// An event without start would show at the time of reading: it is not read, but from a
// cancellation, which names its event by the UID alone.
TEST(IcsReaderTest, AnEventWithoutStartIsNotRead) {
  // Three events: one with no DTSTART, one whose DTSTART cannot be read, one that reads.
  const std::string events =
      "BEGIN:VEVENT\nUID:sans-debut\nDTEND:20250314T093000Z\nSUMMARY:Sans début\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:illisible\nDTSTART:hier\nEND:VEVENT\n"
      "BEGIN:VEVENT\nUID:lu\nDTSTART:20250314T083000Z\nEND:VEVENT\n";
  const auto uids = [](const ParsedCalendar& parsed) {
    std::vector<std::string> out;
    for (const Event& event : parsed.events) out.push_back(event.uid);
    return out;
  };
  // Without a method, and with REQUEST, only the event with a usable start is kept.
  EXPECT_EQ(uids(parse_ics("BEGIN:VCALENDAR\n" + events + "END:VCALENDAR\n")),
            std::vector<std::string>{"lu"});
  EXPECT_EQ(uids(parse_ics("BEGIN:VCALENDAR\nMETHOD:REQUEST\n" + events + "END:VCALENDAR\n")),
            std::vector<std::string>{"lu"});
  // A cancellation keeps all three, in file order, since it needs only the UID.
  EXPECT_EQ(uids(parse_ics("BEGIN:VCALENDAR\nMETHOD:CANCEL\n" + events + "END:VCALENDAR\n")),
            (std::vector<std::string>{"sans-debut", "illisible", "lu"}));
}

// Events without UID that differ only in their stamp are two events with ids of their own: the
// first keeps the id it had alone, and no id is another event's UID.
TEST(IcsReaderTest, EventsWithoutUidGetDistinctIds) {
  // Builds a VEVENT with no UID that differs from others only by DTSTAMP and any extra lines
  // given.
  const auto event = [](const std::string& stamp, const std::string& more = "") {
    return "BEGIN:VEVENT\nDTSTAMP:" + stamp + "\nDTSTART:20250314T083000Z\nSUMMARY:Point\n" + more +
           "END:VEVENT\n";
  };
  const auto uids = [](const std::string& events) {
    std::vector<std::string> out;
    for (const Event& read : parse_ics("BEGIN:VCALENDAR\n" + events + "END:VCALENDAR\n").events)
      out.push_back(read.uid);
    return out;
  };
  const auto alone = uids(event("20250101T000000Z"));
  ASSERT_EQ(alone.size(), 1u);
  const std::string id = alone[0];
  // Generated ids have the form sans-uid-…@ovmail.
  ASSERT_TRUE(id.starts_with("sans-uid-") && id.ends_with("@ovmail")) << id;
  // Strips the 7 characters of "@ovmail" so suffixed ids can be built from the base.
  const std::string base = id.substr(0, id.size() - 7);
  // Later events that would collide get -2, -3 before the suffix. When the file already holds id
  // and base-2 as UIDs, the uid-less event skips both and takes base-3. An event that differs by
  // LOCATION alone keeps the first id, which shows the id depends on more than the stamp.
  EXPECT_EQ(uids(event("20250101T000000Z") + event("20250202T000000Z") + event("20250303T000000Z")),
            (std::vector<std::string>{id, base + "-2@ovmail", base + "-3@ovmail"}));
  // An id written into the file at a save is taken: the event still without UID goes on.
  EXPECT_EQ(uids(event("20250101T000000Z") + event("20250202T000000Z", "UID:" + id + "\n") +
                 event("20250303T000000Z", "UID:" + base + "-2@ovmail\n")),
            (std::vector<std::string>{base + "-3@ovmail", id, base + "-2@ovmail"}));
  // Another event keeps its own.
  EXPECT_EQ(uids(event("20250101T000000Z") + event("20250101T000000Z", "LOCATION:Salle\n"))[0], id);
}

// reminderMinutes is minutes before the start: 15 when no alarm, -1 when reminders are off.
TEST(IcsReaderTest, Reminders) {
  struct Case {
    const char* what;
    std::string lines;
    int minutes;
  };
  // Worked cases: 90 seconds before gives 1 minute, rounded down; a trigger after the start gives
  // 0. An absolute trigger at 08:00Z against the start at 08:30Z gives 30. RELATED=END -PT90M
  // counts from DTEND 09:30Z, 08:00Z, so 30 again, even though DTEND comes after the alarm in the
  // file. X-OVMAIL-NO-REMINDER gives -1 even with an alarm present.
  const std::vector<Case> cases = {
      {"no alarm", "", 15},
      {"30 minutes before", "BEGIN:VALARM\nTRIGGER:-PT30M\nEND:VALARM\n", 30},
      {"90 seconds before", "BEGIN:VALARM\nTRIGGER:-PT90S\nEND:VALARM\n", 1},
      {"after the start", "BEGIN:VALARM\nTRIGGER:PT15M\nEND:VALARM\n", 0},
      {"a day before", "BEGIN:VALARM\nTRIGGER;RELATED=START:-P1D\nEND:VALARM\n", 1440},
      {"no reminder kept", "X-OVMAIL-NO-REMINDER:TRUE\n", -1},
      // Each alarm has its own trigger: the first alarm is the reminder, a later one never
      // replaces it (a 10-minute reminder once became a day).
      {"two alarms",
       "BEGIN:VALARM\nTRIGGER:-PT10M\nEND:VALARM\nBEGIN:VALARM\nTRIGGER:-P1D\nEND:VALARM\n", 10},
      {"a trigger nested deeper is not the alarm's",
       "BEGIN:VALARM\nBEGIN:X-SNOOZE\nTRIGGER:-P2D\nEND:X-SNOOZE\nTRIGGER:-PT20M\nEND:VALARM\n",
       20},
      {"absolute", "BEGIN:VALARM\nTRIGGER;VALUE=DATE-TIME:20250314T080000Z\nEND:VALARM\n", 30},
      {"absolute after the start",
       "BEGIN:VALARM\nTRIGGER;VALUE=DATE-TIME:20250314T090000Z\nEND:VALARM\n", 0},
      {"related to the end, before the alarm's event times",
       "BEGIN:VALARM\nTRIGGER;RELATED=END:-PT90M\nEND:VALARM\nDTEND:20250314T093000Z\n", 30},
      {"no reminder wins over an alarm",
       "X-OVMAIL-NO-REMINDER:TRUE\nBEGIN:VALARM\nTRIGGER:-PT5M\nEND:VALARM\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixed start at 08:30Z is what absolute and end-related triggers are measured against.
    EXPECT_EQ(read_one("DTSTART:20250314T083000Z\n" + c.lines).reminderMinutes, c.minutes);
  }
}

TEST(IcsReaderTest, Properties) {
  const Event event = read_one(
      "DTSTART:20250314T083000Z\n"
      "SUMMARY:a\\,b\\;c\\\\d\\ne\n"
      "LOCATION:Salle\n"
      " 2\n"
      "DESCRIPTION:x\n"
      "\ty\n"
      "ORGANIZER;CN=\"Dupont; Jean\":MAILTO:jean@example.org\n"
      "ATTENDEE;PARTSTAT=accepted;CN=Bob:mailto:bob@example.org\n"
      "ATTENDEE:Mailto:eve@example.org\n"
      "SEQUENCE:+3\n"
      "STATUS:tentative\n"
      "RRULE: FREQ=DAILY \n"
      "EXDATE:20250315T083000Z,garbage,20250316T083000Z\n"
      "EXDATE;TZID=Europe/Paris:20250317T093000\n"
      "X-OVMAIL-ACCOUNT: a1 \n"
      "METHOD:CANCEL\n");
  EXPECT_EQ(event.summary, "a,b;c\\d\ne");
  // A continuation line starting with a space is joined without that space; the tab of the
  // description's fold is dropped the same way.
  EXPECT_EQ(event.location, "Salle2");
  EXPECT_EQ(event.description, "xy");
  // The mailto: scheme is stripped in any case.
  EXPECT_EQ(event.organizerEmail, "jean@example.org");
  EXPECT_EQ(event.organizerName, "Dupont");
  ASSERT_EQ(event.attendees.size(), 2u);
  // PARTSTAT is upper-cased.
  EXPECT_EQ(event.attendees[0], (Attendee{"bob@example.org", "Bob", "ACCEPTED"}));
  // With no PARTSTAT the attendee reads as NEEDS-ACTION, and "Mailto:" is stripped too.
  EXPECT_EQ(event.attendees[1], (Attendee{"eve@example.org", "", "NEEDS-ACTION"}));
  // A leading plus sign is accepted on SEQUENCE.
  EXPECT_EQ(event.sequence, 3);
  EXPECT_EQ(event.status, "TENTATIVE");
  // Spaces around the rule's value are trimmed.
  EXPECT_EQ(event.rrule, "FREQ=DAILY");
  // The unreadable EXDATE value is skipped; the two readable ones and the zoned one make three.
  ASSERT_EQ(event.exdates.size(), 3u);
  // 09:30 Paris in March is 08:30Z.
  EXPECT_EQ(event.exdates[2], utc("2025-03-17T08:30:00Z"));
  // Surrounding spaces of the account id are trimmed.
  EXPECT_EQ(event.accountId, "a1");
}

TEST(IcsReaderTest, Structure) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t events;
    std::string method;
  };
  // A lone CR ends no line, so the whole text is one line and nothing is read. The method read is
  // the one after the event, trimmed and upper-cased from " reply ". An event with no END is
  // dropped; events are read without a VCALENDAR wrapper; VTIMEZONE and VTODO contents add no
  // event.
  const std::vector<Case> cases = {
      {"CR LF",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250314T083000Z\r\nEND:VEVENT\r\n"
       "END:VCALENDAR\r\n",
       1, ""},
      {"CR alone is one line",
       "BEGIN:VCALENDAR\rBEGIN:VEVENT\rUID:a\rDTSTART:20250314T083000Z\rEND:VEVENT\r", 0, ""},
      {"method after the event",
       "BEGIN:VCALENDAR\nBEGIN:VEVENT\nMETHOD:PUBLISH\nDTSTART:20250314T083000Z\nEND:VEVENT\n"
       "method: reply \n",
       1, "REPLY"},
      {"unfinished event dropped",
       "BEGIN:VEVENT\nUID:a\nDTSTART:20250314T083000Z\nEND:VEVENT\nBEGIN:VEVENT\nUID:b\n"
       "DTSTART:20250314T083000Z\n",
       1, ""},
      {"other components skipped",
       "BEGIN:VTIMEZONE\nTZID:X\nBEGIN:STANDARD\nDTSTART:19700101T000000\nEND:STANDARD\n"
       "END:VTIMEZONE\nBEGIN:VTODO\nSUMMARY:t\nEND:VTODO\nBEGIN:VEVENT\n"
       "DTSTART:20250314T083000Z\nEND:VEVENT\n",
       1, ""},
      {"an event without start skipped",
       "BEGIN:VEVENT\nUID:a\nDTEND:20250314T083000Z\nEND:VEVENT\n", 0, ""},
      {"garbage", "\x01\xff:::;;;\n\n\n:\nBEGIN\nEND:\n", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ParsedCalendar parsed = parse_ics(c.text);
    EXPECT_EQ(parsed.events.size(), c.events);
    EXPECT_EQ(parsed.method, c.method);
  }
  // A VALARM left open hides the next event's properties but its TRIGGER: its start too, so
  // that event is not read; a cancellation names it still.
  const std::string open_alarm =
      "BEGIN:VEVENT\nUID:a\nDTSTART:20250314T083000Z\nBEGIN:VALARM\nEND:VEVENT\nBEGIN:VEVENT\n"
      "DTSTART:20250314T083000Z\nSUMMARY:hidden\nTRIGGER:-PT5M\nEND:VEVENT\n";
  // The second VEVENT's start sits inside the open alarm, so without a cancellation it is not
  // read.
  EXPECT_EQ(parse_ics(open_alarm).events.size(), 1u);
  // Under METHOD:CANCEL the hidden event is kept, with no summary, the reminder from its TRIGGER
  // (5 minutes) and a generated id.
  const ParsedCalendar cancelled = parse_ics("METHOD:CANCEL\n" + open_alarm);
  ASSERT_EQ(cancelled.events.size(), 2u);
  EXPECT_EQ(cancelled.events[1].summary, "");
  EXPECT_EQ(cancelled.events[1].reminderMinutes, 5);
  EXPECT_TRUE(cancelled.events[1].uid.ends_with("@ovmail"));
}

TEST(IcsReaderTest, FoldInsideAUtf8Sequence) {
  // Another writer folded between the two octets of "é": the unfolded value is whole again.
  const Event event = read_one("DTSTART:20250314T083000Z\nSUMMARY:Caf\xc3\r\n \xa9 cr\xc3\xa8me\n");
  EXPECT_EQ(event.summary, "Café crème");
}

TEST(IcsReaderTest, FoldInsideAUtf8SequenceOfAMail) {
  // Folds are joined before the part's text is decoded, or "è" would become two replacement
  // characters.
  const auto message = mime::Message::parse(
      "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: text/calendar; "
      "charset=utf-8\r\n\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n"
      "DTSTART:20250314T083000Z\r\nSUMMARY:Cr\xc3\r\n \xa8me\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(message);
  // find_invitation locates the text/calendar part and reads its first event.
  const auto found = find_invitation(*message);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->event.summary, "Crème");
}

TEST(IcsReaderTest, ValueReaders) {
  // Durations are in seconds: -(3600 + 1800) = -5400.
  EXPECT_EQ(parse_ics_duration("-PT1H30M"), -5400);
  EXPECT_EQ(parse_ics_duration("P1D12"), 86400);
  // A number too large to hold gives 0.
  EXPECT_EQ(parse_ics_duration("P99999999999999999999999D"), 0);
  // \N is a newline as \n is; a lone backslash at the end is dropped.
  EXPECT_EQ(unescape_ics_text("a\\Nb\\"), "a\nb");
  EXPECT_EQ(strip_mailto(" mailto:x@y "), "x@y");
  EXPECT_EQ(strip_mailto("MAILTO:x"), "x");
  EXPECT_EQ(strip_mailto("mAiLtO:x@y"), "x@y");
  EXPECT_TRUE(is_value_date("dAtE"));
  // A local date-time without seconds is refused.
  EXPECT_FALSE(parse_ics_local_datetime("20250314T0830"));
  // A date that does not exist, 30 February, is refused.
  EXPECT_FALSE(parse_ics_local_datetime("20250230T083000"));
  // A date-time at the end of year 9999 gives no instant.
  EXPECT_FALSE(parse_ics_datetime("99991231T000000Z", std::nullopt));
  EXPECT_NE(unique_id_part(), "");
}

// Address parameters as other programs write them: the organizer and the delegate they name,
// and the value of lines that only look alike.
TEST(IcsReaderTest, AddressParametersReadAsTheAddressesTheyName) {
  // organizer is the line's address, sent_by the raw SENT-BY parameter, delegate what uri_address
  // makes of it.
  struct Case {
    const char* line;
    const char* organizer;                // the line's address
    const char* sent_by;                  // SENT-BY as written, quotes removed; "" without one
    std::optional<std::string> delegate;  // the address SENT-BY names
  };
  const Case cases[] = {
      {"ORGANIZER;SENT-BY=\"mailto:dan@x.example\":mailto:alice@x.example", "alice@x.example",
       "mailto:dan@x.example", "dan@x.example"},
      {"ORGANIZER;SENT-BY=\"Mailto:Dan@X.example\":MailTo:alice@x.example", "alice@x.example",
       "Mailto:Dan@X.example", "Dan@X.example"},
      {"ORGANIZER;SENT-BY=\"mailto:secr%C3%A9taire@x.example\":mailto:alice@x.example",
       "alice@x.example", "mailto:secr%C3%A9taire@x.example", "secr\xC3\xA9taire@x.example"},
      {"ORGANIZER;SENT-BY=\"mailto:dan%40x.example\":mailto:alice@x.example", "alice@x.example",
       "mailto:dan%40x.example", "dan@x.example"},
      {"ORGANIZER;SENT-BY=\"mailto:dan%4@x.example\":mailto:alice@x.example", "alice@x.example",
       "mailto:dan%4@x.example", std::nullopt},
      {"ORGANIZER;SENT-BY=\"mailto:dan%0A@x.example\":mailto:alice@x.example", "alice@x.example",
       "mailto:dan%0A@x.example", std::nullopt},
      // Unquoted, against RFC 5545: the scheme's colon is the parameter's own.
      {"ORGANIZER;CN=Alice;SENT-BY=mailto:dan@x.example:mailto:alice@x.example", "alice@x.example",
       "mailto:dan@x.example", "dan@x.example"},
      {"ORGANIZER;SENT-BY=MAILTO:dan@x.example;CN=Alice:mailto:alice@x.example", "alice@x.example",
       "MAILTO:dan@x.example", "dan@x.example"},
      {"ATTENDEE;DELEGATED-FROM=mailto:a@x.example,mailto:b@x.example;SENT-BY=mailto:dan@x.example"
       ":mailto:c@x.example",
       "c@x.example", "mailto:dan@x.example", "dan@x.example"},
      // With no colon after it, the scheme's colon ends the parameters.
      {"ORGANIZER;SENT-BY=mailto:alice@x.example", "alice@x.example", "mailto", "mailto"},
      // Other parameters split at their first colon, as before.
      {"ORGANIZER;X-LINK=mailto:dan@x.example:mailto:alice@x.example",
       "dan@x.example:mailto:alice@x.example", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Event event = read_one("DTSTART:20250314T083000Z\n" + std::string(c.line) + "\r\n");
    const bool organizer = std::string_view(c.line).starts_with("ORGANIZER");
    // ORGANIZER lines are checked on the organizer, ATTENDEE lines on the first attendee.
    const WrittenParameters& parameters =
        organizer ? event.organizerParameters : event.attendees.at(0).parameters;
    EXPECT_EQ(organizer ? event.organizerEmail : event.attendees.at(0).email, c.organizer);
    const auto sent_by = parameters.value("SENT-BY");
    EXPECT_EQ(sent_by.value_or(""), c.sent_by);
    // uri_address is called only when a SENT-BY was written.
    EXPECT_EQ(sent_by ? uri_address(*sent_by) : std::nullopt, c.delegate);
  }
  // Lines whose parameters hold colons but name no address.
  const auto value_of = [](std::string_view line) {
    // value_colon gives the offset of the colon that starts the value, or npos when none can be
    // found.
    const std::size_t colon = value_colon(line);
    return colon == std::string_view::npos ? std::string("(none)")
                                           : std::string(line.substr(colon + 1));
  };
  // The colon inside the quoted ALTREP is skipped, and colons in the value stay in it.
  EXPECT_EQ(value_of("DESCRIPTION;ALTREP=\"cid:a@b\":Texte: avec deux-points"),
            "Texte: avec deux-points");
  EXPECT_EQ(value_of("SUMMARY:mailto:x"), "mailto:x");
  EXPECT_EQ(value_of("X-A;SENT-BY=\"mailto:x\":mailto:y"), "mailto:y");
  // Of the two unquoted mailto parameters, the value starts after the last colon, giving "y".
  EXPECT_EQ(value_of("X-A;MEMBER=mailto:x;X-B=mailto:y"), "y");
  EXPECT_EQ(value_of("DTSTART;TZID=Europe/Paris:20250314T083000"), "20250314T083000");
  // An unclosed quote leaves no value colon.
  EXPECT_EQ(value_of("X-A;SENT-BY=\"mailto:x"), "(none)");
}

TEST(IcsReaderTest, WrittenEventsReadBackTheSame) {
  std::vector<Event> events(4);
  events[0].uid = "timed@x";
  events[0].summary = "Point d'étape, « budget »; suite\\fin";
  // A description beyond 75 octets with multibyte text makes the writer fold it, and the reader
  // must join it back exactly.
  events[0].description = "Ligne 1\nLigne 2 " + std::string(120, 'x') + " 日本語テキスト";
  events[0].location = "Salle ⌘ 3";
  events[0].start = utc("2025-03-14T08:30:00Z");
  events[0].end = utc("2025-03-14T09:45:00Z");
  events[0].organizerEmail = "org@example.org";
  events[0].organizerName = "Organisatrice";
  events[0].attendees = {{"a@example.org", "Anne", "ACCEPTED"}, {"b@example.org", "", "DECLINED"}};
  events[0].sequence = 4;
  events[0].accountId = "a1";
  events[1].uid = "allday@x";
  events[1].summary = "Congés";
  events[1].allDay = true;
  events[1].start = paris(2025, 7, 1);
  events[1].end = paris(2025, 7, 4);
  // -1 must survive the round trip as "no reminder", and 0 below as a reminder at the start.
  events[1].reminderMinutes = -1;
  events[2].uid = "weekly@x";
  events[2].start = utc("2025-01-06T08:00:00Z");
  events[2].end = utc("2025-01-06T09:00:00Z");
  events[2].rrule = "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10";
  events[2].exdates = {utc("2025-01-08T08:00:00Z")};
  events[2].reminderMinutes = 0;
  events[2].status = "TENTATIVE";
  events[3].uid = "empty@x";
  events[3].start = utc("2030-12-31T23:00:00Z");
  events[3].end = utc("2031-01-01T00:00:00Z");
  // Empty account id and empty rule are the edge cases of fields that may be left out on writing.
  events[3].accountId = "";
  events[3].rrule = "";
  // Written in CalendarFile form with no method, then read back in one pass.
  const ParsedCalendar parsed = parse_ics(write_ics(std::nullopt, events, FileForm::CalendarFile));
  ASSERT_EQ(parsed.events.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(events[i].uid);
    Event expected = events[i];
    // A blank rule is not written.
    if (expected.rrule && expected.rrule->empty()) expected.rrule.reset();
    // A timed series is written in the zone it recurs in, and read back with it.
    if (expected.rrule && !expected.allDay) expected.zone = "Europe/Paris";
    // Whole-Event equality, so any field lost or changed by writing fails here.
    EXPECT_EQ(parsed.events[i], expected);
  }
}

}  // namespace
}  // namespace ovmail::calendar
