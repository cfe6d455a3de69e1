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
  // A save rewrites in an override its RECURRENCE-ID alone, and deletes none (an occurrence
  // moved alone adds its own).
  const std::string saved = read_file(calendar_file_path()).value_or("");
  const std::vector<std::string> kept = overrides_but_their_ids(saved);
  for (const std::string& override_text : overrides_but_their_ids(calendar(c.file)))
    EXPECT_NE(std::find(kept.begin(), kept.end(), override_text), kept.end()) << saved;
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

// A series whose rule keeps its days (several days, a fifth weekday, the 29th to 31st, a week
// of the year, a weekday's place or a day that a day's step does not carry to every month),
// its first occurrence given another day in the editor: that occurrence moves alone, saved as
// an override naming it; every other occurrence, deleted date, moved and cancelled one, its
// start and its rule stay as they were.
struct FirstAloneCase {
  const char* name;
  std::string file;   // the series "s@x" as another program wrote it, with its overrides
  const char* start;  // where the page puts its first occurrence
  const char* end;
  const char* from;  // the period looked at
  const char* to;
  // Occurrences the page deletes (exceptions a save adds) before the change.
  std::vector<std::string> deleted = {};

  friend void PrintTo(const FirstAloneCase& c, std::ostream* out) { *out << c.name; }
};

class FirstAloneTable : public SeriesMoveTest,
                        public ::testing::WithParamInterface<FirstAloneCase> {};

TEST_P(FirstAloneTable, TheFirstMovesAloneAndTheRestStays) {
  const FirstAloneCase& c = GetParam();
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), calendar(c.file));
  if (!c.deleted.empty()) {
    Json before = stored("s@x");
    for (const std::string& deleted : c.deleted) before["exdates"].push_back(deleted);
    ASSERT_TRUE(call("cal_save", {{"event", before}, {"notify", false}}).ok);
  }
  const Json series = stored("s@x");
  const std::vector<std::string> before = shown(c.from, c.to);
  const std::string written = read_file(calendar_file_path()).value_or("");
  // What the user sees: the first occurrence shown goes where it was put, the others stay.
  const std::string first = series["start"].get<std::string>();
  std::vector<std::string> expected;
  bool moved = false;
  for (const std::string& occurrence : before) {
    if (!moved && occurrence.starts_with(first + " ")) {
      moved = true;
      expected.push_back(std::string(c.start) + " " + c.end + " " +
                         series["summary"].get<std::string>());
    } else {
      expected.push_back(occurrence);
    }
  }
  ASSERT_TRUE(moved) << "the first occurrence is not shown";
  std::sort(expected.begin(), expected.end());
  Json changed = series;
  changed["start"] = c.start;
  changed["end"] = c.end;
  const auto answer = call("cal_save", {{"event", changed}, {"notify", false}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(shown(c.from, c.to), expected);
  const Json after = stored("s@x");
  for (const char* field : {"start", "end", "rrule", "exdates"})
    EXPECT_EQ(after[field], series[field]) << field;
  EXPECT_EQ(exceptions_naming_nothing(c.from, c.to), std::vector<std::string>{});
  EXPECT_EQ(read_by_other_program(c.from, c.to), spans(c.from, c.to));
  // Every line the series and its overrides had is still written, the override beside them.
  const std::string saved = read_file(calendar_file_path()).value_or("");
  for (std::size_t at = 0; at < written.size();) {
    const std::size_t line_end = std::min(written.find("\r\n", at), written.size());
    const std::string line = written.substr(at, line_end - at);
    if (!line.starts_with("DTSTAMP")) {
      EXPECT_NE(saved.find(line + "\r\n"), std::string::npos) << line << "\n" << saved;
    }
    at = line_end + 2;
  }
  EXPECT_NE(saved.find("\r\nRECURRENCE-ID:" + format_ics_utc(*parse_instant(first)) + "\r\n"),
            std::string::npos)
      << saved;
}

INSTANTIATE_TEST_SUITE_P(
    Series, FirstAloneTable,
    ::testing::Values(
        // Working days from Monday 7 December, a deleted Wednesday, a moved Thursday and a date
        // of its own deleted, the first to Tuesday at 10:00.
        FirstAloneCase{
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
            "2026-12-01T00:00:00Z",
            "2027-01-01T00:00:00Z",
            {"2026-12-12T09:00:00Z"}},
        // The second Tuesday until April, the first to Monday 14: a second Monday is not each
        // second Tuesday a day earlier.
        FirstAloneCase{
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
            "2026-12-01T00:00:00Z",
            "2027-05-01T00:00:00Z",
            {"2027-01-20T08:00:00Z"}},
        // The last Friday, the first to Saturday 30: a last Saturday is not each last Friday a
        // day later.
        FirstAloneCase{
            "MonthlyOnItsPlaceFromTheEndOfTheMonth",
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
            "2027-01-20T00:00:00Z",
            "2027-05-10T00:00:00Z",
            {"2027-03-09T23:00:00Z"}},
        // Mondays, Wednesdays and Fridays from Monday 4 January, the 13th moved and the 15th
        // cancelled, the first to Tuesday 5.
        FirstAloneCase{"SeveralWeekdaysMovedForwardOffTheirDays",
                       "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270104T090000\r\n"
                       "DTEND;TZID=Europe/Paris:20270104T100000\r\nSUMMARY:Point\r\n"
                       "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=9\r\nEND:VEVENT\r\n" +
                           moved_and_cancelled("20270113", "20270115", "Point"),
                       "2027-01-05T08:00:00Z",
                       "2027-01-05T09:00:00Z",
                       "2027-01-01T00:00:00Z",
                       "2027-02-01T00:00:00Z",
                       {}},
        // Working days from Monday 4 January, the 6th moved and the 7th deleted, the first back
        // to Sunday 3 at 10:00.
        FirstAloneCase{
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
            "2027-01-01T00:00:00Z",
            "2027-02-01T00:00:00Z",
            {}},
        // Each month's fifth Friday, April's moved and July's cancelled, the first back to
        // Thursday 28 January.
        FirstAloneCase{"FifthFridayMovedBackADay",
                       kFifthFriday,
                       "2027-01-28T08:00:00Z",
                       "2027-01-28T09:00:00Z",
                       "2027-01-01T00:00:00Z",
                       "2027-12-01T00:00:00Z",
                       {}},
        // The same, the first to Saturday 30 January.
        FirstAloneCase{"FifthFridayMovedForwardADay",
                       kFifthFriday,
                       "2027-01-30T08:00:00Z",
                       "2027-01-30T09:00:00Z",
                       "2027-01-01T00:00:00Z",
                       "2027-12-01T00:00:00Z",
                       {}},
        // On the 31st, March's moved to 1 April and May's deleted, the first back to the 30th.
        FirstAloneCase{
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
            "2027-01-01T00:00:00Z",
            "2027-09-01T00:00:00Z",
            {}},
        // On the 30th, April's moved and May's cancelled, the first to the 31st.
        FirstAloneCase{"ThirtiethMovedForwardADay",
                       "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270130T090000\r\n"
                       "DTEND;TZID=Europe/Paris:20270130T100000\r\nSUMMARY:Bilan\r\n"
                       "RRULE:FREQ=MONTHLY;BYMONTHDAY=30;COUNT=4\r\nEND:VEVENT\r\n" +
                           moved_and_cancelled("20270430", "20270530", "Bilan"),
                       "2027-01-31T08:00:00Z",
                       "2027-01-31T09:00:00Z",
                       "2027-01-01T00:00:00Z",
                       "2027-09-01T00:00:00Z",
                       {}},
        // On the 15th, February's moved and March's cancelled, the first to the 31st: a 31st is
        // not each 15th sixteen days later.
        FirstAloneCase{"FifteenthMovedToTheThirtyFirst",
                       "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270115T090000\r\n"
                       "DTEND;TZID=Europe/Paris:20270115T100000\r\nSUMMARY:Bilan\r\n"
                       "RRULE:FREQ=MONTHLY;BYMONTHDAY=15;COUNT=4\r\nEND:VEVENT\r\n" +
                           moved_and_cancelled("20270215", "20270315", "Bilan"),
                       "2027-01-31T08:00:00Z",
                       "2027-01-31T09:00:00Z",
                       "2027-01-01T00:00:00Z",
                       "2027-09-01T00:00:00Z",
                       {}},
        // The Monday of each year's 20th week, 2028's moved and 2029's cancelled, the first to
        // Tuesday 18 May.
        FirstAloneCase{"WeekOfTheYearMovedADay",
                       "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270517T090000\r\n"
                       "DTEND;TZID=Europe/Paris:20270517T100000\r\nSUMMARY:Bilan\r\n"
                       "RRULE:FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=4\r\nEND:VEVENT\r\n" +
                           moved_and_cancelled("20280515", "20290514", "Bilan"),
                       "2027-05-18T07:00:00Z",
                       "2027-05-18T08:00:00Z",
                       "2027-01-01T00:00:00Z",
                       "2031-01-01T00:00:00Z",
                       {}},
        // Mondays, Wednesdays and Fridays from Friday 16 January, the 21st moved and the 26th
        // cancelled, the first back to Wednesday 7, past other days of the rule.
        FirstAloneCase{"SeveralWeekdaysMovedEarlierPastOtherDays",
                       "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260116T090000\r\n"
                       "DTEND;TZID=Europe/Paris:20260116T100000\r\nSUMMARY:Point\r\n"
                       "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6\r\nEND:VEVENT\r\n" +
                           moved_and_cancelled("20260121", "20260126", "Point"),
                       "2026-01-07T08:00:00Z",
                       "2026-01-07T09:00:00Z",
                       "2026-01-01T00:00:00Z",
                       "2026-03-01T00:00:00Z",
                       {}},
        // The same days from Wednesday 7 January, Monday 12 deleted and Friday 16 cancelled, the
        // first onto Monday 12: the deleted date stays deleted, the first shows there.
        FirstAloneCase{
            "StartMovedOntoADeletedDate",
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
            "2026-01-01T00:00:00Z",
            "2026-03-01T00:00:00Z",
            {}}),
    [](const ::testing::TestParamInfo<FirstAloneCase>& info) { return info.param.name; });

// Every day for 3000 days, each occurrence lasting four years, the first moved five years
// later: the occurrences begun before each step of the count outnumber what one expansion
// shows, yet the save ends, and the first shows where it was put.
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
  // The rule keeps its days: the first occurrence went alone.
  EXPECT_EQ(stored("s@x")["start"], "2027-01-04T08:00:00Z");
  const auto answered = call("cal_between", {{"from", millis("2032-01-08T08:00:00Z")},
                                             {"to", millis("2032-01-08T08:00:01Z")}});
  ASSERT_TRUE(answered.ok) << answered.value;
  ASSERT_FALSE(answered.value.empty());
  EXPECT_EQ(answered.value.back()["start"], "2032-01-08T08:00:00Z");
}

// Mondays, Wednesdays and Fridays from Wednesday 7 January, Friday 9 moved, Monday 12
// cancelled, and a date of its own on Monday 5, before the start, moved too; the first meeting
// moved a day past the week's Wednesday 14, to Thursday 15: it moves alone, the meetings it
// passed and their overrides stay, and the series keeps its rule.
TEST_F(SeriesMoveTest, AMoveLaterKeepsWhatItPassesWithItsOverrides) {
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
  series["start"] = "2026-01-15T08:00:00Z";
  series["end"] = "2026-01-15T09:00:00Z";
  const auto answer = call("cal_save", {{"event", series}, {"notify", false}});
  ASSERT_TRUE(answer.ok) << answer.value;
  const std::string from = "2026-01-01T00:00:00Z";
  const std::string to = "2026-03-01T00:00:00Z";
  EXPECT_EQ(shown(from, to),
            (std::vector<std::string>{"2026-01-05T15:00:00Z 2026-01-05T16:00:00Z Point ajouté",
                                      "2026-01-09T13:00:00Z 2026-01-09T14:00:00Z Point déplacé",
                                      "2026-01-14T08:00:00Z 2026-01-14T09:00:00Z Point",
                                      "2026-01-15T08:00:00Z 2026-01-15T09:00:00Z Point",
                                      "2026-01-16T08:00:00Z 2026-01-16T09:00:00Z Point",
                                      "2026-01-19T08:00:00Z 2026-01-19T09:00:00Z Point"}));
  EXPECT_EQ(stored("s@x")["rrule"], "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6");
  EXPECT_EQ(stored("s@x")["start"], "2026-01-07T08:00:00Z");
  EXPECT_EQ(exceptions_naming_nothing(from, to), std::vector<std::string>{});
  EXPECT_EQ(read_by_other_program(from, to), spans(from, to));
  const std::string saved = read_file(calendar_file_path()).value_or("");
  EXPECT_EQ(overrides_but_their_ids(saved).size(), 4u) << saved;
  EXPECT_NE(saved.find("\r\nRECURRENCE-ID:20260107T080000Z\r\n"), std::string::npos) << saved;
}

// One change made in the editor: the occurrence it is opened at (as shown) given a new start,
// its length kept; then the starts shown.
struct EditorChange {
  const char* opened;
  const char* start;
  std::vector<std::string> starts;
};

struct ExampleCase {
  const char* name;
  std::string file;  // the series "s@x" as another program wrote it, with its overrides
  const char* from;  // the period looked at
  const char* to;
  std::vector<EditorChange> changes;
  const char* rule;         // the rule stored at the end
  bool gives_back = false;  // the changes end where they began: the file's lines come back
  std::vector<std::string> lines = {};  // lines the file holds at the end

  friend void PrintTo(const ExampleCase& c, std::ostream* out) { *out << c.name; }
};

class ExampleTable : public SeriesMoveTest, public ::testing::WithParamInterface<ExampleCase> {
 protected:
  // The change as the page makes it: the editor opened on the occurrence's event (its override
  // whole, or the series naming the occurrence), its start and end moved.
  void change(const EditorChange& c) {
    const Instant opened = *parse_instant(c.opened);
    const auto around =
        call("cal_between", {{"from", millis(c.opened) - 1000}, {"to", millis(c.opened) + 1000}});
    ASSERT_TRUE(around.ok) << around.value;
    const auto found = std::find_if(around.value.begin(), around.value.end(), [&](const Json& o) {
      return parse_instant(o["start"].get<std::string>()) == opened;
    });
    ASSERT_NE(found, around.value.end()) << c.opened << " is no occurrence";
    const Json& occurrence = *found;
    Json args = {{"notify", false}};
    const Json& id = occurrence["event"]["recurrenceId"];
    if (id.is_string()) {
      args["event"] = call("cal_event", {{"uid", "s@x"}, {"recurrenceId", id}}).value;
    } else {
      args["event"] = stored("s@x");
      args["occurrence"] = occurrence["start"];
    }
    const auto length = *parse_instant(occurrence["end"].get<std::string>()) - opened;
    args["event"]["start"] = c.start;
    args["event"]["end"] = format_instant(*parse_instant(c.start) + length);
    const auto answer = call("cal_save", args);
    ASSERT_TRUE(answer.ok) << answer.value;
  }
};

TEST_P(ExampleTable, TheChangeMovesWhatTheUserChanged) {
  const ExampleCase& c = GetParam();
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), calendar(c.file));
  ASSERT_TRUE(call("cal_save", {{"event", stored("s@x")}, {"notify", false}}).ok);
  const std::string before = without_stamps(read_file(calendar_file_path()).value_or(""));
  for (const EditorChange& step : c.changes) {
    SCOPED_TRACE(std::string(step.opened) + " to " + step.start);
    change(step);
    std::vector<std::string> starts;
    for (const std::string& span : spans(c.from, c.to)) starts.push_back(span.substr(0, 20));
    EXPECT_EQ(starts, step.starts);
    EXPECT_EQ(exceptions_naming_nothing(c.from, c.to), std::vector<std::string>{});
    EXPECT_EQ(read_by_other_program(c.from, c.to), spans(c.from, c.to));
  }
  EXPECT_EQ(stored("s@x")["rrule"], c.rule);
  const std::string saved = without_stamps(read_file(calendar_file_path()).value_or(""));
  if (c.gives_back) {
    EXPECT_EQ(saved, before);
  }
  for (const std::string& line : c.lines)
    EXPECT_NE(saved.find(line + "\n"), std::string::npos) << line << "\n" << saved;
}

// Mondays, Wednesdays and Fridays at 09:00 in Paris from Monday 4 January 2027, ended as given,
// the first cancelled as invitations write it.
std::string first_cancelled(const std::string& rule) {
  return "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270104T090000\r\n"
         "DTEND;TZID=Europe/Paris:20270104T100000\r\nSUMMARY:Point\r\nRRULE:" +
         rule + "\r\nEXDATE;TZID=Europe/Paris:20270104T090000\r\nEND:VEVENT\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Series, ExampleTable,
    ::testing::Values(
        // Each month's fifth Friday from 30 January 2026, the first a day back and forward
        // again: January keeps its meeting and nothing is added after 29 January 2027.
        ExampleCase{"FifthFridayAndBack",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260130T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20260130T100000\r\nSUMMARY:Clôture\r\n"
                    "RRULE:FREQ=MONTHLY;BYDAY=5FR;COUNT=5\r\nEND:VEVENT\r\n",
                    "2026-01-01T00:00:00Z",
                    "2028-02-01T00:00:00Z",
                    {{"2026-01-30T08:00:00Z",
                      "2026-01-29T08:00:00Z",
                      {"2026-01-29T08:00:00Z", "2026-05-29T07:00:00Z", "2026-07-31T07:00:00Z",
                       "2026-10-30T08:00:00Z", "2027-01-29T08:00:00Z"}},
                     {"2026-01-29T08:00:00Z",
                      "2026-01-30T08:00:00Z",
                      {"2026-01-30T08:00:00Z", "2026-05-29T07:00:00Z", "2026-07-31T07:00:00Z",
                       "2026-10-30T08:00:00Z", "2027-01-29T08:00:00Z"}}},
                    "FREQ=MONTHLY;BYDAY=5FR;COUNT=5",
                    true},
        // Mondays, Wednesdays and Fridays from Wednesday 7 January, the first to Monday 5 and
        // back.
        ExampleCase{"SeveralWeekdaysAndBack",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260107T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20260107T100000\r\nSUMMARY:Point\r\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=4\r\nEND:VEVENT\r\n",
                    "2026-01-01T00:00:00Z",
                    "2026-03-01T00:00:00Z",
                    {{"2026-01-07T08:00:00Z",
                      "2026-01-05T08:00:00Z",
                      {"2026-01-05T08:00:00Z", "2026-01-09T08:00:00Z", "2026-01-12T08:00:00Z",
                       "2026-01-14T08:00:00Z"}},
                     {"2026-01-05T08:00:00Z",
                      "2026-01-07T08:00:00Z",
                      {"2026-01-07T08:00:00Z", "2026-01-09T08:00:00Z", "2026-01-12T08:00:00Z",
                       "2026-01-14T08:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=4",
                    true},
        // Every 29 February from 2028, the first a day back and forward again.
        ExampleCase{"TwentyNinthOfFebruaryAndBack",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20280229T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20280229T100000\r\nSUMMARY:Bilan\r\n"
                    "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;COUNT=3\r\nEND:VEVENT\r\n",
                    "2028-01-01T00:00:00Z",
                    "2041-01-01T00:00:00Z",
                    {{"2028-02-29T08:00:00Z",
                      "2028-02-28T08:00:00Z",
                      {"2028-02-28T08:00:00Z", "2032-02-29T08:00:00Z", "2036-02-29T08:00:00Z"}},
                     {"2028-02-28T08:00:00Z",
                      "2028-02-29T08:00:00Z",
                      {"2028-02-29T08:00:00Z", "2032-02-29T08:00:00Z", "2036-02-29T08:00:00Z"}}},
                    "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;COUNT=3",
                    true},
        // On the 31st until July, the first a day back and forward again: the end stays.
        ExampleCase{"ThirtyFirstUntilAnEndAndBack",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260131T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20260131T100000\r\nSUMMARY:Bilan\r\n"
                    "RRULE:FREQ=MONTHLY;BYMONTHDAY=31;UNTIL=20260731T070000Z\r\n"
                    "END:VEVENT\r\n",
                    "2026-01-01T00:00:00Z",
                    "2027-01-01T00:00:00Z",
                    {{"2026-01-31T08:00:00Z",
                      "2026-01-30T08:00:00Z",
                      {"2026-01-30T08:00:00Z", "2026-03-31T07:00:00Z", "2026-05-31T07:00:00Z",
                       "2026-07-31T07:00:00Z"}},
                     {"2026-01-30T08:00:00Z",
                      "2026-01-31T08:00:00Z",
                      {"2026-01-31T08:00:00Z", "2026-03-31T07:00:00Z", "2026-05-31T07:00:00Z",
                       "2026-07-31T07:00:00Z"}}},
                    "FREQ=MONTHLY;BYMONTHDAY=31;UNTIL=20260731T070000Z",
                    true},
        // Mondays, Wednesdays and Fridays from Wednesday 7 January and a date of its own on
        // Thursday 8, the first a day back and forward again: the date stays on its day.
        ExampleCase{"ADateOfItsOwnStaysWhenTheFirstMovesAndBack",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260107T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20260107T100000\r\nSUMMARY:Point\r\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=4\r\n"
                    "RDATE;TZID=Europe/Paris:20260108T090000\r\nEND:VEVENT\r\n",
                    "2026-01-01T00:00:00Z",
                    "2026-03-01T00:00:00Z",
                    {{"2026-01-07T08:00:00Z",
                      "2026-01-06T08:00:00Z",
                      {"2026-01-06T08:00:00Z", "2026-01-08T08:00:00Z", "2026-01-09T08:00:00Z",
                       "2026-01-12T08:00:00Z", "2026-01-14T08:00:00Z"}},
                     {"2026-01-06T08:00:00Z",
                      "2026-01-07T08:00:00Z",
                      {"2026-01-07T08:00:00Z", "2026-01-08T08:00:00Z", "2026-01-09T08:00:00Z",
                       "2026-01-12T08:00:00Z", "2026-01-14T08:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=4",
                    true},
        // The same days from Wednesday 7 January, Friday 16 deleted, then Monday 12, as
        // programs append the dates deleted: the first to Monday 5 and back, the lines keep
        // their order.
        ExampleCase{"DeletedDatesInTheOrderOfTheirDeletion",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260107T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20260107T100000\r\nSUMMARY:Point\r\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=7\r\n"
                    "EXDATE;TZID=Europe/Paris:20260116T090000\r\n"
                    "EXDATE;TZID=Europe/Paris:20260112T090000\r\nEND:VEVENT\r\n",
                    "2026-01-01T00:00:00Z",
                    "2026-03-01T00:00:00Z",
                    {{"2026-01-07T08:00:00Z",
                      "2026-01-05T08:00:00Z",
                      {"2026-01-05T08:00:00Z", "2026-01-09T08:00:00Z", "2026-01-14T08:00:00Z",
                       "2026-01-19T08:00:00Z", "2026-01-21T08:00:00Z"}},
                     {"2026-01-05T08:00:00Z",
                      "2026-01-07T08:00:00Z",
                      {"2026-01-07T08:00:00Z", "2026-01-09T08:00:00Z", "2026-01-14T08:00:00Z",
                       "2026-01-19T08:00:00Z", "2026-01-21T08:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=7",
                    true},
        // Mondays, Wednesdays and Fridays from Monday 5 January, Wednesday 7 moved to 15:00:
        // the first moved 3 days later and back keeps every meeting.
        ExampleCase{"MovedLaterAndBackKeepsEveryMeeting",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20260105T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20260105T100000\r\nSUMMARY:Point\r\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=8\r\nEND:VEVENT\r\n"
                    "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID;TZID=Europe/Paris:20260107T090000\r\n"
                    "DTSTART;TZID=Europe/Paris:20260107T150000\r\n"
                    "DTEND;TZID=Europe/Paris:20260107T160000\r\nSUMMARY:Point\r\nEND:VEVENT\r\n",
                    "2026-01-01T00:00:00Z",
                    "2026-03-01T00:00:00Z",
                    {{"2026-01-05T08:00:00Z",
                      "2026-01-08T08:00:00Z",
                      {"2026-01-07T14:00:00Z", "2026-01-08T08:00:00Z", "2026-01-09T08:00:00Z",
                       "2026-01-12T08:00:00Z", "2026-01-14T08:00:00Z", "2026-01-16T08:00:00Z",
                       "2026-01-19T08:00:00Z", "2026-01-21T08:00:00Z"}},
                     {"2026-01-08T08:00:00Z",
                      "2026-01-05T08:00:00Z",
                      {"2026-01-05T08:00:00Z", "2026-01-07T14:00:00Z", "2026-01-09T08:00:00Z",
                       "2026-01-12T08:00:00Z", "2026-01-14T08:00:00Z", "2026-01-16T08:00:00Z",
                       "2026-01-19T08:00:00Z", "2026-01-21T08:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=8",
                    true},
        // The same days from Monday 7 December 2026, Wednesday 9 moved to 15:00 and Friday 11
        // cancelled; the first moved to Tuesday 22 and back.
        ExampleCase{"MovedOverAMovedAndACancelledOneAndBack",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261207T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20261207T100000\r\nSUMMARY:Point\r\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=9\r\nEND:VEVENT\r\n" +
                        moved_and_cancelled("20261209", "20261211", "Point"),
                    "2026-12-01T00:00:00Z",
                    "2027-01-01T00:00:00Z",
                    {{"2026-12-07T08:00:00Z",
                      "2026-12-22T08:00:00Z",
                      {"2026-12-09T13:00:00Z", "2026-12-14T08:00:00Z", "2026-12-16T08:00:00Z",
                       "2026-12-18T08:00:00Z", "2026-12-21T08:00:00Z", "2026-12-22T08:00:00Z",
                       "2026-12-23T08:00:00Z", "2026-12-25T08:00:00Z"}},
                     {"2026-12-22T08:00:00Z",
                      "2026-12-07T08:00:00Z",
                      {"2026-12-07T08:00:00Z", "2026-12-09T13:00:00Z", "2026-12-14T08:00:00Z",
                       "2026-12-16T08:00:00Z", "2026-12-18T08:00:00Z", "2026-12-21T08:00:00Z",
                       "2026-12-23T08:00:00Z", "2026-12-25T08:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=9",
                    true},
        // Six Mondays, Wednesdays and Fridays from Monday 7 December 2026: Friday 18, opened,
        // given Saturday 19, lands there alone.
        ExampleCase{"ALaterOneGivenAnotherDayMovesAlone",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261207T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20261207T100000\r\nSUMMARY:Point\r\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6\r\nEND:VEVENT\r\n",
                    "2026-12-01T00:00:00Z",
                    "2027-01-01T00:00:00Z",
                    {{"2026-12-18T08:00:00Z",
                      "2026-12-19T08:00:00Z",
                      {"2026-12-07T08:00:00Z", "2026-12-09T08:00:00Z", "2026-12-11T08:00:00Z",
                       "2026-12-14T08:00:00Z", "2026-12-16T08:00:00Z", "2026-12-19T08:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6",
                    false,
                    {"DTSTART;TZID=Europe/Paris:20261207T090000", "RECURRENCE-ID:20261218T080000Z",
                     "DTSTART:20261219T080000Z"}},
        // The first cancelled, the series given 10:00 from its Wednesday: five meetings at
        // 10:00, the first still cancelled; by a count, an end, on working days.
        ExampleCase{"ACancelledFirstStaysCancelledByACount",
                    first_cancelled("FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6"),
                    "2027-01-01T00:00:00Z",
                    "2027-02-01T00:00:00Z",
                    {{"2027-01-06T08:00:00Z",
                      "2027-01-06T09:00:00Z",
                      {"2027-01-06T09:00:00Z", "2027-01-08T09:00:00Z", "2027-01-11T09:00:00Z",
                       "2027-01-13T09:00:00Z", "2027-01-15T09:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6",
                    false,
                    {"DTSTART;TZID=Europe/Paris:20270104T100000",
                     "EXDATE;TZID=Europe/Paris:20270104T100000"}},
        ExampleCase{"ACancelledFirstStaysCancelledByAnEnd",
                    first_cancelled("FREQ=WEEKLY;BYDAY=MO,WE,FR;UNTIL=20270115T080000Z"),
                    "2027-01-01T00:00:00Z",
                    "2027-02-01T00:00:00Z",
                    {{"2027-01-08T08:00:00Z",
                      "2027-01-08T09:00:00Z",
                      {"2027-01-06T09:00:00Z", "2027-01-08T09:00:00Z", "2027-01-11T09:00:00Z",
                       "2027-01-13T09:00:00Z", "2027-01-15T09:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,WE,FR;UNTIL=20270115T090000Z",
                    false,
                    {"EXDATE;TZID=Europe/Paris:20270104T100000"}},
        ExampleCase{"ACancelledFirstStaysCancelledOnWorkingDays",
                    first_cancelled("FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=4"),
                    "2027-01-01T00:00:00Z",
                    "2027-02-01T00:00:00Z",
                    {{"2027-01-05T08:00:00Z",
                      "2027-01-05T09:00:00Z",
                      {"2027-01-05T09:00:00Z", "2027-01-06T09:00:00Z", "2027-01-07T09:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR;COUNT=4",
                    false,
                    {"EXDATE;TZID=Europe/Paris:20270104T100000"}},
        // Its Wednesday moved a day later and back: the first stays cancelled throughout.
        ExampleCase{"ACancelledFirstStaysCancelledWhenOneMovesAndBack",
                    first_cancelled("FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6"),
                    "2027-01-01T00:00:00Z",
                    "2027-02-01T00:00:00Z",
                    {{"2027-01-06T08:00:00Z",
                      "2027-01-07T08:00:00Z",
                      {"2027-01-07T08:00:00Z", "2027-01-08T08:00:00Z", "2027-01-11T08:00:00Z",
                       "2027-01-13T08:00:00Z", "2027-01-15T08:00:00Z"}},
                     {"2027-01-07T08:00:00Z",
                      "2027-01-06T08:00:00Z",
                      {"2027-01-06T08:00:00Z", "2027-01-08T08:00:00Z", "2027-01-11T08:00:00Z",
                       "2027-01-13T08:00:00Z", "2027-01-15T08:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6",
                    true},
        // Every other week on Mondays and Wednesdays from Monday 4 January 2027: the first
        // moved into the skipped week and back.
        ExampleCase{"EveryOtherWeekMovedIntoASkippedWeekAndBack",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270104T090000\r\n"
                    "DTEND;TZID=Europe/Paris:20270104T100000\r\nSUMMARY:Point\r\n"
                    "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=4\r\nEND:VEVENT\r\n",
                    "2027-01-01T00:00:00Z",
                    "2027-02-01T00:00:00Z",
                    {{"2027-01-04T08:00:00Z",
                      "2027-01-11T08:00:00Z",
                      {"2027-01-06T08:00:00Z", "2027-01-11T08:00:00Z", "2027-01-18T08:00:00Z",
                       "2027-01-20T08:00:00Z"}},
                     {"2027-01-11T08:00:00Z",
                      "2027-01-04T08:00:00Z",
                      {"2027-01-04T08:00:00Z", "2027-01-06T08:00:00Z", "2027-01-18T08:00:00Z",
                       "2027-01-20T08:00:00Z"}}},
                    "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=4",
                    true},
        // Sundays at 09:00 in New York until 4 April 2027 written without zone (its own clock):
        // a week later and back, the last meeting stays.
        ExampleCase{"AnEndWithoutZoneOnItsOwnClock",
                    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=America/New_York:20270307T090000\r\n"
                    "DTEND;TZID=America/New_York:20270307T100000\r\nSUMMARY:Point\r\n"
                    "RRULE:FREQ=WEEKLY;BYDAY=SU;UNTIL=20270404T090000\r\nEND:VEVENT\r\n",
                    "2027-03-01T00:00:00Z",
                    "2027-05-01T00:00:00Z",
                    {{"2027-03-07T14:00:00Z",
                      "2027-03-14T13:00:00Z",
                      {"2027-03-14T13:00:00Z", "2027-03-21T13:00:00Z", "2027-03-28T13:00:00Z",
                       "2027-04-04T13:00:00Z", "2027-04-11T13:00:00Z"}},
                     {"2027-03-14T13:00:00Z",
                      "2027-03-07T14:00:00Z",
                      {"2027-03-07T14:00:00Z", "2027-03-14T13:00:00Z", "2027-03-21T13:00:00Z",
                       "2027-03-28T13:00:00Z", "2027-04-04T13:00:00Z"}}},
                    "FREQ=WEEKLY;BYDAY=SU;UNTIL=20270404T090000",
                    true}),
    [](const ::testing::TestParamInfo<ExampleCase>& info) { return info.param.name; });

// Random series changed at random in the editor, against a model of what the user sees: the
// occurrences shown before and the one change the user made. A change of time of day moves
// every occurrence to the new time; a change of day moves every occurrence by the step where the
// series is one day a week, or a weekday's place in its month or a day counted from the month's
// end that the step keeps in every month; otherwise the occurrence changed moves alone. An
// occurrence moved alone (by another program or here) keeps its place when the series moves,
// and put back where the series has it, as it is there, follows the series again. The model
// never steps a rule, counts COUNT or reads EXDATE.
namespace model {

using date::days;
using date::local_days;
using std::chrono::seconds;

enum class Shape { Weekdays, Place, MonthDay, LeapDay };

struct Rule {
  Shape shape = Shape::Weekdays;
  std::vector<int> weekdays;  // Weekdays: 0 for Monday to 6, ascending; Place: the one weekday
  int place = 0;              // Place: 1 to 5 or -1; MonthDay: 29 to 31 or -1
  int interval = 1;
};

enum class Kept { Shown, Deleted, Moved, Cancelled };

struct Meeting {
  Instant home{};  // where the series has it: what its exceptions name
  Kept kept = Kept::Shown;
  Instant at{};       // where it shows
  bool ours = false;  // moved alone here: nothing of its own but where it lies
  bool date = false;  // one of the series' own dates (RDATE)
};

struct Series {
  const date::time_zone* zone = nullptr;  // the machine's for a series of whole days
  bool all_day = false;
  Rule rule;
  seconds time{0};
  std::vector<Meeting> meetings;  // the start, then the others in order
};

int weekday(local_days day) { return static_cast<int>(date::weekday{day}.iso_encoding()) - 1; }

int month_length(local_days day) {
  const date::year_month_day ymd{day};
  return static_cast<int>(static_cast<unsigned>((ymd.year() / ymd.month() / date::last).day()));
}

int day_number(local_days day) {
  return static_cast<int>(static_cast<unsigned>(date::year_month_day{day}.day()));
}

int place_of(local_days day, bool last) {
  return last ? -((month_length(day) - day_number(day)) / 7 + 1) : (day_number(day) - 1) / 7 + 1;
}
int number_of(local_days day, bool last) {
  return last ? day_number(day) - month_length(day) - 1 : day_number(day);
}

// Only to draw a series and write it as another program would.
bool on_rule(const Rule& rule, local_days first, local_days day) {
  const date::year_month_day a{first}, b{day};
  const int months = (static_cast<int>(b.year()) - static_cast<int>(a.year())) * 12 +
                     static_cast<int>(static_cast<unsigned>(b.month())) -
                     static_cast<int>(static_cast<unsigned>(a.month()));
  const auto monday = [](local_days d) { return d - days(weekday(d)); };
  const int weeks = static_cast<int>((monday(day) - monday(first)).count() / 7);
  switch (rule.shape) {
    case Shape::Weekdays:
      return weeks % rule.interval == 0 && std::find(rule.weekdays.begin(), rule.weekdays.end(),
                                                     weekday(day)) != rule.weekdays.end();
    case Shape::Place:
      return months % rule.interval == 0 && weekday(day) == rule.weekdays[0] &&
             place_of(day, rule.place < 0) == rule.place;
    case Shape::MonthDay:
      return number_of(day, rule.place < 0) == rule.place;
    case Shape::LeapDay:
      return b.month() == date::February && day_number(day) == 29;
  }
  return false;
}

std::string rule_text(const Rule& rule) {
  static constexpr const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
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
  if (rule.interval > 1) out += ";INTERVAL=" + std::to_string(rule.interval);
  return out;
}

date::local_seconds local(const Series& series, Instant at) {
  return series.zone->to_local(date::floor<seconds>(at));
}
Instant instant(const Series& series, date::local_seconds at) {
  return Instant{series.zone->to_sys(at)};
}
// `at` moved by `step` on the series' clock.
Instant moved(const Series& series, Instant at, seconds step) {
  return instant(series, local(series, at) + step);
}

// Whether a change of day by `by` days moves the whole series: one day a week; a weekday's
// place in its month (first to fourth, or last to fourth from last) moved by whole weeks to
// another such place; a day counted from the month's end moved to another of the last 28.
bool whole_series_moves(const Rule& rule, int by) {
  switch (rule.shape) {
    case Shape::Weekdays:
      return rule.weekdays.size() == 1;
    case Shape::Place: {
      if (by % 7 != 0) return false;
      const int to = rule.place + by / 7;
      return rule.place > 0 ? rule.place <= 4 && to >= 1 && to <= 4 : to >= -4 && to <= -1;
    }
    case Shape::MonthDay:
      return rule.place < 0 && rule.place + by >= -28 && rule.place + by <= -1;
    case Shape::LeapDay:
      return false;
  }
  return false;
}

// Meeting `which` (a shown one) put at `to` (its start) in the editor.
void change(Series& series, std::size_t which, Instant to) {
  Meeting& changed = series.meetings[which];
  if (changed.kept == Kept::Moved) {
    // Opened on its own: it alone changes, and follows the series again once back home.
    changed.at = to;
    if (changed.ours && changed.at == changed.home) changed.kept = Kept::Shown;
    return;
  }
  const auto from = local(series, changed.at);
  const seconds step = local(series, to) - from;
  const int by =
      static_cast<int>((date::floor<days>(local(series, to)) - date::floor<days>(from)).count());
  if (by == 0 || whole_series_moves(series.rule, by)) {
    for (Meeting& meeting : series.meetings) {
      meeting.home = moved(series, meeting.home, step);
      if (meeting.kept != Kept::Moved) meeting.at = meeting.home;
    }
    // The series is then the same kind a step later: on the new weekday, place or day.
    if (by != 0 && series.rule.shape == Shape::Weekdays)
      series.rule.weekdays = {weekday(date::floor<days>(local(series, to)))};
    if (series.rule.shape == Shape::Place) series.rule.place += by / 7;
    if (series.rule.shape == Shape::MonthDay) series.rule.place += by;
    return;
  }
  changed.kept = Kept::Moved;
  changed.at = to;
  changed.ours = true;
}

std::string span(const Series& series, Instant start) {
  if (!series.all_day)
    return format_instant(start) + "/" + format_instant(start + std::chrono::hours(1));
  const local_days day = date::floor<days>(local(series, start));
  return date::format("%F", day) + "/" + date::format("%F", day + days(1));
}

// "START/END" of each occurrence shown, sorted.
std::vector<std::string> shown(const Series& series) {
  std::vector<std::string> out;
  for (const Meeting& meeting : series.meetings) {
    if (meeting.kept == Kept::Shown || meeting.kept == Kept::Moved)
      out.push_back(span(series, meeting.at));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Series draw(std::mt19937& random) {
  const auto pick = [&random](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  Series series;
  const int where = pick(0, 4);
  series.all_day = where == 0;
  const bool new_york = where == 1 || where == 2;
  series.zone = date::locate_zone(new_york ? "America/New_York" : "Europe/Paris");
  // Afternoons in Paris either way, so that no time falls in a change of hour.
  series.time =
      series.all_day ? seconds(0) : std::chrono::hours(new_york ? pick(8, 11) : pick(9, 17));
  static constexpr int kPlaces[] = {1, 2, 3, 4, 5, -1};
  static constexpr int kMonthDays[] = {29, 30, 31, -1};
  switch (pick(0, 6)) {
    case 0:
    case 1:
      series.rule.shape = Shape::Weekdays;
      for (const int day : {pick(0, 6), pick(0, 6), pick(0, 6)}) {
        if (series.rule.weekdays.empty() || pick(0, 1) == 0) series.rule.weekdays.push_back(day);
      }
      std::sort(series.rule.weekdays.begin(), series.rule.weekdays.end());
      series.rule.weekdays.erase(
          std::unique(series.rule.weekdays.begin(), series.rule.weekdays.end()),
          series.rule.weekdays.end());
      series.rule.interval = pick(0, 3) == 0 ? 2 : 1;
      break;
    case 2:
    case 3:
      series.rule.shape = Shape::Place;
      series.rule.weekdays = {pick(0, 6)};
      series.rule.place = kPlaces[pick(0, 5)];
      series.rule.interval = pick(0, 3) == 0 ? 2 : 1;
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
  while (!on_rule(series.rule, day, day)) day += days(1);
  const local_days first = day;
  for (; static_cast<int>(series.meetings.size()) < count; day += days(1)) {
    if (!on_rule(series.rule, first, day)) continue;
    const Instant at = instant(series, date::local_seconds{day} + series.time);
    series.meetings.push_back({at, Kept::Shown, at});
  }
  // Dates of its own, on days of no occurrence.
  for (int dates = pick(0, 2); dates > 0; --dates) {
    const local_days extra = first + days(pick(1, 60));
    const Instant at = instant(series, date::local_seconds{extra} + series.time);
    const bool taken = std::any_of(series.meetings.begin(), series.meetings.end(),
                                   [&](const Meeting& m) { return m.home == at; });
    if (!on_rule(series.rule, first, extra) && !taken)
      series.meetings.push_back({at, Kept::Shown, at, false, true});
  }
  for (std::size_t i = 0; i < series.meetings.size(); ++i) {
    Meeting& meeting = series.meetings[i];
    const int kept = pick(0, 99);
    // The first date is often cancelled as invitations write it.
    if (kept < (i == 0 ? 25 : 15)) meeting.kept = Kept::Deleted;
    if (i == 0) continue;
    if (kept >= 15 && kept < 25) {
      meeting.kept = Kept::Moved;
      meeting.at = instant(
          series, local(series, meeting.home) + (series.all_day ? days(2) : std::chrono::hours(3)));
    }
    if (kept >= 25 && kept < 35) meeting.kept = Kept::Cancelled;
  }
  return series;
}

// The series as another program writes it, its exceptions out of order, ended by a count, an
// UNTIL in UTC or one without zone (a date for whole days).
std::string file(const Series& series, std::mt19937& random) {
  const auto pick = [&random](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  const std::string tzid =
      series.all_day ? ";VALUE=DATE:" : ";TZID=" + std::string(series.zone->name()) + ":";
  const auto value = [&](Instant at) {
    return series.all_day ? date::format("%Y%m%d", date::floor<days>(local(series, at)))
                          : date::format("%Y%m%dT%H%M%S", local(series, at));
  };
  // A whole day ends at the next midnight, whatever a change of hour does.
  const auto after = [&](Instant start) {
    return series.all_day ? instant(series, date::floor<days>(local(series, start)) + days(1))
                          : start + std::chrono::hours(1);
  };
  const Meeting& first = series.meetings.front();
  Instant last = first.home;
  std::size_t of_rule = 0;
  for (const Meeting& meeting : series.meetings) {
    if (meeting.date) continue;
    last = meeting.home;
    ++of_rule;
  }
  std::string end;
  switch (pick(0, 2)) {
    case 0:
      end = ";COUNT=" + std::to_string(of_rule);
      break;
    case 1:
      end = ";UNTIL=" + (series.all_day ? value(last) : format_ics_utc(last));
      break;
    default:
      end = ";UNTIL=" + value(last);
  }
  std::string out = "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART" + tzid + value(first.home) + "\r\nDTEND" +
                    tzid + value(after(first.home)) +
                    "\r\nSUMMARY:Série\r\nRRULE:" + rule_text(series.rule) + end + "\r\n";
  std::vector<Instant> deleted;
  for (const Meeting& meeting : series.meetings) {
    if (meeting.date) out += "RDATE" + tzid + value(meeting.home) + "\r\n";
    if (meeting.kept == Kept::Deleted) deleted.push_back(meeting.home);
  }
  std::shuffle(deleted.begin(), deleted.end(), random);
  for (const Instant at : deleted) out += "EXDATE" + tzid + value(at) + "\r\n";
  out += "END:VEVENT\r\n";
  for (const Meeting& meeting : series.meetings) {
    if (meeting.kept != Kept::Moved && meeting.kept != Kept::Cancelled) continue;
    const Instant start = meeting.at;
    const std::string own =
        series.all_day
            ? "DTSTART;VALUE=DATE:" + value(start) + "\r\nDTEND;VALUE=DATE:" + value(after(start))
            : "DTSTART:" + format_ics_utc(start) + "\r\nDTEND:" + format_ics_utc(after(start));
    out += "BEGIN:VEVENT\r\nUID:s@x\r\nRECURRENCE-ID" + tzid + value(meeting.home) + "\r\n" + own +
           "\r\nSUMMARY:Série" +
           (meeting.kept == Kept::Moved ? " déplacée\r\n" : "\r\nSTATUS:CANCELLED\r\n") +
           "END:VEVENT\r\n";
  }
  return out;
}

}  // namespace model

// Series drawn at random (weekly on one to three days, monthly on a weekday's place or a late
// day, yearly on 29 February, some every other week or month; timed in Paris or New York, or
// whole days; ended by a count, an UNTIL in UTC or one without zone; with dates of their own,
// deleted dates out of order, the first among them, moved and cancelled occurrences), each
// changed one to four times as the editor changes them: the time of day or the day (1 to 40
// days either way) of the first or a later occurrence, some changed back at once. After each
// change the occurrences shown are the model's, no exception names what is no occurrence,
// python's icalendar and dateutil read the same occurrences, and a change undone gives the
// occurrences back. OVMAIL_MOVE_SEED draws other series.
TEST_F(SeriesMoveTest, RandomChangesLeaveWhatTheUserSees) {
  const char* seed_text = std::getenv("OVMAIL_MOVE_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 8;
  std::mt19937 random(seed);
  const auto pick = [&random](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  constexpr int kSeries = 90;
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
  int alone = 0;
  int whole = 0;
  create_private_dirs(calendar_file_path().parent_path());
  for (int drawn = 0; drawn < kSeries && !HasFailure(); ++drawn) {
    model::Series series = model::draw(random);
    const std::string first = model::file(series, random);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", series " + std::to_string(drawn) + ":\n" +
                 first);
    write_file_atomic(calendar_file_path(), calendar(first));
    const auto check = [&](const std::string& where) {
      const std::string saved = read_file(calendar_file_path()).value_or("");
      EXPECT_EQ(spans(from, to), model::shown(series)) << where << "\n" << saved;
      EXPECT_EQ(exceptions_naming_nothing(from, to), std::vector<std::string>{}) << where << "\n"
                                                                                 << saved;
      const auto path = read_dir / (std::to_string(reads.size()) + ".ics");
      write_file_atomic(path, saved);
      reads.push_back({"seed " + std::to_string(seed) + ", series " + std::to_string(drawn) + ", " +
                           where + ":\n" + saved,
                       model::shown(series)});
    };
    check("as written");
    // The page's change of meeting `which` to start at `start`, as the editor sends it.
    const auto apply = [&](std::size_t which, Instant start, const std::string& where) {
      const model::Meeting& meeting = series.meetings[which];
      // A whole day ends at the next midnight, an hour after a timed start.
      const Instant end = series.all_day
                              ? model::instant(series, model::local(series, start) + date::days(1))
                              : start + std::chrono::hours(1);
      Json args = {{"notify", false}};
      if (meeting.kept == model::Kept::Moved) {
        const auto opened =
            call("cal_event", {{"uid", "s@x"}, {"recurrenceId", format_instant(meeting.home)}});
        ASSERT_TRUE(opened.ok && opened.value.is_object()) << opened.value;
        args["event"] = opened.value;
      } else {
        args["event"] = stored("s@x");
        // A change at the first names it, or names none.
        if (which != 0 || pick(0, 1) == 0) args["occurrence"] = format_instant(meeting.at);
      }
      args["event"]["start"] = format_instant(start);
      args["event"]["end"] = format_instant(end);
      const auto answer = call("cal_save", args);
      ASSERT_TRUE(answer.ok) << answer.value;
      const std::size_t before = model::shown(series).size();
      const bool was_moved = meeting.kept == model::Kept::Moved;
      const auto homes = series.meetings.front().home;
      model::change(series, which, start);
      if (!was_moved) (series.meetings.front().home == homes ? alone : whole) += 1;
      EXPECT_EQ(model::shown(series).size(), before);
      check(where);
    };
    const int changes = pick(1, 4);
    for (int step = 0; step < changes && !HasFailure(); ++step) {
      std::vector<std::size_t> visible;
      for (std::size_t i = 0; i < series.meetings.size(); ++i) {
        const model::Kept kept = series.meetings[i].kept;
        if (kept == model::Kept::Shown || kept == model::Kept::Moved) visible.push_back(i);
      }
      if (visible.empty()) break;
      // The first shown one as often as any later one.
      const std::size_t which =
          pick(0, 1) == 0
              ? visible.front()
              : visible[static_cast<std::size_t>(pick(0, static_cast<int>(visible.size()) - 1))];
      const Instant was = series.meetings[which].at;
      const auto clock = model::local(series, was);
      const auto day = date::floor<date::days>(clock);
      date::local_seconds moved_to;
      std::string what;
      if (!series.all_day && pick(0, 2) == 0) {
        // Another hour of the same day, in the afternoon of Paris.
        const int hour = series.zone->name() == "America/New_York" ? pick(8, 11) : pick(9, 17);
        moved_to = date::local_seconds{day} + std::chrono::hours(hour) +
                   std::chrono::minutes(pick(0, 1) * 30);
        if (moved_to == clock) moved_to += std::chrono::minutes(15);
        what = "time";
      } else {
        const int by = pick(1, 40) * (pick(0, 1) ? 1 : -1);
        moved_to = clock + date::days(by);
        what = std::to_string(by) + " days";
      }
      const Instant target = model::instant(series, moved_to);
      const auto shown_before = model::shown(series);
      const std::string where = "change " + std::to_string(step) + " of meeting " +
                                std::to_string(which) + " from " + format_instant(was) + " by " +
                                what + " to " + format_instant(target);
      apply(which, target, where);
      if (HasFailure() || pick(0, 2) != 0) continue;
      // Undone in the editor, opened where it now shows.
      apply(which, was, "undoing " + where);
      EXPECT_EQ(model::shown(series), shown_before) << "undoing " << where;
      ++undone;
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
  // The draw reaches each kind of change.
  EXPECT_GE(undone, kSeries / 5) << "seed " << seed;
  EXPECT_GE(alone, kSeries / 5) << "seed " << seed;
  EXPECT_GE(whole, kSeries / 5) << "seed " << seed;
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
// An editor opened at an occurrence that the series no longer shows (cancelled since, or none of
// its dates) is refused: saved, it would come back as a meeting of its own, named by an
// exception that names nothing. The file stays as it was.
TEST_F(SeriesMoveTest, AChangeAtAnOccurrenceTheSeriesDoesNotShowIsRefused) {
  const std::string file = calendar(
      "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20261207T090000\r\n"
      "DTEND;TZID=Europe/Paris:20261207T100000\r\nSUMMARY:Point\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=6\r\n"
      "EXDATE;TZID=Europe/Paris:20261216T090000\r\nEND:VEVENT\r\n");
  create_private_dirs(calendar_file_path().parent_path());
  for (const char* opened : {"2026-12-16T08:00:00Z", "2026-12-10T08:00:00Z"}) {
    SCOPED_TRACE(opened);
    write_file_atomic(calendar_file_path(), file);
    Json event = stored("s@x");
    event["start"] = "2026-12-17T08:00:00Z";
    event["end"] = "2026-12-17T09:00:00Z";
    const auto answer =
        call("cal_save", {{"event", event}, {"notify", false}, {"occurrence", opened}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value,
              "Cette occurrence n'est plus dans la série : rouvrez-la depuis le calendrier");
    EXPECT_EQ(read_file(calendar_file_path()), file);
  }
}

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
