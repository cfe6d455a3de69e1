// Series moved and events saved from the page, through the command table as the page calls
// them: a moved series takes its exceptions, its dates, its moved occurrences and its end along
// in its own zone, its rule's one day follows the start's where every month has both days, a
// start moved off its rule's days shows where it was put, each exception stays with the
// occurrence it named, as python's icalendar and dateutil read the file too, and an event whose
// texts an occurrence carried cut is refused.
#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "calendar/event.h"
#include "calendar/ics_writer.h"
#include "calendar/paris_zone.h"
#include "calendar/recurrence.h"
#include "calendar/series_move.h"
#include "calendar/store.h"
#include "calendar/time_zones.h"
#include "core/files.h"
#include "core/json.h"
#include "core/pool.h"
#include "support/call_command.h"
#include "support/fake_host.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace ovmail::calendar {
namespace {

class SeriesMoveTest : public testsupport::TempHomeTest {
 protected:
  testsupport::CommandAnswer call(const std::string& command, const Json& args) {
    return testsupport::call_command(host, app, command, args);
  }

  // The event of `uid` as the page gets it to edit.
  Json stored(const std::string& uid) {
    const auto answer = call("cal_event", {{"uid", uid}, {"recurrenceId", nullptr}});
    EXPECT_TRUE(answer.ok) << answer.value;
    return answer.value;
  }

  // "start end summary" of each occurrence within [from, to).
  std::vector<std::string> shown(const std::string& from, const std::string& to) {
    const auto answer = call("cal_between", {{"from", millis(from)}, {"to", millis(to)}});
    EXPECT_TRUE(answer.ok) << answer.value;
    std::vector<std::string> out;
    for (const Json& o : answer.value) {
      out.push_back(o["start"].get<std::string>() + " " + o["end"].get<std::string>() + " " +
                    o["event"]["summary"].get<std::string>());
    }
    return out;
  }

  // "START/END" of each occurrence within [from, to), sorted, as the other program prints them:
  // instants for timed events, local dates (the end's excluded) for all-day ones.
  std::vector<std::string> spans(const std::string& from, const std::string& to) {
    const auto answer = call("cal_between", {{"from", millis(from)}, {"to", millis(to)}});
    EXPECT_TRUE(answer.ok) << answer.value;
    std::vector<std::string> out;
    for (const Json& o : answer.value) {
      const Instant start = parse_instant(o["start"].get<std::string>()).value();
      const Instant end = parse_instant(o["end"].get<std::string>()).value();
      const auto day = [](Instant at) {
        return date::format("%F", date::floor<date::days>(to_local(at)));
      };
      out.push_back(o["event"]["allDay"].get<bool>()
                        ? day(start) + "/" + day(end)
                        : format_instant(start) + "/" + format_instant(end));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::int64_t millis(const std::string& text) {
    return parse_instant(text).value().time_since_epoch().count() / 1'000'000;
  }

  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  app::App app{host, pool};
};

std::string calendar(const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Autre//Agenda//FR\r\n" + events +
         "END:VCALENDAR\r\n";
}

struct MoveCase {
  const char* name;
  std::string file;   // the series "s@x" as another program wrote it, with its overrides
  const char* start;  // where the page moves it
  const char* end;
  std::vector<std::string> added;  // exceptions the save adds
  const char* from;                // the period looked at
  const char* to;
  std::vector<std::string> shown;       // then shown within it
  const char* rule;                     // then stored; none: no rule
  const char* sent_rule = nullptr;      // the rule the page sends, when it changes the stored one
  std::vector<std::string> lines = {};  // lines the file then holds
  // Occurrences the page deletes (exceptions a save adds, the start kept) before the move.
  std::vector<std::string> deleted = {};

  friend void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }
};

class SeriesMoveTable : public SeriesMoveTest, public ::testing::WithParamInterface<MoveCase> {};

// The overrides (events with a RECURRENCE-ID) of a calendar's text, each without that line.
std::vector<std::string> overrides_but_their_ids(const std::string& text) {
  std::vector<std::string> out;
  constexpr std::string_view kBegin = "BEGIN:VEVENT\r\n";
  constexpr std::string_view kEnd = "END:VEVENT\r\n";
  for (std::size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at)) {
    const std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    std::string event = text.substr(at, end + kEnd.size() - at);
    at = end;
    const std::size_t id = event.find("\r\nRECURRENCE-ID");
    if (id == std::string::npos) continue;
    event.erase(id, event.find("\r\n", id + 2) - id);
    out.push_back(event);
  }
  return out;
}

// What python's icalendar and dateutil find in the calendar file within [from, to), as spans.
// dateutil leaves out a start that is none of its rule's dates (a start moved off the rule's
// days) and counts COUNT without it; the reader puts it back first and counts it, as RFC 5545
// does, so that such rows are read as the standard means them.
std::vector<std::string> read_by_other_program(const std::string& from, const std::string& to) {
  const auto ics = [](const std::string& text) { return format_ics_utc(*parse_instant(text)); };
  std::string out;
  const int status =
      testsupport::run_program({"/usr/bin/python3", OVMAIL_ICS_RECURRENCE_SETS, ics(from), ics(to),
                                "Europe/Paris", calendar_file_path().string()},
                               &out);
  EXPECT_EQ(status, 0) << out;
  const auto read = parse_json(out);
  if (!read || read->size() != 1) {
    ADD_FAILURE() << "the other program failed: " << out;
    return {};
  }
  return (*read)[0].get<std::vector<std::string>>();
}

// The exceptions of the stored series "s@x" (its EXDATE values and its overrides'
// RECURRENCE-ID) within [from, to) that name none of its occurrences.
std::vector<std::string> exceptions_naming_nothing(const std::string& from, const std::string& to) {
  const Instant lo = *parse_instant(from);
  const Instant hi = *parse_instant(to);
  std::vector<Instant> named;
  std::vector<Event> series;
  for (const Event& event : load_calendar()) {
    if (event.uid != "s@x") continue;
    if (event.recurrenceId) {
      named.push_back(*event.recurrenceId);
    } else {
      named.insert(named.end(), event.exdates.begin(), event.exdates.end());
      series.push_back(event);
      series.back().exdates.clear();
    }
  }
  std::vector<Instant> starts;
  for (const Occurrence& occurrence : expand_events(series, lo, hi, {}))
    starts.push_back(occurrence.start);
  std::vector<std::string> out;
  for (const Instant at : named) {
    if (at >= lo && at < hi && std::find(starts.begin(), starts.end(), at) == starts.end())
      out.push_back(format_instant(at));
  }
  return out;
}

TEST_P(SeriesMoveTable, EveryOccurrenceMovesOnceAndTheExceptionsStay) {
  const MoveCase& c = GetParam();
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), calendar(c.file));
  if (!c.deleted.empty()) {
    Json before = stored("s@x");
    for (const std::string& deleted : c.deleted) before["exdates"].push_back(deleted);
    const auto answer = call("cal_save", {{"event", before}, {"notify", false}});
    ASSERT_TRUE(answer.ok) << answer.value;
  }
  Json series = stored("s@x");
  series["start"] = c.start;
  series["end"] = c.end;
  if (c.sent_rule) series["rrule"] = c.sent_rule;
  for (const std::string& added : c.added) series["exdates"].push_back(added);
  const auto answer = call("cal_save", {{"event", series}, {"notify", false}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(shown(c.from, c.to), c.shown);
  EXPECT_EQ(stored("s@x")["rrule"], c.rule ? Json(c.rule) : Json());
  EXPECT_EQ(exceptions_naming_nothing(c.from, c.to), std::vector<std::string>{});
  // Other programs find the same occurrences in the file.
  EXPECT_EQ(read_by_other_program(c.from, c.to), spans(c.from, c.to));
  // A move rewrites in an override its RECURRENCE-ID alone.
  const std::string saved = read_file(calendar_file_path()).value_or("");
  EXPECT_EQ(overrides_but_their_ids(saved), overrides_but_their_ids(calendar(c.file))) << saved;
  for (const std::string& line : c.lines)
    EXPECT_NE(saved.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << saved;
}

// Daily at 09:00 in Paris from 26 March 2027, four times, the third taken out.
const std::string kDailyByCount =
    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270326T090000\r\n"
    "DTEND;TZID=Europe/Paris:20270326T100000\r\nSUMMARY:Revue\r\nRRULE:FREQ=DAILY;COUNT=4\r\n"
    "EXDATE;TZID=Europe/Paris:20270328T090000\r\nEND:VEVENT\r\n";

// Overrides of "s@x" at 09:00 in Paris: the occurrence of `moved` (a date) taken to 14:00 that
// day, the one of `cancelled` cancelled.
std::string moved_and_cancelled(const std::string& moved, const std::string& cancelled,
                                const std::string& summary) {
  return "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:" + moved +
         "T090000\r\nDTSTART;TZID=Europe/Paris:" + moved +
         "T140000\r\nDTEND;TZID=Europe/Paris:" + moved + "T150000\r\nSUMMARY:" + summary +
         " déplacé\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:" +
         cancelled + "T090000\r\nDTSTART;TZID=Europe/Paris:" + cancelled +
         "T090000\r\nDTEND;TZID=Europe/Paris:" + cancelled + "T100000\r\nSUMMARY:" + summary +
         "\r\nSTATUS:CANCELLED\r\nEND:VEVENT\r\n";
}

// Each month's fifth Friday at 09:00 in Paris, four times (29 January, 30 April, 30 July and
// 29 October 2027), April's moved to 15:00 and July's cancelled.
const std::string kFifthFriday =
    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270129T090000\r\n"
    "DTEND;TZID=Europe/Paris:20270129T100000\r\nSUMMARY:Clôture\r\n"
    "RRULE:FREQ=MONTHLY;BYDAY=5FR;COUNT=4\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270430T090000\r\n"
    "DTSTART;TZID=Europe/Paris:20270430T150000\r\n"
    "DTEND;TZID=Europe/Paris:20270430T160000\r\nSUMMARY:Clôture déplacée\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270730T090000\r\n"
    "DTSTART;TZID=Europe/Paris:20270730T090000\r\n"
    "DTEND;TZID=Europe/Paris:20270730T100000\r\nSUMMARY:Clôture\r\n"
    "STATUS:CANCELLED\r\nEND:VEVENT\r\n";

// New York changes its clocks on 14 March 2027, Paris (the machine's zone) on the 28th.
INSTANTIATE_TEST_SUITE_P(
    Series, SeriesMoveTable,
    ::testing::Values(
        // Sundays at 09:00 in New York, moved to Mondays at 10:00 from after its change: the
        // same clock step (8 days and an hour) for each, 8 days and no hour in UTC.
        MoveCase{
            "TimedInItsZoneAcrossAChangeOfHour",
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=America/New_York:20270307T090000\r\n"
            "DTEND;TZID=America/New_York:20270307T094500\r\nSUMMARY:Point\r\n"
            "RRULE:FREQ=WEEKLY;UNTIL=20270404T130000Z\r\n"
            "EXDATE;TZID=America/New_York:20270321T090000\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=America/New_York:20270328T090000\r\n"
            "DTSTART:20270329T190000Z\r\nDTEND:20270329T194500Z\r\nSUMMARY:Point décalé\r\n"
            "END:VEVENT\r\n",
            "2027-03-15T14:00:00Z",
            "2027-03-15T14:45:00Z",
            {},
            "2027-03-01T00:00:00Z",
            "2027-05-01T00:00:00Z",
            {"2027-03-15T14:00:00Z 2027-03-15T14:45:00Z Point",
             "2027-03-22T14:00:00Z 2027-03-22T14:45:00Z Point",
             "2027-03-29T19:00:00Z 2027-03-29T19:45:00Z Point décalé",
             "2027-04-12T14:00:00Z 2027-04-12T14:45:00Z Point"},
            "FREQ=WEEKLY;UNTIL=20270412T140000Z"},
        // Whole days from 26 March, a day later: dates move by days across Paris' change.
        MoveCase{"AllDayByDays",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;VALUE=DATE:20270326\r\n"
                 "DTEND;VALUE=DATE:20270327\r\nSUMMARY:Congé\r\n"
                 "RRULE:FREQ=DAILY;UNTIL=20270331\r\nEXDATE;VALUE=DATE:20270328\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;VALUE=DATE:20270329\r\n"
                 "DTSTART;VALUE=DATE:20270402\r\nDTEND;VALUE=DATE:20270403\r\n"
                 "SUMMARY:Congé décalé\r\nEND:VEVENT\r\n",
                 "2027-03-26T23:00:00Z",
                 "2027-03-27T23:00:00Z",
                 {},
                 "2027-03-20T00:00:00Z",
                 "2027-04-10T00:00:00Z",
                 {"2027-03-26T23:00:00Z 2027-03-27T23:00:00Z Congé",
                  "2027-03-27T23:00:00Z 2027-03-28T22:00:00Z Congé",
                  "2027-03-30T22:00:00Z 2027-03-31T22:00:00Z Congé",
                  "2027-03-31T22:00:00Z 2027-04-01T22:00:00Z Congé",
                  "2027-04-01T22:00:00Z 2027-04-02T22:00:00Z Congé décalé"},
                 "FREQ=DAILY;UNTIL=20270401"},
        // Ended by a count, an hour later across Paris' change: the rule has nothing to move.
        MoveCase{"EndedByACount",
                 kDailyByCount,
                 "2027-03-26T09:00:00Z",
                 "2027-03-26T10:00:00Z",
                 {},
                 "2027-03-20T00:00:00Z",
                 "2027-04-10T00:00:00Z",
                 {"2027-03-26T09:00:00Z 2027-03-26T10:00:00Z Revue",
                  "2027-03-27T09:00:00Z 2027-03-27T10:00:00Z Revue",
                  "2027-03-29T08:00:00Z 2027-03-29T09:00:00Z Revue"},
                 "FREQ=DAILY;COUNT=4"},
        // The same move with an exception added at the new time of the second occurrence: it
        // is taken as sent, the one the series had moves.
        MoveCase{"AnAddedExceptionTakenAsSent",
                 kDailyByCount,
                 "2027-03-26T09:00:00Z",
                 "2027-03-26T10:00:00Z",
                 {"2027-03-27T09:00:00Z"},
                 "2027-03-20T00:00:00Z",
                 "2027-04-10T00:00:00Z",
                 {"2027-03-26T09:00:00Z 2027-03-26T10:00:00Z Revue",
                  "2027-03-29T08:00:00Z 2027-03-29T09:00:00Z Revue"},
                 "FREQ=DAILY;COUNT=4"},
        // Weekly at 09:00 in Paris from 19 March with dates of every form, one of them moved
        // and one cancelled, a week and an hour later across Paris' change: each date takes
        // the clock step in its own form, a period keeps its length, the overrides follow.
        MoveCase{
            "DatesOfEveryFormAcrossAChangeOfHour",
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270319T090000\r\n"
            "DTEND;TZID=Europe/Paris:20270319T100000\r\nSUMMARY:Revue\r\n"
            "RRULE:FREQ=WEEKLY;COUNT=3\r\n"
            "RDATE;TZID=Europe/Paris:20270322T140000,20270323T140000\r\n"
            "RDATE:20270324T130000Z\r\nRDATE:20270325T150000\r\n"
            "RDATE;VALUE=PERIOD;TZID=Europe/Paris:20270326T140000/20270326T173000\r\n"
            "RDATE;VALUE=PERIOD:20270327T120000Z/PT2H\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTAMP:20270101T000000Z\r\n"
            "RECURRENCE-ID;TZID=Europe/Paris:20270323T140000\r\n"
            "DTSTART;TZID=Europe/Paris:20270401T180000\r\n"
            "DTEND;TZID=Europe/Paris:20270401T190000\r\nSUMMARY:Revue déplacée\r\n"
            "SEQUENCE:1\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTAMP:20270101T000000Z\r\n"
            "RECURRENCE-ID:20270324T130000Z\r\nDTSTART:20270324T130000Z\r\n"
            "DTEND:20270324T140000Z\r\nSUMMARY:Revue\r\nSEQUENCE:1\r\n"
            "STATUS:CANCELLED\r\nEND:VEVENT\r\n",
            "2027-03-26T09:00:00Z",
            "2027-03-26T10:00:00Z",
            {},
            "2027-03-01T00:00:00Z",
            "2027-05-01T00:00:00Z",
            {"2027-03-26T09:00:00Z 2027-03-26T10:00:00Z Revue",
             "2027-03-29T13:00:00Z 2027-03-29T14:00:00Z Revue",
             "2027-04-01T14:00:00Z 2027-04-01T15:00:00Z Revue",
             "2027-04-01T16:00:00Z 2027-04-01T17:00:00Z Revue déplacée",
             "2027-04-02T08:00:00Z 2027-04-02T09:00:00Z Revue",
             "2027-04-02T13:00:00Z 2027-04-02T16:30:00Z Revue",
             "2027-04-03T12:00:00Z 2027-04-03T14:00:00Z Revue",
             "2027-04-09T08:00:00Z 2027-04-09T09:00:00Z Revue"},
            "FREQ=WEEKLY;COUNT=3",
            nullptr,
            {"RDATE;TZID=Europe/Paris:20270329T150000,20270330T150000", "RDATE:20270331T130000Z",
             "RDATE:20270401T160000",
             "RDATE;VALUE=PERIOD;TZID=Europe/Paris:20270402T150000/20270402T183000",
             "RDATE;VALUE=PERIOD:20270403T120000Z/PT2H",
             "RECURRENCE-ID;TZID=Europe/Paris:20270330T150000", "RECURRENCE-ID:20270331T130000Z"}},
        // Whole days with dates, one moved and one cancelled, five days later across Paris'
        // change: the dates move by days.
        MoveCase{"WholeDaysWithDates",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;VALUE=DATE:20270319\r\n"
                 "DTEND;VALUE=DATE:20270320\r\nSUMMARY:Astreinte\r\n"
                 "RRULE:FREQ=WEEKLY;COUNT=2\r\n"
                 "RDATE;VALUE=DATE:20270322,20270323,20270324\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;VALUE=DATE:20270323\r\n"
                 "DTSTART;VALUE=DATE:20270330\r\nDTEND;VALUE=DATE:20270331\r\n"
                 "SUMMARY:Astreinte déplacée\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;VALUE=DATE:20270324\r\n"
                 "DTSTART;VALUE=DATE:20270324\r\nDTEND;VALUE=DATE:20270325\r\n"
                 "SUMMARY:Astreinte\r\nSTATUS:CANCELLED\r\nEND:VEVENT\r\n",
                 "2027-03-23T23:00:00Z",
                 "2027-03-24T23:00:00Z",
                 {},
                 "2027-03-10T00:00:00Z",
                 "2027-04-20T00:00:00Z",
                 {"2027-03-23T23:00:00Z 2027-03-24T23:00:00Z Astreinte",
                  "2027-03-26T23:00:00Z 2027-03-27T23:00:00Z Astreinte",
                  "2027-03-29T22:00:00Z 2027-03-30T22:00:00Z Astreinte déplacée",
                  "2027-03-30T22:00:00Z 2027-03-31T22:00:00Z Astreinte"},
                 "FREQ=WEEKLY;COUNT=2",
                 nullptr,
                 {"RDATE;VALUE=DATE:20270327,20270328,20270329",
                  "RECURRENCE-ID;VALUE=DATE:20270328", "RECURRENCE-ID;VALUE=DATE:20270329"}},
        // Daily at 09:00 in Paris until the 30th, an hour later with an end the page sets: the
        // end is taken as sent.
        MoveCase{"AnEndSentWithTheMoveTakenAsSent",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270326T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270326T100000\r\nSUMMARY:Revue\r\n"
                 "RRULE:FREQ=DAILY;UNTIL=20270330T080000Z\r\nEND:VEVENT\r\n",
                 "2027-03-26T09:00:00Z",
                 "2027-03-26T10:00:00Z",
                 {},
                 "2027-03-25T00:00:00Z",
                 "2027-04-05T00:00:00Z",
                 {"2027-03-26T09:00:00Z 2027-03-26T10:00:00Z Revue",
                  "2027-03-27T09:00:00Z 2027-03-27T10:00:00Z Revue",
                  "2027-03-28T08:00:00Z 2027-03-28T09:00:00Z Revue"},
                 "FREQ=DAILY;UNTIL=20270328T090000Z",
                 "FREQ=DAILY;UNTIL=20270328T090000Z"},
        // Dates without a rule, one of them moved, a day and an hour later across Paris'
        // change: they make a series, moved as one.
        MoveCase{"DatesWithoutARule",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270322T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270322T100000\r\nSUMMARY:Cours\r\n"
                 "RDATE;TZID=Europe/Paris:20270324T090000,20270327T090000\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270324T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20270325T140000\r\n"
                 "DTEND;TZID=Europe/Paris:20270325T150000\r\nSUMMARY:Cours déplacé\r\n"
                 "END:VEVENT\r\n",
                 "2027-03-23T09:00:00Z",
                 "2027-03-23T10:00:00Z",
                 {},
                 "2027-03-20T00:00:00Z",
                 "2027-04-10T00:00:00Z",
                 {"2027-03-23T09:00:00Z 2027-03-23T10:00:00Z Cours",
                  "2027-03-25T13:00:00Z 2027-03-25T14:00:00Z Cours déplacé",
                  "2027-03-28T08:00:00Z 2027-03-28T09:00:00Z Cours"},
                 nullptr,
                 nullptr,
                 {"RDATE;TZID=Europe/Paris:20270325T100000,20270328T100000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270325T100000"}},
        // Another program's weekly meeting on Tuesdays at 09:00, its third moved to the
        // afternoon, its fourth cancelled and a date of its own deleted from the page, moved
        // from Tuesday 1 to Wednesday 2 December: the rule's day follows the start, each
        // exception its occurrence, the date and its exception a day.
        MoveCase{"WeeklyOnItsDayMovedADay",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261201T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20261201T100000\r\nSUMMARY:Revue\r\n"
                 "RRULE:FREQ=WEEKLY;BYDAY=TU;COUNT=8\r\n"
                 "EXDATE;TZID=Europe/Paris:20261222T090000\r\nRDATE;VALUE=DATE:20261210\r\n"
                 "END:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20261215T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20261215T160000\r\n"
                 "DTEND;TZID=Europe/Paris:20261215T170000\r\nSUMMARY:Revue déplacée\r\n"
                 "END:VEVENT\r\n",
                 "2026-12-02T08:00:00Z",
                 "2026-12-02T09:00:00Z",
                 {},
                 "2026-11-25T00:00:00Z",
                 "2027-02-01T00:00:00Z",
                 {"2026-12-02T08:00:00Z 2026-12-02T09:00:00Z Revue",
                  "2026-12-09T08:00:00Z 2026-12-09T09:00:00Z Revue",
                  "2026-12-15T15:00:00Z 2026-12-15T16:00:00Z Revue déplacée",
                  "2026-12-30T08:00:00Z 2026-12-30T09:00:00Z Revue",
                  "2027-01-06T08:00:00Z 2027-01-06T09:00:00Z Revue",
                  "2027-01-13T08:00:00Z 2027-01-13T09:00:00Z Revue",
                  "2027-01-20T08:00:00Z 2027-01-20T09:00:00Z Revue"},
                 "FREQ=WEEKLY;BYDAY=WE;COUNT=8",
                 nullptr,
                 {"RDATE;VALUE=DATE:20261211", "EXDATE;TZID=Europe/Paris:20261211T000000",
                  "EXDATE;TZID=Europe/Paris:20261223T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20261216T090000"},
                 {"2026-12-09T23:00:00Z"}},
        // Thursdays until 16 April, a week later across Paris' change of 29 March: the end
        // follows the last occurrence, the cancelled and the moved ones theirs.
        MoveCase{
            "WeeklyOnItsDayMovedAWeekAcrossTheSpringChange",
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260319T090000\r\n"
            "DTEND;TZID=Europe/Paris:20260319T100000\r\nSUMMARY:Point\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=TH;UNTIL=20260416T070000Z\r\n"
            "RDATE;TZID=Europe/Paris:20260324T140000\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20260402T090000\r\n"
            "DTSTART;TZID=Europe/Paris:20260403T140000\r\n"
            "DTEND;TZID=Europe/Paris:20260403T150000\r\nSUMMARY:Point déplacé\r\n"
            "END:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20260326T090000\r\n"
            "DTSTART;TZID=Europe/Paris:20260326T090000\r\n"
            "DTEND;TZID=Europe/Paris:20260326T100000\r\nSUMMARY:Point\r\n"
            "STATUS:CANCELLED\r\nEND:VEVENT\r\n",
            "2026-03-26T08:00:00Z",
            "2026-03-26T09:00:00Z",
            {},
            "2026-03-15T00:00:00Z",
            "2026-05-01T00:00:00Z",
            {"2026-03-26T08:00:00Z 2026-03-26T09:00:00Z Point",
             "2026-04-03T12:00:00Z 2026-04-03T13:00:00Z Point déplacé",
             "2026-04-16T07:00:00Z 2026-04-16T08:00:00Z Point",
             "2026-04-23T07:00:00Z 2026-04-23T08:00:00Z Point"},
            "FREQ=WEEKLY;BYDAY=TH;UNTIL=20260423T070000Z",
            nullptr,
            {"RDATE;TZID=Europe/Paris:20260331T140000", "EXDATE;TZID=Europe/Paris:20260331T140000",
             "RECURRENCE-ID;TZID=Europe/Paris:20260409T090000"},
            {"2026-03-24T13:00:00Z"}},
        // Fridays at 09:00, to Saturdays at 10:00 across Paris' change of 25 October, a date of
        // its own deleted: the date moves a day and its exception with it.
        MoveCase{"WeeklyOnItsDayMovedADayAndAnHourAcrossTheAutumnChange",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261016T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20261016T100000\r\nSUMMARY:Atelier\r\n"
                 "RRULE:FREQ=WEEKLY;BYDAY=FR;COUNT=4\r\nRDATE;VALUE=DATE:20261028\r\n"
                 "END:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20261030T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20261029T150000\r\n"
                 "DTEND;TZID=Europe/Paris:20261029T160000\r\nSUMMARY:Atelier déplacé\r\n"
                 "END:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20261023T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20261023T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20261023T100000\r\nSUMMARY:Atelier\r\n"
                 "STATUS:CANCELLED\r\nEND:VEVENT\r\n",
                 "2026-10-17T08:00:00Z",
                 "2026-10-17T09:00:00Z",
                 {},
                 "2026-10-10T00:00:00Z",
                 "2026-11-15T00:00:00Z",
                 {"2026-10-17T08:00:00Z 2026-10-17T09:00:00Z Atelier",
                  "2026-10-29T14:00:00Z 2026-10-29T15:00:00Z Atelier déplacé",
                  "2026-11-07T09:00:00Z 2026-11-07T10:00:00Z Atelier"},
                 "FREQ=WEEKLY;BYDAY=SA;COUNT=4",
                 nullptr,
                 {"RDATE;VALUE=DATE:20261029", "EXDATE;TZID=Europe/Paris:20261029T000000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20261024T100000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20261031T100000"},
                 {"2026-10-27T23:00:00Z"}},
        // Mondays at 09:00 with a date of their own deleted, an hour later: the date stays,
        // and so does its exception.
        MoveCase{"AnHourLaterADeletedDateStaysDeleted",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270104T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270104T100000\r\nSUMMARY:Cours\r\n"
                 "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=3\r\n"
                 "EXDATE;TZID=Europe/Paris:20270118T090000\r\nRDATE;VALUE=DATE:20270106\r\n"
                 "END:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270111T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20270112T140000\r\n"
                 "DTEND;TZID=Europe/Paris:20270112T150000\r\nSUMMARY:Cours déplacé\r\n"
                 "END:VEVENT\r\n",
                 "2027-01-04T09:00:00Z",
                 "2027-01-04T10:00:00Z",
                 {},
                 "2027-01-01T00:00:00Z",
                 "2027-02-01T00:00:00Z",
                 {"2027-01-04T09:00:00Z 2027-01-04T10:00:00Z Cours",
                  "2027-01-12T13:00:00Z 2027-01-12T14:00:00Z Cours déplacé"},
                 "FREQ=WEEKLY;BYDAY=MO;COUNT=3",
                 nullptr,
                 {"RDATE;VALUE=DATE:20270106", "EXDATE;TZID=Europe/Paris:20270106T000000",
                  "EXDATE;TZID=Europe/Paris:20270118T100000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270111T100000"},
                 {"2027-01-05T23:00:00Z"}},
        // Mondays at 20:00 in Paris, opened in a browser in Sydney (Tuesdays at 06:00 there)
        // and moved to its Wednesday: Tuesdays at 20:00 in Paris, the series' own clock.
        MoveCase{
            "FromABrowserInSydney",
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261102T200000\r\n"
            "DTEND;TZID=Europe/Paris:20261102T210000\r\nSUMMARY:Appel\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=4\r\n"
            "EXDATE;TZID=Europe/Paris:20261116T200000\r\n"
            "RDATE;TZID=Europe/Paris:20261105T200000\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20261109T200000\r\n"
            "DTSTART;TZID=Europe/Paris:20261112T080000\r\n"
            "DTEND;TZID=Europe/Paris:20261112T090000\r\nSUMMARY:Appel déplacé\r\n"
            "END:VEVENT\r\n",
            "2026-11-03T19:00:00Z",
            "2026-11-03T20:00:00Z",
            {},
            "2026-10-28T00:00:00Z",
            "2026-12-01T00:00:00Z",
            {"2026-11-03T19:00:00Z 2026-11-03T20:00:00Z Appel",
             "2026-11-12T07:00:00Z 2026-11-12T08:00:00Z Appel déplacé",
             "2026-11-24T19:00:00Z 2026-11-24T20:00:00Z Appel"},
            "FREQ=WEEKLY;BYDAY=TU;COUNT=4",
            nullptr,
            {"RDATE;TZID=Europe/Paris:20261106T200000", "EXDATE;TZID=Europe/Paris:20261106T200000",
             "EXDATE;TZID=Europe/Paris:20261117T200000",
             "RECURRENCE-ID;TZID=Europe/Paris:20261110T200000"},
            {"2026-11-05T19:00:00Z"}},
        // Working days from Monday 7 December, to Tuesday at 10:00: the rule keeps its days,
        // the cancelled Wednesday and the moved Thursday stay on their days at the new time,
        // the date of its own moves with the start. The start took Tuesday's place, so the
        // series counts one less and still ends on Friday 18.
        MoveCase{
            "SeveralWeekdaysKeepTheirDays",
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261207T090000\r\n"
            "DTEND;TZID=Europe/Paris:20261207T100000\r\nSUMMARY:Point\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=10\r\n"
            "EXDATE;TZID=Europe/Paris:20261209T090000\r\n"
            "RDATE;TZID=Europe/Paris:20261212T100000\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20261210T090000\r\n"
            "DTSTART;TZID=Europe/Paris:20261210T140000\r\n"
            "DTEND;TZID=Europe/Paris:20261210T150000\r\nSUMMARY:Point déplacé\r\n"
            "END:VEVENT\r\n",
            "2026-12-08T09:00:00Z",
            "2026-12-08T10:00:00Z",
            {},
            "2026-12-01T00:00:00Z",
            "2027-01-01T00:00:00Z",
            {"2026-12-08T09:00:00Z 2026-12-08T10:00:00Z Point",
             "2026-12-10T13:00:00Z 2026-12-10T14:00:00Z Point déplacé",
             "2026-12-11T09:00:00Z 2026-12-11T10:00:00Z Point",
             "2026-12-14T09:00:00Z 2026-12-14T10:00:00Z Point",
             "2026-12-15T09:00:00Z 2026-12-15T10:00:00Z Point",
             "2026-12-16T09:00:00Z 2026-12-16T10:00:00Z Point",
             "2026-12-17T09:00:00Z 2026-12-17T10:00:00Z Point",
             "2026-12-18T09:00:00Z 2026-12-18T10:00:00Z Point"},
            "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=9",
            nullptr,
            {"EXDATE;TZID=Europe/Paris:20261209T100000", "RDATE;TZID=Europe/Paris:20261213T110000",
             "EXDATE;TZID=Europe/Paris:20261213T110000",
             "RECURRENCE-ID;TZID=Europe/Paris:20261210T100000"},
            {"2026-12-12T09:00:00Z"}},
        // Monthly on the 15th until May, to the 18th: the day and the end follow.
        MoveCase{"MonthlyOnItsDayOfTheMonth",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270115T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270115T100000\r\nSUMMARY:Bilan\r\n"
                 "RRULE:FREQ=MONTHLY;BYMONTHDAY=15;UNTIL=20270515T070000Z\r\n"
                 "RDATE;VALUE=DATE:20270301\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270215T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20270216T140000\r\n"
                 "DTEND;TZID=Europe/Paris:20270216T150000\r\nSUMMARY:Bilan déplacé\r\n"
                 "END:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270315T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20270315T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270315T100000\r\nSUMMARY:Bilan\r\n"
                 "STATUS:CANCELLED\r\nEND:VEVENT\r\n",
                 "2027-01-18T08:00:00Z",
                 "2027-01-18T09:00:00Z",
                 {},
                 "2027-01-01T00:00:00Z",
                 "2027-06-01T00:00:00Z",
                 {"2027-01-18T08:00:00Z 2027-01-18T09:00:00Z Bilan",
                  "2027-02-16T13:00:00Z 2027-02-16T14:00:00Z Bilan déplacé",
                  "2027-04-18T07:00:00Z 2027-04-18T08:00:00Z Bilan",
                  "2027-05-18T07:00:00Z 2027-05-18T08:00:00Z Bilan"},
                 "FREQ=MONTHLY;BYMONTHDAY=18;UNTIL=20270518T070000Z",
                 nullptr,
                 {"RDATE;VALUE=DATE:20270304", "EXDATE;TZID=Europe/Paris:20270304T000000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270218T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270318T090000"},
                 {"2027-02-28T23:00:00Z"}},
        // The second Tuesday until April, to the second Monday (six days later, then a day
        // earlier each month): each exception and the end follow their occurrence.
        MoveCase{
            "MonthlyOnItsPlaceInTheMonth",
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261208T090000\r\n"
            "DTEND;TZID=Europe/Paris:20261208T100000\r\nSUMMARY:Comité\r\n"
            "RRULE:FREQ=MONTHLY;BYDAY=2TU;UNTIL=20270413T070000Z\r\n"
            "EXDATE;TZID=Europe/Paris:20270112T090000\r\n"
            "RDATE;TZID=Europe/Paris:20270120T090000\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270209T090000\r\n"
            "DTSTART;TZID=Europe/Paris:20270210T140000\r\n"
            "DTEND;TZID=Europe/Paris:20270210T150000\r\nSUMMARY:Comité déplacé\r\n"
            "END:VEVENT\r\n",
            "2026-12-14T08:00:00Z",
            "2026-12-14T09:00:00Z",
            {},
            "2026-12-01T00:00:00Z",
            "2027-05-01T00:00:00Z",
            {"2026-12-14T08:00:00Z 2026-12-14T09:00:00Z Comité",
             "2027-02-10T13:00:00Z 2027-02-10T14:00:00Z Comité déplacé",
             "2027-03-08T08:00:00Z 2027-03-08T09:00:00Z Comité",
             "2027-04-12T07:00:00Z 2027-04-12T08:00:00Z Comité"},
            "FREQ=MONTHLY;BYDAY=2MO;UNTIL=20270412T070000Z",
            nullptr,
            {"EXDATE;TZID=Europe/Paris:20270111T090000", "RDATE;TZID=Europe/Paris:20270126T090000",
             "EXDATE;TZID=Europe/Paris:20270126T090000",
             "RECURRENCE-ID;TZID=Europe/Paris:20270208T090000"},
            {"2027-01-20T08:00:00Z"}},
        // The last Friday, to the last Saturday (a day later, then six days earlier in April).
        MoveCase{"MonthlyOnItsPlaceFromTheEndOfTheMonth",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270129T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270129T100000\r\nSUMMARY:Clôture\r\n"
                 "RRULE:FREQ=MONTHLY;BYDAY=-1FR;COUNT=4\r\nRDATE;VALUE=DATE:20270310\r\n"
                 "END:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270226T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20270224T150000\r\n"
                 "DTEND;TZID=Europe/Paris:20270224T160000\r\nSUMMARY:Clôture déplacée\r\n"
                 "END:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270430T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20270430T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270430T100000\r\nSUMMARY:Clôture\r\n"
                 "STATUS:CANCELLED\r\nEND:VEVENT\r\n",
                 "2027-01-30T08:00:00Z",
                 "2027-01-30T09:00:00Z",
                 {},
                 "2027-01-20T00:00:00Z",
                 "2027-05-10T00:00:00Z",
                 {"2027-01-30T08:00:00Z 2027-01-30T09:00:00Z Clôture",
                  "2027-02-24T14:00:00Z 2027-02-24T15:00:00Z Clôture déplacée",
                  "2027-03-27T08:00:00Z 2027-03-27T09:00:00Z Clôture"},
                 "FREQ=MONTHLY;BYDAY=-1SA;COUNT=4",
                 nullptr,
                 {"RDATE;VALUE=DATE:20270311", "EXDATE;TZID=Europe/Paris:20270311T000000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270227T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270424T090000"},
                 {"2027-03-09T23:00:00Z"}},
        // Every 25 December, whole days, to the 26th.
        MoveCase{"YearlyOnItsDay",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;VALUE=DATE:20261225\r\n"
                 "DTEND;VALUE=DATE:20261226\r\nSUMMARY:Noël\r\n"
                 "RRULE:FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=25;COUNT=4\r\n"
                 "EXDATE;VALUE=DATE:20271225\r\nRDATE;VALUE=DATE:20270704\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;VALUE=DATE:20281225\r\n"
                 "DTSTART;VALUE=DATE:20281224\r\nDTEND;VALUE=DATE:20281225\r\n"
                 "SUMMARY:Noël déplacé\r\nEND:VEVENT\r\n",
                 "2026-12-25T23:00:00Z",
                 "2026-12-26T23:00:00Z",
                 {},
                 "2026-12-01T00:00:00Z",
                 "2030-01-31T00:00:00Z",
                 {"2026-12-25T23:00:00Z 2026-12-26T23:00:00Z Noël",
                  "2028-12-23T23:00:00Z 2028-12-24T23:00:00Z Noël déplacé",
                  "2029-12-25T23:00:00Z 2029-12-26T23:00:00Z Noël"},
                 "FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=26;COUNT=4",
                 nullptr,
                 {"RDATE;VALUE=DATE:20270705", "EXDATE;VALUE=DATE:20270705",
                  "EXDATE;VALUE=DATE:20271226", "RECURRENCE-ID;VALUE=DATE:20281226"},
                 {"2027-07-03T22:00:00Z"}},
        // Mondays, Wednesdays and Fridays from Monday 4 January, the 13th moved to the
        // afternoon and the 15th cancelled, moved to Tuesday 5: the rule keeps its days, the
        // start shows where it was put and counts as the first of nine.
        MoveCase{"SeveralWeekdaysMovedForwardOffTheirDays",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270104T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270104T100000\r\nSUMMARY:Point\r\n"
                 "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=9\r\nEND:VEVENT\r\n" +
                     moved_and_cancelled("20270113", "20270115", "Point"),
                 "2027-01-05T08:00:00Z",
                 "2027-01-05T09:00:00Z",
                 {},
                 "2027-01-01T00:00:00Z",
                 "2027-02-01T00:00:00Z",
                 {"2027-01-05T08:00:00Z 2027-01-05T09:00:00Z Point",
                  "2027-01-06T08:00:00Z 2027-01-06T09:00:00Z Point",
                  "2027-01-08T08:00:00Z 2027-01-08T09:00:00Z Point",
                  "2027-01-11T08:00:00Z 2027-01-11T09:00:00Z Point",
                  "2027-01-13T13:00:00Z 2027-01-13T14:00:00Z Point déplacé",
                  "2027-01-18T08:00:00Z 2027-01-18T09:00:00Z Point",
                  "2027-01-20T08:00:00Z 2027-01-20T09:00:00Z Point",
                  "2027-01-22T08:00:00Z 2027-01-22T09:00:00Z Point"},
                 "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=9",
                 nullptr,
                 {"RECURRENCE-ID;TZID=Europe/Paris:20270113T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270115T090000"}},
        // Working days from Monday 4 January, the 6th moved and the 7th taken out, moved back to
        // Sunday 3 at 10:00: the Monday went with the start, so the rule leaves it out and
        // counts it; the other days stay, at the new time.
        MoveCase{
            "WorkingDaysMovedBackToASunday",
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270104T090000\r\n"
            "DTEND;TZID=Europe/Paris:20270104T100000\r\nSUMMARY:Point\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=5\r\n"
            "EXDATE;TZID=Europe/Paris:20270107T090000\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270106T090000\r\n"
            "DTSTART;TZID=Europe/Paris:20270106T140000\r\n"
            "DTEND;TZID=Europe/Paris:20270106T150000\r\nSUMMARY:Point déplacé\r\n"
            "END:VEVENT\r\n",
            "2027-01-03T09:00:00Z",
            "2027-01-03T10:00:00Z",
            {},
            "2027-01-01T00:00:00Z",
            "2027-02-01T00:00:00Z",
            {"2027-01-03T09:00:00Z 2027-01-03T10:00:00Z Point",
             "2027-01-05T09:00:00Z 2027-01-05T10:00:00Z Point",
             "2027-01-06T13:00:00Z 2027-01-06T14:00:00Z Point déplacé",
             "2027-01-08T09:00:00Z 2027-01-08T10:00:00Z Point"},
            "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=6",
            nullptr,
            {"EXDATE;TZID=Europe/Paris:20270104T100000", "EXDATE;TZID=Europe/Paris:20270107T100000",
             "RECURRENCE-ID;TZID=Europe/Paris:20270106T100000"}},
        // Each month's fifth Friday (29 January, 30 April, 30 July, 29 October), April's moved
        // to the afternoon and July's cancelled, moved back to Thursday 28 January: a fourth
        // Thursday would visit every month, so the rule keeps its Fridays.
        MoveCase{"FifthFridayMovedBackADay",
                 kFifthFriday,
                 "2027-01-28T08:00:00Z",
                 "2027-01-28T09:00:00Z",
                 {},
                 "2027-01-01T00:00:00Z",
                 "2027-12-01T00:00:00Z",
                 {"2027-01-28T08:00:00Z 2027-01-28T09:00:00Z Clôture",
                  "2027-04-30T13:00:00Z 2027-04-30T14:00:00Z Clôture déplacée",
                  "2027-10-29T07:00:00Z 2027-10-29T08:00:00Z Clôture"},
                 "FREQ=MONTHLY;BYDAY=5FR;COUNT=5",
                 nullptr,
                 {"EXDATE;TZID=Europe/Paris:20270129T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270430T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270730T090000"}},
        // The same moved to Saturday 30 January, a fifth Saturday too: the Fridays stay.
        MoveCase{"FifthFridayMovedForwardADay",
                 kFifthFriday,
                 "2027-01-30T08:00:00Z",
                 "2027-01-30T09:00:00Z",
                 {},
                 "2027-01-01T00:00:00Z",
                 "2027-12-01T00:00:00Z",
                 {"2027-01-30T08:00:00Z 2027-01-30T09:00:00Z Clôture",
                  "2027-04-30T13:00:00Z 2027-04-30T14:00:00Z Clôture déplacée",
                  "2027-10-29T07:00:00Z 2027-10-29T08:00:00Z Clôture"},
                 "FREQ=MONTHLY;BYDAY=5FR;COUNT=4",
                 nullptr,
                 {"RECURRENCE-ID;TZID=Europe/Paris:20270430T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270730T090000"}},
        // On the 31st (January, March, May, July), March's moved to 1 April and May's taken
        // out, moved back to the 30th: a 30th would add April and June, so the rule keeps its
        // day and leaves out the 31 January that went with the start.
        MoveCase{
            "ThirtyFirstMovedBackADay",
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270131T090000\r\n"
            "DTEND;TZID=Europe/Paris:20270131T100000\r\nSUMMARY:Bilan\r\n"
            "RRULE:FREQ=MONTHLY;BYMONTHDAY=31;COUNT=4\r\n"
            "EXDATE;TZID=Europe/Paris:20270531T090000\r\nEND:VEVENT\r\n"
            "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20270331T090000\r\n"
            "DTSTART;TZID=Europe/Paris:20270401T140000\r\n"
            "DTEND;TZID=Europe/Paris:20270401T150000\r\nSUMMARY:Bilan déplacé\r\n"
            "END:VEVENT\r\n",
            "2027-01-30T08:00:00Z",
            "2027-01-30T09:00:00Z",
            {},
            "2027-01-01T00:00:00Z",
            "2027-09-01T00:00:00Z",
            {"2027-01-30T08:00:00Z 2027-01-30T09:00:00Z Bilan",
             "2027-04-01T12:00:00Z 2027-04-01T13:00:00Z Bilan déplacé",
             "2027-07-31T07:00:00Z 2027-07-31T08:00:00Z Bilan"},
            "FREQ=MONTHLY;BYMONTHDAY=31;COUNT=5",
            nullptr,
            {"EXDATE;TZID=Europe/Paris:20270131T090000", "EXDATE;TZID=Europe/Paris:20270531T090000",
             "RECURRENCE-ID;TZID=Europe/Paris:20270331T090000"}},
        // On the 30th (January, March, April, May), April's moved and May's cancelled, moved
        // forward to the 31st: the rule keeps its 30th.
        MoveCase{"ThirtiethMovedForwardADay",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270130T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270130T100000\r\nSUMMARY:Bilan\r\n"
                 "RRULE:FREQ=MONTHLY;BYMONTHDAY=30;COUNT=4\r\nEND:VEVENT\r\n" +
                     moved_and_cancelled("20270430", "20270530", "Bilan"),
                 "2027-01-31T08:00:00Z",
                 "2027-01-31T09:00:00Z",
                 {},
                 "2027-01-01T00:00:00Z",
                 "2027-09-01T00:00:00Z",
                 {"2027-01-31T08:00:00Z 2027-01-31T09:00:00Z Bilan",
                  "2027-03-30T07:00:00Z 2027-03-30T08:00:00Z Bilan",
                  "2027-04-30T12:00:00Z 2027-04-30T13:00:00Z Bilan déplacé"},
                 "FREQ=MONTHLY;BYMONTHDAY=30;COUNT=4",
                 nullptr,
                 {"RECURRENCE-ID;TZID=Europe/Paris:20270430T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270530T090000"}},
        // On the 15th, February's moved and March's cancelled, moved to the 31st: the rule
        // keeps its 15th, so no month is lost and the exceptions still name theirs.
        MoveCase{"FifteenthMovedToTheThirtyFirst",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270115T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270115T100000\r\nSUMMARY:Bilan\r\n"
                 "RRULE:FREQ=MONTHLY;BYMONTHDAY=15;COUNT=4\r\nEND:VEVENT\r\n" +
                     moved_and_cancelled("20270215", "20270315", "Bilan"),
                 "2027-01-31T08:00:00Z",
                 "2027-01-31T09:00:00Z",
                 {},
                 "2027-01-01T00:00:00Z",
                 "2027-09-01T00:00:00Z",
                 {"2027-01-31T08:00:00Z 2027-01-31T09:00:00Z Bilan",
                  "2027-02-15T13:00:00Z 2027-02-15T14:00:00Z Bilan déplacé",
                  "2027-04-15T07:00:00Z 2027-04-15T08:00:00Z Bilan"},
                 "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=4",
                 nullptr,
                 {"RECURRENCE-ID;TZID=Europe/Paris:20270215T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20270315T090000"}},
        // The Monday of each year's 20th week (17 May 2027, 15 May 2028, 14 May 2029, 13 May
        // 2030), 2028's moved and 2029's cancelled, moved to Tuesday 18 May: the rule keeps
        // its week, the start shows where it was put.
        MoveCase{"WeekOfTheYearMovedADay",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270517T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20270517T100000\r\nSUMMARY:Bilan\r\n"
                 "RRULE:FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=4\r\nEND:VEVENT\r\n" +
                     moved_and_cancelled("20280515", "20290514", "Bilan"),
                 "2027-05-18T07:00:00Z",
                 "2027-05-18T08:00:00Z",
                 {},
                 "2027-01-01T00:00:00Z",
                 "2031-01-01T00:00:00Z",
                 {"2027-05-18T07:00:00Z 2027-05-18T08:00:00Z Bilan",
                  "2028-05-15T12:00:00Z 2028-05-15T13:00:00Z Bilan déplacé",
                  "2030-05-13T07:00:00Z 2030-05-13T08:00:00Z Bilan"},
                 "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=4",
                 nullptr,
                 {"RECURRENCE-ID;TZID=Europe/Paris:20280515T090000",
                  "RECURRENCE-ID;TZID=Europe/Paris:20290514T090000"}},
        // Mondays, Wednesdays and Fridays from Friday 16 January, the 21st moved to the
        // afternoon and the 26th cancelled, moved back to Wednesday 7: the start alone moves.
        // The rule's dates it now passes over (9 to 16) are taken out and counted, so that no
        // meeting is added, none lost, and the exceptions still name theirs.
        MoveCase{
            "SeveralWeekdaysMovedEarlierPastOtherDays",
            "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260116T090000\r\n"
            "DTEND;TZID=Europe/Paris:20260116T100000\r\nSUMMARY:Point\r\n"
            "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6\r\nEND:VEVENT\r\n" +
                moved_and_cancelled("20260121", "20260126", "Point"),
            "2026-01-07T08:00:00Z",
            "2026-01-07T09:00:00Z",
            {},
            "2026-01-01T00:00:00Z",
            "2026-03-01T00:00:00Z",
            {"2026-01-07T08:00:00Z 2026-01-07T09:00:00Z Point",
             "2026-01-19T08:00:00Z 2026-01-19T09:00:00Z Point",
             "2026-01-21T13:00:00Z 2026-01-21T14:00:00Z Point déplacé",
             "2026-01-23T08:00:00Z 2026-01-23T09:00:00Z Point",
             "2026-01-28T08:00:00Z 2026-01-28T09:00:00Z Point"},
            "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=10",
            nullptr,
            {"EXDATE;TZID=Europe/Paris:20260109T090000", "EXDATE;TZID=Europe/Paris:20260112T090000",
             "EXDATE;TZID=Europe/Paris:20260114T090000", "EXDATE;TZID=Europe/Paris:20260116T090000",
             "RECURRENCE-ID;TZID=Europe/Paris:20260121T090000",
             "RECURRENCE-ID;TZID=Europe/Paris:20260126T090000"}},
        // The same days from Wednesday 7 January, Monday 12 deleted and Friday 16 cancelled,
        // moved onto Monday 12: the start shows where the user put it, the Friday it passed is
        // dropped, and the series still ends on Monday 19.
        MoveCase{"StartMovedOntoADeletedDate",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260107T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20260107T100000\r\nSUMMARY:Point\r\n"
                 "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6\r\n"
                 "EXDATE;TZID=Europe/Paris:20260112T090000\r\nEND:VEVENT\r\n"
                 "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20260116T090000\r\n"
                 "DTSTART;TZID=Europe/Paris:20260116T090000\r\n"
                 "DTEND;TZID=Europe/Paris:20260116T100000\r\nSUMMARY:Point\r\n"
                 "STATUS:CANCELLED\r\nEND:VEVENT\r\n",
                 "2026-01-12T08:00:00Z",
                 "2026-01-12T09:00:00Z",
                 {},
                 "2026-01-01T00:00:00Z",
                 "2026-03-01T00:00:00Z",
                 {"2026-01-12T08:00:00Z 2026-01-12T09:00:00Z Point",
                  "2026-01-14T08:00:00Z 2026-01-14T09:00:00Z Point",
                  "2026-01-19T08:00:00Z 2026-01-19T09:00:00Z Point"},
                 "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=4",
                 nullptr,
                 {"RECURRENCE-ID;TZID=Europe/Paris:20260116T090000"}},
        // Daily at 09:00 until the 26th (a date) and on the 30th, 23 hours later: a day later
        // by the clock's dates, so the end and the date take a day and the series keeps its
        // five occurrences.
        MoveCase{"TwentyThreeHoursLaterAcrossMidnight",
                 "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART:20270322T090000\r\n"
                 "DTEND:20270322T100000\r\nSUMMARY:Garde\r\n"
                 "RRULE:FREQ=DAILY;UNTIL=20270326\r\nRDATE;VALUE=DATE:20270330\r\n"
                 "END:VEVENT\r\n",
                 "2027-03-23T07:00:00Z",
                 "2027-03-23T08:00:00Z",
                 {},
                 "2027-03-20T00:00:00Z",
                 "2027-04-01T00:00:00Z",
                 {"2027-03-23T07:00:00Z 2027-03-23T08:00:00Z Garde",
                  "2027-03-24T07:00:00Z 2027-03-24T08:00:00Z Garde",
                  "2027-03-25T07:00:00Z 2027-03-25T08:00:00Z Garde",
                  "2027-03-26T07:00:00Z 2027-03-26T08:00:00Z Garde",
                  "2027-03-30T22:00:00Z 2027-03-30T23:00:00Z Garde"},
                 "FREQ=DAILY;UNTIL=20270327",
                 nullptr,
                 {"RDATE;VALUE=DATE:20270331"}}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

// Mondays, Wednesdays and Fridays from Wednesday 7 January, Friday 9 moved, Monday 12
// cancelled, and a date of its own on Monday 5, before the start, moved too; the start moved a
// week later: the occurrences it passed go with their overrides, the date and its override move
// with the start, and the series still ends on Monday 19.
TEST_F(SeriesMoveTest, AMoveLaterDropsWhatItPassesWithItsOverrides) {
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(
      calendar_file_path(),
      calendar("BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260107T090000\r\n"
               "DTEND;TZID=Europe/Paris:20260107T100000\r\nSUMMARY:Point\r\n"
               "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6\r\n"
               "RDATE;TZID=Europe/Paris:20260105T140000\r\nEND:VEVENT\r\n"
               "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20260105T140000\r\n"
               "DTSTART;TZID=Europe/Paris:20260105T160000\r\n"
               "DTEND;TZID=Europe/Paris:20260105T170000\r\nSUMMARY:Point ajouté\r\n"
               "END:VEVENT\r\n" +
               moved_and_cancelled("20260109", "20260112", "Point")));
  Json series = stored("s@x");
  series["start"] = "2026-01-14T08:00:00Z";
  series["end"] = "2026-01-14T09:00:00Z";
  const auto answer = call("cal_save", {{"event", series}, {"notify", false}});
  ASSERT_TRUE(answer.ok) << answer.value;
  const std::string from = "2026-01-01T00:00:00Z";
  const std::string to = "2026-03-01T00:00:00Z";
  EXPECT_EQ(shown(from, to),
            (std::vector<std::string>{"2026-01-05T15:00:00Z 2026-01-05T16:00:00Z Point ajouté",
                                      "2026-01-14T08:00:00Z 2026-01-14T09:00:00Z Point",
                                      "2026-01-16T08:00:00Z 2026-01-16T09:00:00Z Point",
                                      "2026-01-19T08:00:00Z 2026-01-19T09:00:00Z Point"}));
  EXPECT_EQ(stored("s@x")["rrule"], "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=3");
  EXPECT_EQ(exceptions_naming_nothing(from, to), std::vector<std::string>{});
  EXPECT_EQ(read_by_other_program(from, to), spans(from, to));
  const std::string saved = read_file(calendar_file_path()).value_or("");
  EXPECT_EQ(overrides_but_their_ids(saved).size(), 1u) << saved;
  EXPECT_NE(saved.find("\r\nRECURRENCE-ID;TZID=Europe/Paris:20260112T140000\r\n"),
            std::string::npos)
      << saved;
}

// `at` (an instant) moved by `days` on the page's clock, as the editor moves a start.
std::string days_later(const Json& at, int days) {
  return format_instant(
      local_to_utc(to_local(*parse_instant(at.get<std::string>())) + date::days(days)));
}

// The file without its DTSTAMP lines, which each save writes afresh.
std::string without_stamps(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find("\r\n", at), text.size());
    const std::string_view line = std::string_view(text).substr(at, end - at);
    if (!line.starts_with("DTSTAMP")) (out += line) += "\n";
    at = end + 2;
  }
  return out;
}

// Every day for 3000 days, each occurrence lasting four years, moved five years later: the
// occurrences begun before each step of the count outnumber what one expansion shows, yet the
// move ends, and the start shows where it was put.
TEST_F(SeriesMoveTest, YearsLongOccurrencesMovedFarStillMove) {
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(
      calendar_file_path(),
      calendar("BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270104T090000\r\n"
               "DTEND;TZID=Europe/Paris:20310104T090000\r\nSUMMARY:Veille\r\n"
               "RRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;COUNT=3000\r\nEND:VEVENT\r\n"));
  Json series = stored("s@x");
  series["start"] = days_later(series["start"], 1830);
  series["end"] = days_later(series["end"], 1830);
  const auto answer = call("cal_save", {{"event", series}, {"notify", false}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(stored("s@x")["start"], "2032-01-08T08:00:00Z");
  const auto answered = call("cal_between", {{"from", millis("2032-01-08T08:00:00Z")},
                                             {"to", millis("2032-01-08T08:00:01Z")}});
  ASSERT_TRUE(answered.ok) << answered.value;
  ASSERT_FALSE(answered.value.empty());
  EXPECT_EQ(answered.value.back()["start"], "2032-01-08T08:00:00Z");
}

struct BackAndForthCase {
  const char* name;
  std::string file;  // the series "s@x" as another program wrote it
  int days;          // the first move, then the opposite one
  const char* from;  // the period looked at
  const char* to;
  std::vector<std::string> starts;        // its occurrences' starts, before and at the end
  std::vector<std::string> moved_starts;  // between the two moves

  friend void PrintTo(const BackAndForthCase& c, std::ostream* out) { *out << c.name; }
};

class BackAndForthTable : public SeriesMoveTest,
                          public ::testing::WithParamInterface<BackAndForthCase> {};

// A series moved in the editor and moved back again gives back its occurrences and its file.
TEST_P(BackAndForthTable, AMoveUndoneGivesTheSeriesBack) {
  const BackAndForthCase& c = GetParam();
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), calendar(c.file));
  // Saved once as it came, so that the file is written as the program writes it.
  ASSERT_TRUE(call("cal_save", {{"event", stored("s@x")}, {"notify", false}}).ok);
  const std::string before = without_stamps(read_file(calendar_file_path()).value_or(""));
  const auto starts = [&] {
    std::vector<std::string> out;
    for (const std::string& span : spans(c.from, c.to)) out.push_back(span.substr(0, 20));
    return out;
  };
  EXPECT_EQ(starts(), c.starts);
  for (const int days : {c.days, -c.days}) {
    Json series = stored("s@x");
    series["start"] = days_later(series["start"], days);
    series["end"] = days_later(series["end"], days);
    const auto answer = call("cal_save", {{"event", series}, {"notify", false}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(starts(), days == c.days ? c.moved_starts : c.starts) << days;
    EXPECT_EQ(exceptions_naming_nothing(c.from, c.to), std::vector<std::string>{}) << days;
    EXPECT_EQ(read_by_other_program(c.from, c.to), spans(c.from, c.to)) << days;
  }
  EXPECT_EQ(without_stamps(read_file(calendar_file_path()).value_or("")), before);
}

INSTANTIATE_TEST_SUITE_P(
    Series, BackAndForthTable,
    ::testing::Values(
        // Each month's fifth Friday from 30 January 2026, a day back and forward again: January
        // keeps its meeting and nothing is added after 29 January 2027.
        BackAndForthCase{"FifthFriday",
                         "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260130T090000\r\n"
                         "DTEND;TZID=Europe/Paris:20260130T100000\r\nSUMMARY:Clôture\r\n"
                         "RRULE:FREQ=MONTHLY;BYDAY=5FR;COUNT=5\r\nEND:VEVENT\r\n",
                         -1,
                         "2026-01-01T00:00:00Z",
                         "2028-02-01T00:00:00Z",
                         {"2026-01-30T08:00:00Z", "2026-05-29T07:00:00Z", "2026-07-31T07:00:00Z",
                          "2026-10-30T08:00:00Z", "2027-01-29T08:00:00Z"},
                         {"2026-01-29T08:00:00Z", "2026-05-29T07:00:00Z", "2026-07-31T07:00:00Z",
                          "2026-10-30T08:00:00Z", "2027-01-29T08:00:00Z"}},
        // Mondays, Wednesdays and Fridays from Wednesday 7 January, to Monday 5 and back.
        BackAndForthCase{"SeveralWeekdays",
                         "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260107T090000\r\n"
                         "DTEND;TZID=Europe/Paris:20260107T100000\r\nSUMMARY:Point\r\n"
                         "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=4\r\nEND:VEVENT\r\n",
                         -2,
                         "2026-01-01T00:00:00Z",
                         "2026-03-01T00:00:00Z",
                         {"2026-01-07T08:00:00Z", "2026-01-09T08:00:00Z", "2026-01-12T08:00:00Z",
                          "2026-01-14T08:00:00Z"},
                         {"2026-01-05T08:00:00Z", "2026-01-09T08:00:00Z", "2026-01-12T08:00:00Z",
                          "2026-01-14T08:00:00Z"}},
        // Every 29 February from 2028, a day back and forward again.
        BackAndForthCase{"TwentyNinthOfFebruary",
                         "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20280229T090000\r\n"
                         "DTEND;TZID=Europe/Paris:20280229T100000\r\nSUMMARY:Bilan\r\n"
                         "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;COUNT=3\r\nEND:VEVENT\r\n",
                         -1,
                         "2028-01-01T00:00:00Z",
                         "2041-01-01T00:00:00Z",
                         {"2028-02-29T08:00:00Z", "2032-02-29T08:00:00Z", "2036-02-29T08:00:00Z"},
                         {"2028-02-28T08:00:00Z", "2032-02-29T08:00:00Z", "2036-02-29T08:00:00Z"}},
        // On the 31st until July, a day back and forward again: the end stays, and so does
        // the first date.
        BackAndForthCase{"ThirtyFirstUntilAnEnd",
                         "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260131T090000\r\n"
                         "DTEND;TZID=Europe/Paris:20260131T100000\r\nSUMMARY:Bilan\r\n"
                         "RRULE:FREQ=MONTHLY;BYMONTHDAY=31;UNTIL=20260731T070000Z\r\n"
                         "END:VEVENT\r\n",
                         -1,
                         "2026-01-01T00:00:00Z",
                         "2027-01-01T00:00:00Z",
                         {"2026-01-31T08:00:00Z", "2026-03-31T07:00:00Z", "2026-05-31T07:00:00Z",
                          "2026-07-31T07:00:00Z"},
                         {"2026-01-30T08:00:00Z", "2026-03-31T07:00:00Z", "2026-05-31T07:00:00Z",
                          "2026-07-31T07:00:00Z"}},
        // Mondays, Wednesdays and Fridays from Wednesday 7 January and a date of its own on
        // Thursday 8, a day back and forward again: the date moves with the start onto
        // Wednesday, a date of the rule the start passed, and still shows there; the series
        // ends where it ended.
        BackAndForthCase{"ADateOfItsOwnMovedOntoADateOfTheRule",
                         "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260107T090000\r\n"
                         "DTEND;TZID=Europe/Paris:20260107T100000\r\nSUMMARY:Point\r\n"
                         "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=4\r\n"
                         "RDATE;TZID=Europe/Paris:20260108T090000\r\nEND:VEVENT\r\n",
                         -1,
                         "2026-01-01T00:00:00Z",
                         "2026-03-01T00:00:00Z",
                         {"2026-01-07T08:00:00Z", "2026-01-08T08:00:00Z", "2026-01-09T08:00:00Z",
                          "2026-01-12T08:00:00Z", "2026-01-14T08:00:00Z"},
                         {"2026-01-06T08:00:00Z", "2026-01-07T08:00:00Z", "2026-01-09T08:00:00Z",
                          "2026-01-12T08:00:00Z", "2026-01-14T08:00:00Z"}},
        // The same days from Wednesday 7 January, Friday 16 deleted, then Monday 12, as
        // programs append the dates deleted: to Monday 5 and back, the lines keep their order.
        BackAndForthCase{"DeletedDatesInTheOrderOfTheirDeletion",
                         "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260107T090000\r\n"
                         "DTEND;TZID=Europe/Paris:20260107T100000\r\nSUMMARY:Point\r\n"
                         "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=7\r\n"
                         "EXDATE;TZID=Europe/Paris:20260116T090000\r\n"
                         "EXDATE;TZID=Europe/Paris:20260112T090000\r\nEND:VEVENT\r\n",
                         -2,
                         "2026-01-01T00:00:00Z",
                         "2026-03-01T00:00:00Z",
                         {"2026-01-07T08:00:00Z", "2026-01-09T08:00:00Z", "2026-01-14T08:00:00Z",
                          "2026-01-19T08:00:00Z", "2026-01-21T08:00:00Z"},
                         {"2026-01-05T08:00:00Z", "2026-01-09T08:00:00Z", "2026-01-14T08:00:00Z",
                          "2026-01-19T08:00:00Z", "2026-01-21T08:00:00Z"}}),
    [](const ::testing::TestParamInfo<BackAndForthCase>& info) { return info.param.name; });

// Random series moved at random, against a model of what a move leaves written here: a rule
// whose one day names the start's (where every month has the day both before and after) moves
// every occurrence to the same place under its new day; any other keeps its days, the start
// moving alone, the series then being the new start and every other occurrence after it, each
// deleted, moved and cancelled one as it was, the rule's dates it leaves out deleted.
namespace model {

using date::days;
using date::local_days;
using std::chrono::seconds;

enum class Shape { Weekdays, Place, MonthDay, LeapDay };

struct Rule {
  Shape shape = Shape::Weekdays;
  std::vector<int> weekdays;  // Weekdays: 0 for Monday to 6, ascending; Place: the one weekday
  int place = 0;              // Place: 1 to 5 or -1 to -4; MonthDay: 29 to 31 or -1 to -28
  bool operator==(const Rule&) const = default;
};

enum class Kept { Shown, Deleted, Moved, Cancelled };

struct Meeting {
  local_days day;
  Kept kept = Kept::Shown;
  Instant moved_to{};  // where a moved one shows
  bool operator==(const Meeting&) const = default;
};

struct Series {
  const date::time_zone* zone = nullptr;
  Rule rule;
  seconds time{0};                // of the day, on the zone's clock
  std::vector<Meeting> meetings;  // the start, then every date of the rule to the end
  bool by_count = true;           // else ended by UNTIL
  bool operator==(const Series&) const = default;
};

int weekday(local_days day) { return static_cast<int>(date::weekday{day}.iso_encoding()) - 1; }

int month_length(local_days day) {
  const date::year_month_day ymd{day};
  return static_cast<int>(static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day()));
}

int day_number(local_days day) {
  return static_cast<int>(static_cast<unsigned>(date::year_month_day{day}.day()));
}

// The day's place among its month's days of its weekday (from its end when `last`), and its
// number in the month (from its end when `last`).
int place_of(local_days day, bool last) {
  return last ? -((month_length(day) - day_number(day)) / 7 + 1) : (day_number(day) - 1) / 7 + 1;
}
int number_of(local_days day, bool last) {
  return last ? day_number(day) - month_length(day) - 1 : day_number(day);
}

bool on_rule(const Rule& rule, local_days day) {
  switch (rule.shape) {
    case Shape::Weekdays:
      return std::find(rule.weekdays.begin(), rule.weekdays.end(), weekday(day)) !=
             rule.weekdays.end();
    case Shape::Place:
      return weekday(day) == rule.weekdays[0] && place_of(day, rule.place < 0) == rule.place;
    case Shape::MonthDay:
      return number_of(day, rule.place < 0) == rule.place;
    case Shape::LeapDay:
      return date::year_month_day{day}.month() == date::February && day_number(day) == 29;
  }
  return false;
}

std::string rule_text(const Series& series) {
  static constexpr const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  const Rule& rule = series.rule;
  std::string out;
  switch (rule.shape) {
    case Shape::Weekdays:
      out = "FREQ=WEEKLY;BYDAY=";
      for (const int day : rule.weekdays) out += std::string(kDays[day]) + ",";
      out.pop_back();
      break;
    case Shape::Place:
      out = "FREQ=MONTHLY;BYDAY=" + std::to_string(rule.place) + kDays[rule.weekdays[0]];
      break;
    case Shape::MonthDay:
      out = "FREQ=MONTHLY;BYMONTHDAY=" + std::to_string(rule.place);
      break;
    case Shape::LeapDay:
      out = "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29";
      break;
  }
  return out;
}

Instant at(const Series& series, local_days day) {
  return Instant{series.zone->to_sys(date::local_seconds{day} + series.time)};
}

// Whether the rule's one day names the start's and both days are in every month it visits.
bool follows(const Rule& rule, local_days from, local_days to) {
  switch (rule.shape) {
    case Shape::Weekdays:
      return rule.weekdays.size() == 1 && rule.weekdays[0] == weekday(from);
    case Shape::Place:
      return on_rule(rule, from) && std::abs(rule.place) <= 4 &&
             std::abs(place_of(to, rule.place < 0)) <= 4;
    case Shape::MonthDay:
      return on_rule(rule, from) && std::abs(rule.place) <= 28 &&
             std::abs(number_of(to, rule.place < 0)) <= 28;
    case Shape::LeapDay:
      return false;
  }
  return false;
}

// The series with its start put at `start` on its zone's clock.
void move(Series& series, date::local_seconds start) {
  const local_days from = series.meetings.front().day;
  const local_days to = date::floor<days>(start);
  series.time = start - date::local_seconds{to};
  Rule& rule = series.rule;
  if (follows(rule, from, to)) {
    if (rule.shape == Shape::Place) rule.place = place_of(to, rule.place < 0);
    if (rule.shape == Shape::MonthDay) rule.place = number_of(to, rule.place < 0);
    if (rule.shape != Shape::MonthDay) rule.weekdays = {weekday(to)};
    local_days day = to;
    for (Meeting& meeting : series.meetings) {
      while (!on_rule(rule, day)) day += days(1);
      meeting.day = day;
      day += days(1);
    }
    return;
  }
  // A count ends the series where it ended; a date goes with the last occurrence it let in,
  // the start's when it is the only one.
  const local_days end =
      series.by_count || series.meetings.size() > 1 ? series.meetings.back().day : to;
  std::vector<Meeting> kept{{to}};
  auto old = series.meetings.begin() + 1;
  for (local_days day = to + days(1); day <= end; day += days(1)) {
    if (!on_rule(rule, day)) continue;
    while (old != series.meetings.end() && old->day < day) ++old;
    kept.push_back(old != series.meetings.end() && old->day == day ? *old
                                                                   : Meeting{day, Kept::Deleted});
  }
  series.meetings = std::move(kept);
}

Series draw(std::mt19937& random) {
  const auto pick = [&random](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  Series series;
  const bool new_york = pick(0, 2) == 0;
  series.zone = date::locate_zone(new_york ? "America/New_York" : "Europe/Paris");
  // Afternoons in Paris either way, so that no time falls in a change of hour.
  series.time = std::chrono::hours(new_york ? pick(8, 11) : pick(9, 17));
  static constexpr int kPlaces[] = {1, 2, 3, 4, 5, -1};
  static constexpr int kMonthDays[] = {29, 30, 31, -1};
  switch (pick(0, 6)) {
    case 0:
    case 1:
      series.rule.shape = Shape::Weekdays;
      for (int day = 0; day < 7; ++day) {
        if (pick(0, 6) < 2) series.rule.weekdays.push_back(day);
      }
      if (series.rule.weekdays.empty()) series.rule.weekdays.push_back(pick(0, 6));
      break;
    case 2:
    case 3:
      series.rule.shape = Shape::Place;
      series.rule.weekdays = {pick(0, 6)};
      series.rule.place = kPlaces[pick(0, 5)];
      break;
    case 4:
    case 5:
      series.rule.shape = Shape::MonthDay;
      series.rule.place = kMonthDays[pick(0, 3)];
      break;
    default:
      series.rule.shape = Shape::LeapDay;
  }
  const int count = series.rule.shape == Shape::LeapDay ? pick(2, 3) : pick(3, 8);
  local_days day = local_days{date::year{2026} / 1 / 1} + days(pick(0, 700));
  while (static_cast<int>(series.meetings.size()) < count) {
    if (on_rule(series.rule, day)) series.meetings.push_back({day});
    day += days(1);
  }
  series.by_count = pick(0, 1) == 0;
  for (std::size_t i = 1; i < series.meetings.size(); ++i) {
    Meeting& meeting = series.meetings[i];
    const int kept = pick(0, 99);
    if (kept < 15) meeting.kept = Kept::Deleted;
    if (kept >= 15 && kept < 25) {
      meeting.kept = Kept::Moved;
      meeting.moved_to = at(series, meeting.day) + std::chrono::hours(3);
    }
    if (kept >= 25 && kept < 35) meeting.kept = Kept::Cancelled;
  }
  return series;
}

// The series as another program writes it.
std::string file(const Series& series) {
  const std::string tzid = ";TZID=" + std::string(series.zone->name()) + ":";
  const auto local = [&](local_days day, seconds after) {
    return date::format("%Y%m%dT%H%M%S", date::local_seconds{day} + series.time + after);
  };
  const local_days first = series.meetings.front().day;
  std::string out =
      "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART" + tzid + local(first, seconds(0)) + "\r\nDTEND" + tzid +
      local(first, std::chrono::hours(1)) + "\r\nSUMMARY:Série\r\nRRULE:" + rule_text(series) +
      (series.by_count ? ";COUNT=" + std::to_string(series.meetings.size())
                       : ";UNTIL=" + format_ics_utc(at(series, series.meetings.back().day))) +
      "\r\n";
  for (const Meeting& meeting : series.meetings) {
    if (meeting.kept == Kept::Deleted)
      out += "EXDATE" + tzid + local(meeting.day, seconds(0)) + "\r\n";
  }
  out += "END:VEVENT\r\n";
  for (const Meeting& meeting : series.meetings) {
    if (meeting.kept != Kept::Moved && meeting.kept != Kept::Cancelled) continue;
    const Instant start = meeting.kept == Kept::Moved ? meeting.moved_to : at(series, meeting.day);
    out += "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID" + tzid + local(meeting.day, seconds(0)) +
           "\r\nDTSTART:" + format_ics_utc(start) +
           "\r\nDTEND:" + format_ics_utc(start + std::chrono::hours(1)) + "\r\nSUMMARY:Série" +
           (meeting.kept == Kept::Moved ? " déplacée\r\n" : "\r\nSTATUS:CANCELLED\r\n") +
           "END:VEVENT\r\n";
  }
  return out;
}

// "START/END" of each occurrence shown, sorted.
std::vector<std::string> shown(const Series& series) {
  std::vector<std::string> out;
  for (const Meeting& meeting : series.meetings) {
    if (meeting.kept != Kept::Shown && meeting.kept != Kept::Moved) continue;
    const Instant start = meeting.kept == Kept::Moved ? meeting.moved_to : at(series, meeting.day);
    out.push_back(format_instant(start) + "/" + format_instant(start + std::chrono::hours(1)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The occurrences that EXDATE names, and those that a RECURRENCE-ID names.
std::pair<std::vector<std::string>, std::vector<std::string>> exceptions(const Series& series) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const Meeting& meeting : series.meetings) {
    if (meeting.kept == Kept::Deleted) out.first.push_back(format_instant(at(series, meeting.day)));
    if (meeting.kept == Kept::Moved || meeting.kept == Kept::Cancelled)
      out.second.push_back(format_instant(at(series, meeting.day)));
  }
  return out;
}

}  // namespace model

// The stored exceptions of "s@x": its EXDATE values, and its overrides' RECURRENCE-ID.
std::pair<std::vector<std::string>, std::vector<std::string>> stored_exceptions() {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const Event& event : load_calendar()) {
    if (event.uid != "s@x") continue;
    if (event.recurrenceId) out.second.push_back(format_instant(*event.recurrenceId));
    for (const Instant at : event.recurrenceId ? std::vector<Instant>{} : event.exdates)
      out.first.push_back(format_instant(at));
  }
  std::sort(out.first.begin(), out.first.end());
  std::sort(out.second.begin(), out.second.end());
  return out;
}

// The lines of the file that a move rewrites: starts, rule, deleted dates and overrides' ids.
std::vector<std::string> moved_lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find("\r\n", at), text.size());
    const std::string line = text.substr(at, end - at);
    for (const char* name : {"DTSTART", "RRULE", "EXDATE", "RECURRENCE-ID"}) {
      if (line.starts_with(name)) out.push_back(line);
    }
    at = end + 2;
  }
  return out;
}

// Series drawn at random (weekly on some days, monthly on a weekday's place or a late day,
// yearly on 29 February; in Paris or New York, whose changes of hour differ; ended by a count
// or a date; with deleted, moved and cancelled occurrences), each moved one to four times as the
// editor moves it, by 1 to 20 days either way, a move sometimes undone at once. After each move
// the occurrences shown, the deleted dates and the overrides' ids are the model's, python's
// icalendar and dateutil read the same occurrences, and a move undone that gives the model its
// series back gives back the file's lines. OVMAIL_MOVE_SEED draws other series.
TEST_F(SeriesMoveTest, RandomMovesLeaveWhatTheModelLeaves) {
  const char* seed_text = std::getenv("OVMAIL_MOVE_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 7;
  std::mt19937 random(seed);
  const auto pick = [&random](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  constexpr int kSeries = 100;
  const std::string from = "2025-01-01T00:00:00Z";
  const std::string to = "2045-01-01T00:00:00Z";
  struct Read {
    std::string where;
    std::vector<std::string> shown;
  };
  std::vector<Read> reads;
  const auto read_dir = home / "read";
  create_private_dirs(read_dir);
  int undone = 0;
  create_private_dirs(calendar_file_path().parent_path());
  for (int drawn = 0; drawn < kSeries && !HasFailure(); ++drawn) {
    model::Series series = model::draw(random);
    const std::string first = model::file(series);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", series " + std::to_string(drawn) + ":\n" +
                 first);
    write_file_atomic(calendar_file_path(), calendar(first));
    ASSERT_TRUE(call("cal_save", {{"event", stored("s@x")}, {"notify", false}}).ok);
    const auto check = [&](const std::string& where) {
      const std::string saved = read_file(calendar_file_path()).value_or("");
      EXPECT_EQ(spans(from, to), model::shown(series)) << where << "\n" << saved;
      EXPECT_EQ(stored_exceptions(), model::exceptions(series)) << where << "\n" << saved;
      EXPECT_EQ(exceptions_naming_nothing(from, to), std::vector<std::string>{}) << where;
      const auto path = read_dir / (std::to_string(reads.size()) + ".ics");
      write_file_atomic(path, saved);
      reads.push_back({"seed " + std::to_string(seed) + ", series " + std::to_string(drawn) + ", " +
                           where + ":\n" + saved,
                       model::shown(series)});
    };
    check("as saved");
    const int moves = pick(1, 4);
    for (int step = 0; step < moves && !HasFailure(); ++step) {
      const int days = pick(1, 20) * (pick(0, 1) ? 1 : -1);
      const auto move = [&](int by) {
        Json event = stored("s@x");
        event["start"] = days_later(event["start"], by);
        event["end"] = days_later(event["end"], by);
        const auto answer = call("cal_save", {{"event", event}, {"notify", false}});
        ASSERT_TRUE(answer.ok) << answer.value;
        model::move(series, series.zone->to_local(date::floor<std::chrono::seconds>(
                                *parse_instant(event["start"].get<std::string>()))));
        check("moved by " + std::to_string(by) + " days (move " + std::to_string(step) + ")");
      };
      const model::Series before = series;
      const auto lines = moved_lines(read_file(calendar_file_path()).value_or(""));
      move(days);
      if (pick(0, 1) == 0) continue;
      move(-days);
      if (series == before) {
        ++undone;
        EXPECT_EQ(moved_lines(read_file(calendar_file_path()).value_or("")), lines)
            << "undone move by " << days << " days";
      }
    }
  }
  // Python's reading of every state, in one run.
  std::vector<std::string> args = {"/usr/bin/python3", OVMAIL_ICS_RECURRENCE_SETS,
                                   format_ics_utc(*parse_instant(from)),
                                   format_ics_utc(*parse_instant(to)), "Europe/Paris"};
  for (std::size_t i = 0; i < reads.size(); ++i)
    args.push_back((read_dir / (std::to_string(i) + ".ics")).string());
  std::string out;
  ASSERT_EQ(testsupport::run_program(args, &out), 0) << out;
  const auto read = parse_json(out);
  ASSERT_TRUE(read && read->size() == reads.size()) << out;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ((*read)[i].get<std::vector<std::string>>(), reads[i].shown) << reads[i].where;
    if (HasFailure()) break;
  }
  // The draw undoes enough moves whole for the lines to be compared.
  EXPECT_GE(undone, kSeries / 5) << "seed " << seed;
}

struct RuleCase {
  const char* name;
  const char* rule;
  date::local_days from;  // the start's day before and after the move
  date::local_days to;
  bool follows;
  const char* moved;  // the rule then

  friend void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }
};

class FollowedRuleTable : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FollowedRuleTable, OneDayNamingTheStartFollowsIt) {
  const RuleCase& c = GetParam();
  const FollowedRule followed = rule_following_start(c.rule, c.from, c.to);
  EXPECT_EQ(followed.follows, c.follows);
  EXPECT_EQ(followed.text, c.moved);
}

using date::days;
constexpr date::local_days kTuesday{date::year{2026} / 12 / 1};
constexpr date::local_days kSecondTuesday{date::year{2026} / 12 / 8};
constexpr date::local_days kLastFriday{date::year{2027} / 1 / 29};
constexpr date::local_days kChristmas{date::year{2026} / 12 / 25};
constexpr date::local_days kLeapDay{date::year{2028} / 2 / 29};

INSTANTIATE_TEST_SUITE_P(
    Rules, FollowedRuleTable,
    ::testing::Values(
        RuleCase{"NoDayPart", "FREQ=WEEKLY;COUNT=3", kTuesday, kTuesday + days(1), true,
                 "FREQ=WEEKLY;COUNT=3"},
        RuleCase{"TheStartsWeekday", "FREQ=WEEKLY;BYDAY=TU;COUNT=8", kTuesday, kTuesday + days(1),
                 true, "FREQ=WEEKLY;BYDAY=WE;COUNT=8"},
        RuleCase{"WrittenInSmallLetters", "freq=weekly;byday=tu", kTuesday, kTuesday + days(6),
                 true, "freq=weekly;byday=MO"},
        RuleCase{"AnotherWeekday", "FREQ=WEEKLY;BYDAY=TH", kTuesday, kTuesday + days(1), false,
                 "FREQ=WEEKLY;BYDAY=TH"},
        RuleCase{"SeveralWeekdays", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", kTuesday,
                 kTuesday + days(1), false, "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"},
        RuleCase{"DailyOnAWeekday", "FREQ=DAILY;BYDAY=TU", kTuesday, kTuesday + days(1), false,
                 "FREQ=DAILY;BYDAY=TU"},
        RuleCase{"ItsPlaceInTheMonth", "FREQ=MONTHLY;BYDAY=2TU", kSecondTuesday,
                 kSecondTuesday + days(6), true, "FREQ=MONTHLY;BYDAY=2MO"},
        RuleCase{"AnotherPlaceInTheMonth", "FREQ=MONTHLY;BYDAY=3TU", kSecondTuesday,
                 kSecondTuesday + days(1), false, "FREQ=MONTHLY;BYDAY=3TU"},
        RuleCase{"ItsPlaceFromTheEnd", "FREQ=MONTHLY;BYDAY=-1FR", kLastFriday,
                 kLastFriday - days(8), true, "FREQ=MONTHLY;BYDAY=-2TH"},
        RuleCase{"APlacePickedBySetPosition", "FREQ=MONTHLY;BYDAY=TU;BYSETPOS=2", kSecondTuesday,
                 kSecondTuesday + days(1), false, "FREQ=MONTHLY;BYDAY=TU;BYSETPOS=2"},
        RuleCase{"TheStartsWeekdayPickedBySetPosition", "FREQ=WEEKLY;BYDAY=TU;BYSETPOS=1", kTuesday,
                 kTuesday + days(1), false, "FREQ=WEEKLY;BYDAY=TU;BYSETPOS=1"},
        // A place or a day that some months lack: following it would change the months
        // visited.
        RuleCase{"FromAFifthWeekday", "FREQ=MONTHLY;BYDAY=5FR;COUNT=3", kLastFriday,
                 kLastFriday - days(1), false, "FREQ=MONTHLY;BYDAY=5FR;COUNT=3"},
        RuleCase{"ToAFifthWeekday", "FREQ=MONTHLY;BYDAY=4TH", kLastFriday - days(1), kLastFriday,
                 false, "FREQ=MONTHLY;BYDAY=4TH"},
        RuleCase{"FromADayNotInEveryMonth", "FREQ=MONTHLY;BYMONTHDAY=31", kLastFriday + days(2),
                 kLastFriday + days(1), false, "FREQ=MONTHLY;BYMONTHDAY=31"},
        RuleCase{"ToADayNotInEveryMonth", "FREQ=MONTHLY;BYMONTHDAY=28", kLastFriday - days(1),
                 kLastFriday, false, "FREQ=MONTHLY;BYMONTHDAY=28"},
        RuleCase{"ToTheTwentyNinthOfFebruary", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=28",
                 kLeapDay - days(1), kLeapDay, false, "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=28"},
        RuleCase{"ItsDayOfTheMonth", "FREQ=MONTHLY;BYMONTHDAY=8;COUNT=5", kSecondTuesday,
                 kSecondTuesday + days(7), true, "FREQ=MONTHLY;BYMONTHDAY=15;COUNT=5"},
        RuleCase{"TheLastDayOfTheMonth", "FREQ=MONTHLY;BYMONTHDAY=-1", kLastFriday + days(2),
                 kLastFriday + days(30), true, "FREQ=MONTHLY;BYMONTHDAY=-1"},
        RuleCase{"ItsDayOfTheYear", "FREQ=YEARLY;BYMONTH=12;BYMONTHDAY=25", kChristmas,
                 kChristmas + days(12), true, "FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=6"},
        RuleCase{"SeveralMonths", "FREQ=YEARLY;BYMONTH=6,12;BYMONTHDAY=25", kChristmas,
                 kChristmas + days(1), false, "FREQ=YEARLY;BYMONTH=6,12;BYMONTHDAY=25"}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// An occurrence carries its event's texts cut: saved back as it came, it would shorten the
// stored event, so the save is refused and the event stays whole.
TEST_F(SeriesMoveTest, AnEventWhoseTextsWereCutIsRefused) {
  const std::string description = "Ordre du jour : " + std::string(3 * kOccurrenceTextBytes, 'x');
  Json event = {{"uid", "long@x"},
                {"summary", "Comité"},
                {"location", ""},
                {"description", description},
                {"start", "2027-03-02T09:00:00Z"},
                {"end", "2027-03-02T10:00:00Z"},
                {"allDay", false},
                {"organizerEmail", ""},
                {"organizerName", ""},
                {"attendees", Json::array()},
                {"status", "CONFIRMED"},
                {"sequence", 0},
                {"reminderMinutes", 15},
                {"accountId", nullptr},
                {"rrule", nullptr},
                {"exdates", Json::array()}};
  ASSERT_TRUE(call("cal_save", {{"event", event}, {"notify", false}}).ok);
  const auto answer = call("cal_between", {{"from", 1803970000000}, {"to", 1804000000000}});
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_EQ(answer.value.size(), 1u);
  Json carried = answer.value[0]["event"];
  ASSERT_EQ(carried["cut"], true);
  carried["location"] = "Salle 2";
  const auto refused = call("cal_save", {{"event", carried}, {"notify", false}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, std::string(kCutEventRefused));
  const Json whole = stored("long@x");
  EXPECT_TRUE(whole["description"] == description) << "the stored description was shortened";
  EXPECT_EQ(whole["location"], "");
}

}  // namespace
}  // namespace ovmail::calendar
