// Series moved and events saved from the page, through the command table as the page calls
// them: a moved series takes its exceptions, its moved occurrences and its end along in its own
// zone, and an event whose texts an occurrence carried cut is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "calendar/event.h"
#include "calendar/paris_zone.h"
#include "calendar/store.h"
#include "core/files.h"
#include "core/json.h"
#include "core/pool.h"
#include "support/call_command.h"
#include "support/fake_host.h"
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
    const auto millis = [](const std::string& text) {
      return parse_instant(text).value().time_since_epoch().count() / 1'000'000;
    };
    const auto answer = call("cal_between", {{"from", millis(from)}, {"to", millis(to)}});
    EXPECT_TRUE(answer.ok) << answer.value;
    std::vector<std::string> out;
    for (const Json& o : answer.value) {
      out.push_back(o["start"].get<std::string>() + " " + o["end"].get<std::string>() + " " +
                    o["event"]["summary"].get<std::string>());
    }
    return out;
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
  std::vector<std::string> shown;  // then shown within it
  const char* rule;                // then stored

  friend void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }
};

class SeriesMoveTable : public SeriesMoveTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(SeriesMoveTable, EveryOccurrenceMovesOnceAndTheExceptionsStay) {
  const MoveCase& c = GetParam();
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), calendar(c.file));
  Json series = stored("s@x");
  series["start"] = c.start;
  series["end"] = c.end;
  for (const std::string& added : c.added) series["exdates"].push_back(added);
  const auto answer = call("cal_save", {{"event", series}, {"notify", false}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(shown(c.from, c.to), c.shown);
  EXPECT_EQ(stored("s@x")["rrule"], c.rule);
}

// Daily at 09:00 in Paris from 26 March 2027, four times, the third taken out.
const std::string kDailyByCount =
    "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=Europe/Paris:20270326T090000\r\n"
    "DTEND;TZID=Europe/Paris:20270326T100000\r\nSUMMARY:Revue\r\nRRULE:FREQ=DAILY;COUNT=4\r\n"
    "EXDATE;TZID=Europe/Paris:20270328T090000\r\nEND:VEVENT\r\n";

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
                 "FREQ=DAILY;COUNT=4"}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return info.param.name; });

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
