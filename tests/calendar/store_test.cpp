#include "calendar/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "calendar/ics_reader.h"
#include "calendar/ics_writer.h"
#include "calendar/instants.h"
#include "calendar/paris_zone.h"
#include "calendar/recurrence.h"
#include "calendar/time_zones.h"
#include "core/async.h"
#include "core/files.h"
#include "support/file_faults.h"
#include "support/temp_home.h"
#include "support/wait_limit.h"

namespace ovmail::calendar {
namespace {

using testing::utc;

class StoreTest : public testsupport::TempHomeTest {
 protected:
  static Event event(const std::string& uid, const std::string& summary = "") {
    Event e;
    e.uid = uid;
    e.summary = summary.empty() ? uid : summary;
    e.start = utc("2025-03-14T08:30:00Z");
    e.end = utc("2025-03-14T09:30:00Z");
    return e;
  }
  static std::vector<std::string> summaries() {
    std::vector<std::string> out;
    for (const Event& e : load_calendar()) out.push_back(e.summary);
    return out;
  }
};

TEST_F(StoreTest, FirstSaveCreatesTheFolderAndFile) {
  EXPECT_TRUE(load_calendar().empty());
  upsert_event_in_store(event("a"));
  EXPECT_EQ(summaries(), std::vector<std::string>{"a"});
  const std::string text = read_file(calendar_file_path()).value();
  EXPECT_EQ(text.find("METHOD"), std::string::npos);
  EXPECT_EQ(calendar_file_path(), home / ".ovmail" / "calendar.ics");
}

TEST_F(StoreTest, SavingReplacesEveryCopyAndGoesLast) {
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(),
                    "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250314T083000Z\r\nSUMMARY:a1\r\n"
                    "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTART:20250314T083000Z\r\n"
                    "SUMMARY:b\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:a\r\n"
                    "DTSTART:20250314T083000Z\r\nSUMMARY:a2\r\nEND:VEVENT\r\n");
  upsert_event_in_store(event("a", "a3"));
  EXPECT_EQ(summaries(), (std::vector<std::string>{"b", "a3"}));
  remove_event_from_store("nobody");
  EXPECT_EQ(summaries(), (std::vector<std::string>{"b", "a3"}));
  remove_event_from_store("b");
  EXPECT_EQ(summaries(), std::vector<std::string>{"a3"});
}

TEST_F(StoreTest, AccountAndNoReminderSurviveASaveAndALoad) {
  Event e = event("a");
  e.accountId = "acc";
  e.reminderMinutes = -1;
  upsert_event_in_store(e);
  const auto loaded = load_calendar();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].accountId, "acc");
  EXPECT_EQ(loaded[0].reminderMinutes, -1);
}

TEST_F(StoreTest, EventsAtTheBoundsOfTheYearsReadBack) {
  // The page may save these (the JSON reader accepts them); each must read back as saved.
  for (const std::string& start : {std::to_string(kFirstInstantYear) + "-01-01T00:00:00Z",
                                   std::to_string(kLastInstantYear) + "-12-31T22:00:00Z"}) {
    SCOPED_TRACE(start);
    Event e = event("bound");
    e.start = utc(start);
    e.end = e.start + std::chrono::hours(1);
    upsert_event_in_store(e);
    const auto loaded = load_calendar();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(format_instant(loaded[0].start), start);
  }
}

// Another program's events without UID: each keeps one identity from reading to reading, so
// that it can be changed (our save writes the identity into the file) and deleted.
TEST_F(StoreTest, AnEventWithoutUidCanBeEditedAndDeleted) {
  create_private_dirs(calendar_file_path().parent_path());
  const std::string other =
      "BEGIN:VEVENT\r\nDTSTART:20250318T120000Z\r\nSUMMARY:Déjeuner\r\nEND:VEVENT\r\n";
  write_file_atomic(calendar_file_path(),
                    "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\nBEGIN:VEVENT\r\n"
                    "DTSTART:20250317T090000Z\r\nSUMMARY:Sans identité\r\nX-AUTRE:1\r\n"
                    "END:VEVENT\r\n" +
                        other + "END:VCALENDAR\r\n");
  const std::vector<Event> first = load_calendar();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(load_calendar()[0].uid, first[0].uid);
  EXPECT_NE(first[0].uid, first[1].uid);
  EXPECT_TRUE(first[0].uid.ends_with("@ovmail"));

  Event edited = first[0];
  edited.summary = "Avec identité";
  upsert_event_in_store(edited);
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Déjeuner", "Avec identité"}));
  const std::string text = read_file(calendar_file_path()).value();
  EXPECT_NE(text.find("UID:" + first[0].uid + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-AUTRE:1\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(other), std::string::npos) << text;
  EXPECT_EQ(load_calendar()[0].uid, first[1].uid);

  remove_event_from_store(first[0].uid);
  EXPECT_EQ(summaries(), std::vector<std::string>{"Déjeuner"});
  remove_event_from_store(first[1].uid);
  EXPECT_TRUE(load_calendar().empty());
}

// The program that wrote them stamps its events anew each time it writes its file: an event
// without UID keeps its identity, and is changed or deleted by the one read before.
TEST_F(StoreTest, AnEventWithoutUidKeepsItsIdWhenItIsStampedAgain) {
  const auto write = [](const std::string& stamp) {
    write_file_atomic(calendar_file_path(),
                      "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\nBEGIN:VEVENT\r\nDTSTAMP:" + stamp +
                          "\r\nDTSTART:20250317T090000Z\r\nSUMMARY:Sans identité\r\nEND:VEVENT\r\n"
                          "BEGIN:VEVENT\r\nDTSTAMP;VALUE=DATE-TIME:" +
                          stamp +
                          "\r\nDTSTART:20250318T120000Z\r\nSUMMARY:Déjeuner\r\nEND:VEVENT\r\n"
                          "END:VCALENDAR\r\n");
  };
  const auto uids = [] {
    std::vector<std::string> out;
    for (const Event& e : load_calendar()) out.push_back(e.uid);
    return out;
  };
  create_private_dirs(calendar_file_path().parent_path());
  write("20250301T080000Z");
  const std::vector<Event> first = load_calendar();
  ASSERT_EQ(first.size(), 2u);
  write("20250302T080000Z");
  EXPECT_EQ(uids(), (std::vector<std::string>{first[0].uid, first[1].uid}));

  Event edited = first[0];
  edited.summary = "Avec identité";
  upsert_event_in_store(edited);
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Déjeuner", "Avec identité"}));
  remove_event_from_store(first[1].uid);
  EXPECT_EQ(summaries(), std::vector<std::string>{"Avec identité"});
}

// Two events without UID that differ only in their stamp are two events: saving or deleting one
// leaves the other as it was, and each keeps its id from save to save.
TEST_F(StoreTest, EventsWithoutUidThatDifferInTheirStampAloneAreTwo) {
  const auto twin = [](const std::string& stamp) {
    return "BEGIN:VEVENT\r\nDTSTAMP:" + stamp +
           "\r\nDTSTART:20250317T090000Z\r\nSUMMARY:Point\r\nEND:VEVENT\r\n";
  };
  const std::string first = twin("20250301T080000Z");
  const std::string second = twin("20250302T080000Z");
  const std::string third = twin("20250303T080000Z");
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(),
                    "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\n" + first + "END:VCALENDAR\r\n");
  const std::string alone = load_calendar().at(0).uid;
  write_file_atomic(calendar_file_path(), "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\n" + first +
                                              second + third + "END:VCALENDAR\r\n");
  const auto uids = [] {
    std::vector<std::string> out;
    for (const Event& e : load_calendar()) out.push_back(e.uid);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<Event> read = load_calendar();
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].uid, alone);
  const std::vector<std::string> ids = uids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);

  // The second is saved: the others stay byte for byte, every id as it was.
  Event edited = read[1];
  edited.summary = "Point déplacé";
  upsert_event_in_store(edited);
  std::string text = read_file(calendar_file_path()).value();
  EXPECT_NE(text.find(first + third), std::string::npos) << text;
  EXPECT_EQ(uids(), ids);
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Point", "Point", "Point déplacé"}));

  // The first is deleted, then the third (by the id it now reads with): the one saved stays.
  remove_event_from_store(read[0].uid);
  text = read_file(calendar_file_path()).value();
  EXPECT_EQ(text.find(first), std::string::npos) << text;
  EXPECT_NE(text.find(third), std::string::npos) << text;
  const std::vector<Event> left = load_calendar();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1].uid, read[1].uid);
  remove_event_from_store(left[0].uid);
  EXPECT_EQ(summaries(), std::vector<std::string>{"Point déplacé"});
  EXPECT_EQ(load_calendar().at(0).uid, read[1].uid);
}

// An event without start is not shown, and every save of the calendar keeps its lines.
TEST_F(StoreTest, AnEventWithoutStartIsNotShownAndStaysAsItWas) {
  const std::string startless =
      "BEGIN:VEVENT\r\nUID:sans-debut@autre\r\nDTSTAMP:20250301T080000Z\r\n"
      "DTEND:20250317T090000Z\r\nSUMMARY:Sans début\r\nEND:VEVENT\r\n";
  const std::string nameless = "BEGIN:VEVENT\r\nSUMMARY:Ni début ni identité\r\nEND:VEVENT\r\n";
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\n" + startless +
                                              nameless + "END:VCALENDAR\r\n");
  EXPECT_TRUE(load_calendar().empty());
  const Instant now{std::chrono::system_clock::now()};
  EXPECT_TRUE(
      expand_occurrences(now - std::chrono::days(400), now + std::chrono::days(400), {}).empty());

  // Another event of the same uid is saved, changed, then deleted.
  Event same = event("sans-debut@autre", "Avec début");
  upsert_event_in_store(same);
  same.summary = "Avec début, changé";
  upsert_event_in_store(same);
  EXPECT_EQ(summaries(), std::vector<std::string>{"Avec début, changé"});
  std::string text = read_file(calendar_file_path()).value();
  EXPECT_NE(text.find(startless + nameless), std::string::npos) << text;
  remove_event_from_store(same.uid);
  text = read_file(calendar_file_path()).value();
  EXPECT_EQ(text, "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\n" + startless + nameless +
                      "END:VCALENDAR\r\n");
}

TEST_F(StoreTest, UnreadableFileIsLeftAsItIsAndSaid) {
  const std::string bytes = "BEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\n";
  const auto path = calendar_file_path();
  create_private_dirs(path.parent_path());
  write_file_atomic(path, bytes, 0200);  // no right to read it
  {
    const testsupport::HeldToFileModes modes;  // root too
    EXPECT_TRUE(load_calendar().empty());
    for (int i = 0; i < 2; ++i) {
      try {
        if (i == 0)
          upsert_event_in_store(event("new"));
        else
          remove_event_from_store("a");
        ADD_FAILURE() << "saved over an unreadable file";
      } catch (const Error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Agenda non enregistré : le fichier « calendar.ics » est illisible"))
            << e.what();
      }
    }
  }
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(read_file(path).value(), bytes);
}

// Another program wrote its events in Latin-1: each byte reads as its letter, every event
// shows, and a save rewrites only the event it changes, the others' bytes kept as they were.
TEST_F(StoreTest, ALatin1ByteCostsNoEvent) {
  const std::string head = "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda//FR\r\nVERSION:2.0\r\n";
  const std::string theirs =
      "BEGIN:VEVENT\r\nUID:latin@autre\r\nDTSTART:20250317T090000Z\r\nDTEND:20250317T100000Z\r\n"
      "SUMMARY:R\xe9union d'\xe9quipe\r\nX-AUTRE-NOTE:caf\xe9\r\nEND:VEVENT\r\n";
  const std::string other =
      "BEGIN:VEVENT\r\nUID:autre@autre\r\nDTSTART:20250318T120000Z\r\nSUMMARY:Caf\xe9 \x80 "
      "5\r\nEND:VEVENT\r\n";
  const std::string utf8 =
      "BEGIN:VEVENT\r\nUID:utf8@autre\r\nDTSTART:20250319T120000Z\r\nSUMMARY:D\xc3\xa9jeuner\r\n"
      "END:VEVENT\r\n";
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), head + theirs + other + utf8 + "END:VCALENDAR\r\n");
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Réunion d'équipe", "Café € 5", "Déjeuner"}));

  upsert_event_in_store(event("new"));
  Event edited = *find_event(load_calendar(), "latin@autre");
  edited.summary = "Réunion";
  upsert_event_in_store(edited);
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Café € 5", "Déjeuner", "new", "Réunion"}));
  const std::string text = read_file(calendar_file_path()).value();
  EXPECT_TRUE(text.starts_with(head + other + utf8)) << text;
  // The rewritten event is UTF-8, and keeps what it held that the calendar does not edit.
  EXPECT_NE(text.find("SUMMARY:R\xc3\xa9union\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("X-AUTRE-NOTE:caf\xe9\r\n"), std::string::npos) << text;
}

// The zones of a stored calendar read as any other: one in Latin-1 reads as its letters and
// is written back as UTF-8; an event another program hid inside a zone is still one of its.
TEST_F(StoreTest, ZonesOfAStoredCalendarReadWhateverTheyHold) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda//FR\r\nBEGIN:VTIMEZONE\r\nTZID:Bureau\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0300\r\n"
      "TZOFFSETTO:+0300\r\nTZNAME:Heure d'\xe9t\xe9\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Cache\r\nBEGIN:VEVENT\r\nUID:cache\r\n"
      "DTSTART:20250101T000000Z\r\nEND:VEVENT\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:serie\r\nDTSTART;TZID=Bureau:20250303T090000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), text);
  const std::vector<Event> events = load_calendar();
  ASSERT_TRUE(find_event(events, "cache"));
  const auto series = find_event(events, "serie");
  ASSERT_TRUE(series);
  EXPECT_EQ(format_instant(series->start), "2025-03-03T06:00:00Z");
  const std::string written = write_ics(std::nullopt, {*series}, FileForm::CalendarFile);
  EXPECT_NE(written.find("TZNAME:Heure d'\xc3\xa9t\xc3\xa9\r\n"), std::string::npos) << written;
}

// A save that cannot be written, before its first byte or part of the way, leaves the file as
// it was and says why.
TEST_F(StoreTest, FailedSaveLeavesTheFile) {
  const auto folder = calendar_file_path().parent_path();
  for (const bool read_only_folder : {true, false}) {
    SCOPED_TRACE(read_only_folder ? "read-only folder" : "file-size limit reached");
    upsert_event_in_store(event("a"));
    const std::string before = read_file(calendar_file_path()).value();
    Event bigger = event("b");
    bigger.description = std::string(4096, 'x');
    try {
      std::optional<testsupport::HeldToFileModes> modes;
      std::optional<testsupport::FileSizeLimit> size;
      if (read_only_folder) {
        ::chmod(folder.c_str(), 0500);
        modes.emplace();  // root too
      } else {
        size.emplace(before.size() + 100);
      }
      upsert_event_in_store(bigger);
      ADD_FAILURE() << "saved";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Agenda non enregistré : ")) << e.what();
    }
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(read_file(calendar_file_path()).value(), before);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"calendar.ics"}) << "no part of a file stays";
  }
}

// Once the work's stop is requested, neither a reading nor a change of the calendar goes on
// through its lines: each ends Stopped, and the file stays as it was. A calendar without zones,
// so that no zone's work looks at the stop in their place.
TEST_F(StoreTest, AStopEndsEveryReadingOfTheCalendarAndChangesNothing) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250314T083000Z\r\n"
      "SUMMARY:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  create_private_dirs(calendar_file_path().parent_path());
  struct Case {
    const char* name;
    std::function<void()> work;
  };
  const Case cases[] = {
      {"opening the calendar", [] { load_calendar(); }},
      {"saving an event", [] { upsert_event_in_store(event("b")); }},
      {"removing an event", [] { remove_event_from_store("a"); }},
      {"storing an invitation's events", [] { store_invitation_events({event("c")}); }},
      {"reading an invitation", [&text] { parse_ics(text); }},
  };
  std::stop_source stop;
  stop.request_stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_atomic(calendar_file_path(), text);
    const ZoneWorkStop obeyed(stop.get_token());
    EXPECT_THROW(c.work(), Stopped);
    EXPECT_EQ(read_file(calendar_file_path()).value(), text);
  }
}

TEST_F(StoreTest, ConcurrentSavesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) upsert_event_in_store(event(std::to_string(t * 100 + i)));
    });
  }
  testsupport::join_within("the threads that save", threads);
  EXPECT_EQ(load_calendar().size(), 40u);
}

// A calendar written by another program, component by component: what a save of one event
// must keep byte for byte.
struct OtherProgramFile {
  std::string head =
      "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda 4.2//EN\r\nVERSION:2.0\r\n"
      "X-WR-CALNAME:Travail\r\nX-WR-TIMEZONE:Europe/Paris\r\n";
  std::string paris =
      "BEGIN:VTIMEZONE\r\nTZID:Europe/Paris\r\nX-LIC-LOCATION:Europe/Paris\r\n"
      "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
      "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
      "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
      "END:VTIMEZONE\r\n";
  std::string custom_zone =
      "BEGIN:VTIMEZONE\r\nTZID:Bureau\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0100\r\nDTSTART:16010101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  std::string todo =
      "BEGIN:VTODO\r\nUID:todo-1@autre\r\nDTSTAMP:20250301T080000Z\r\nSUMMARY:Rendre le "
      "rapport\r\nDUE;VALUE=DATE:20250320\r\nPRIORITY:1\r\nX-AUTRE-LISTE:Perso\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\nEND:VTODO\r\n";
  // A weekly series with a moved occurrence (the third, from 09:00 to 11:00).
  std::string series =
      "BEGIN:VEVENT\r\nUID:serie@autre\r\nDTSTAMP:20250301T080000Z\r\n"
      "DTSTART;TZID=Europe/Paris:20250317T090000\r\nDTEND;TZID=Europe/Paris:20250317T100000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Point équipe\r\nCATEGORIES:Réunions,Équipe\r\n"
      "X-AUTRE-COULEUR:#ff8800\r\nEND:VEVENT\r\n";
  std::string moved =
      "BEGIN:VEVENT\r\nUID:serie@autre\r\nDTSTAMP:20250301T080000Z\r\n"
      "RECURRENCE-ID;TZID=Europe/Paris:20250331T090000\r\n"
      "DTSTART;TZID=Europe/Paris:20250331T110000\r\nDTEND;TZID=Europe/Paris:20250331T120000\r\n"
      "SUMMARY:Point équipe (décalé)\r\nSEQUENCE:1\r\nEND:VEVENT\r\n";
  // Another event, folded inside "è" as RFC 5545 allows, with two alarms.
  std::string other =
      "BEGIN:VEVENT\r\nUID:autre@autre\r\nDTSTAMP:20250301T080000Z\r\n"
      "DTSTART:20250318T120000Z\r\nDTEND:20250318T130000Z\r\nSUMMARY:D\xc3\xa9jeuner au caf\xc3\xa9"
      " de la gare avec toute l'\xc3\xa9quipe et les coll\xc3\r\n "
      "\xa8gues\r\nTRANSP:TRANSPARENT\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:EMAIL\r\nTRIGGER:-P1D\r\nATTENDEE:mailto:moi@example.org\r\n"
      "SUMMARY:Demain\r\nDESCRIPTION:Demain\r\nEND:VALARM\r\nEND:VEVENT\r\n";
  // The event the user changes: its alarms, an unknown property and component, and a property
  // of another program's own.
  std::string edited =
      "BEGIN:VEVENT\r\nUID:edite@autre\r\nDTSTAMP:20250301T080000Z\r\nCREATED:20250201T080000Z\r\n"
      "DTSTART:20250319T150000Z\r\nDURATION:PT30M\r\nSUMMARY:Appel\r\nCLASS:PRIVATE\r\n"
      "X-AUTRE-ID;X-PARAM=1:42\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-P1D\r\nEND:VALARM\r\n"
      "BEGIN:X-AUTRE-NOTE\r\nTEXT:garder\r\nEND:X-AUTRE-NOTE\r\nEND:VEVENT\r\n";
  std::string unknown = "BEGIN:X-AUTRE-BLOC\r\nX-A:1\r\nEND:X-AUTRE-BLOC\r\n";
  std::string foot = "END:VCALENDAR\r\n";

  std::string text() const {
    return head + paris + custom_zone + todo + series + moved + other + edited + unknown + foot;
  }
  // Everything but the edited event, which a save rewrites and puts last.
  std::vector<std::string> kept() const {
    return {head + paris + custom_zone + todo + series + moved + other + unknown, foot};
  }
};

TEST_F(StoreTest, SavingOneEventKeepsEverythingElseOfAnotherProgramsFile) {
  const OtherProgramFile file;
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), file.text());
  std::vector<Event> before = load_calendar();
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[2].summary, "Déjeuner au café de la gare avec toute l'équipe et les collègues");
  EXPECT_EQ(before[2].reminderMinutes, 10);
  Event edited = before[3];
  EXPECT_EQ(edited.reminderMinutes, 10);
  edited.summary = "Appel client";
  edited.reminderMinutes = 5;
  upsert_event_in_store(edited);

  const std::string after = read_file(calendar_file_path()).value();
  for (const std::string& part : file.kept()) {
    EXPECT_NE(after.find(part), std::string::npos) << "lost or changed:\n"
                                                   << part << "\nin:\n"
                                                   << after;
  }
  // The edited event keeps what the calendar does not edit, and its second alarm.
  const std::size_t begin = after.find("UID:edite@autre");
  ASSERT_NE(begin, std::string::npos);
  const std::string written = after.substr(begin, after.find("END:VEVENT", begin) - begin);
  for (const char* line :
       {"CREATED:20250201T080000Z\r\n", "CLASS:PRIVATE\r\n", "X-AUTRE-ID;X-PARAM=1:42\r\n",
        "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-P1D\r\nEND:VALARM\r\n",
        "BEGIN:X-AUTRE-NOTE\r\nTEXT:garder\r\nEND:X-AUTRE-NOTE\r\n", "SUMMARY:Appel client\r\n",
        "TRIGGER:-PT5M\r\n"}) {
    EXPECT_NE(written.find(line), std::string::npos) << line << " not in:\n" << written;
  }
  for (const char* gone : {"DURATION", "TRIGGER:-PT10M", "SUMMARY:Appel\r\n"}) {
    EXPECT_EQ(written.find(gone), std::string::npos) << gone << " left in:\n" << written;
  }

  std::vector<Event> reread = load_calendar();
  ASSERT_EQ(reread.size(), 4u);
  EXPECT_EQ(reread.back(), edited);
  before.pop_back();
  reread.pop_back();
  EXPECT_EQ(reread, before);
}

// An edit changes the reminder's trigger and nothing else of the alarm that holds it: its own
// text, sound and repetitions stay; a text that only repeated the summary follows it.
TEST_F(StoreTest, AnEditKeepsWhatTheReminderAlarmHolds) {
  struct Case {
    const char* name;
    std::string alarm;  // the event's first alarm as the file holds it
    int reminder;       // the reminder saved
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"its own text and repetitions",
       "ACTION:DISPLAY\r\nDESCRIPTION:Appeler Marc avant\r\nTRIGGER:-PT10M\r\nREPEAT:2\r\n"
       "DURATION:PT5M\r\nX-AUTRE-ALARME:7\r\n",
       5,
       {"ACTION:DISPLAY\r\n", "DESCRIPTION:Appeler Marc avant\r\n", "REPEAT:2\r\n",
        "DURATION:PT5M\r\n", "X-AUTRE-ALARME:7\r\n", "TRIGGER:-PT5M\r\n"},
       {"TRIGGER:-PT10M", "DESCRIPTION:Appel client"}},
      {"a text repeating the summary",
       "ACTION:DISPLAY\r\nDESCRIPTION:Appel\r\nTRIGGER:-PT10M\r\n",
       10,
       {"DESCRIPTION:Appel client\r\n", "TRIGGER:-PT10M\r\n"},
       {"DESCRIPTION:Appel\r\n"}},
      {"a sound",
       "ACTION:AUDIO\r\nATTACH;FMTTYPE=audio/basic:http://example.com/bip.au\r\n"
       "TRIGGER;RELATED=END:-PT40M\r\n",
       15,
       {"ACTION:AUDIO\r\n", "ATTACH;FMTTYPE=audio/basic:http://example.com/bip.au\r\n",
        "TRIGGER:-PT15M\r\n"},
       {"DISPLAY", "DESCRIPTION", "RELATED=END"}},
      {"no reminder any more",
       "ACTION:DISPLAY\r\nDESCRIPTION:Appeler Marc avant\r\nTRIGGER:-PT10M\r\n",
       -1,
       {"X-OVMAIL-NO-REMINDER:TRUE\r\n"},
       {"VALARM", "Appeler Marc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    create_private_dirs(calendar_file_path().parent_path());
    write_file_atomic(calendar_file_path(),
                      "BEGIN:VCALENDAR\r\nPRODID:-//Autre//FR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
                      "UID:appel@autre\r\nDTSTART:20250319T150000Z\r\nDTEND:20250319T153000Z\r\n"
                      "SUMMARY:Appel\r\nBEGIN:VALARM\r\n" +
                          c.alarm + "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
    Event edited = load_calendar().at(0);
    edited.summary = "Appel client";
    edited.reminderMinutes = c.reminder;
    upsert_event_in_store(edited);
    const std::string after = read_file(calendar_file_path()).value();
    for (const std::string& line : c.kept) EXPECT_NE(after.find(line), std::string::npos) << line;
    for (const std::string& line : c.gone) EXPECT_EQ(after.find(line), std::string::npos) << line;
    EXPECT_EQ(load_calendar().at(0), edited);
  }
}

// An edit rewrites what it changed: the lines of what it left alone keep their parameters,
// in their order and quoting, byte for byte (a room's name last and bare, a description's
// link to its full text).
TEST_F(StoreTest, AnEditKeepsTheParametersOfWhatItLeftAlone) {
  const std::vector<std::string> lines = {
      "SUMMARY;LANGUAGE=fr:Comité\r\n",
      "LOCATION;ALTREP=\"http://example.org/salle-b\":Salle B\r\n",
      "DESCRIPTION;ALTREP=\"cid:ordre-du-jour@autre\";LANGUAGE=fr:Ordre du jour\\, en pièce "
      "jointe\r\n",
      "ORGANIZER;CN=Alice;SENT-BY=mailto:secretaire@conseil.example:mailto:alice@conseil."
      "example\r\n",
      "ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=FALSE;CN=Salle B:"
      "mailto:salle-b@conseil.example\r\n",
      "ATTENDEE;ROLE=REQ-PARTICIPANT;CN=\"Bob\";PARTSTAT=ACCEPTED:mailto:bob@conseil.example\r\n",
  };
  struct Case {
    const char* name;
    std::function<void(Event&)> edit;
    std::vector<std::size_t> rewritten;  // the lines the edit may rewrite
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"the reminder", [](Event& e) { e.reminderMinutes = 30; }, {}, {}},
      {"the summary",
       [](Event& e) { e.summary = "Comité élargi"; },
       {0},
       {"SUMMARY:Comité élargi\r\n"}},
      {"the description",
       [](Event& e) { e.description = "Ordre du jour modifié"; },
       {2},
       {"DESCRIPTION:Ordre du jour modifié\r\n"}},
      {"the room's name",
       [](Event& e) { e.attendees.at(0).name = "Salle B, 2e étage"; },
       {4},
       {"ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=FALSE;CN=\"Salle "
        "B, 2e étage\":mailto:salle-b@conseil.example\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string event =
        "BEGIN:VEVENT\r\nUID:comite@autre\r\nDTSTART:20250319T150000Z\r\n"
        "DTEND:20250319T160000Z\r\n";
    for (const std::string& line : lines) event += line;
    create_private_dirs(calendar_file_path().parent_path());
    write_file_atomic(calendar_file_path(),
                      "BEGIN:VCALENDAR\r\nPRODID:-//Autre//FR\r\n"
                      "VERSION:2.0\r\n" +
                          event + "END:VEVENT\r\nEND:VCALENDAR\r\n");
    Event edited = load_calendar().at(0);
    EXPECT_EQ(edited.description, "Ordre du jour, en pièce jointe");
    c.edit(edited);
    upsert_event_in_store(edited);
    // A text's line left alone keeps its bytes; the writer folds the others.
    const std::string raw = read_file(calendar_file_path()).value();
    if (c.rewritten != std::vector<std::size_t>{2}) {
      EXPECT_NE(raw.find(lines[2]), std::string::npos) << raw;
    }
    const std::string after = unfold_ics(raw);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const bool kept = after.find(lines[i]) != std::string::npos;
      const bool rewritten =
          std::find(c.rewritten.begin(), c.rewritten.end(), i) != c.rewritten.end();
      EXPECT_NE(kept, rewritten) << lines[i] << "in:\n" << after;
    }
    for (const std::string& line : c.written) {
      EXPECT_NE(after.find(line), std::string::npos) << line << "in:\n" << after;
    }
    EXPECT_EQ(load_calendar().at(0), edited);
  }
}

TEST_F(StoreTest, AMovedOccurrenceShowsOnceAtItsNewTime) {
  const OtherProgramFile file;
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), file.text());
  const auto series_times = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Occurrence& o :
         expand_occurrences(utc("2025-03-01T00:00:00Z"), utc("2025-05-01T00:00:00Z"), {})) {
      if (o.event->uid == "serie@autre")
        out.emplace_back(format_instant(o.start), o.event->summary);
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"2025-03-17T08:00:00Z", "Point équipe"},
      {"2025-03-24T08:00:00Z", "Point équipe"},
      {"2025-03-31T09:00:00Z", "Point équipe (décalé)"},
      {"2025-04-07T07:00:00Z", "Point équipe"},
  };
  EXPECT_EQ(series_times(), shown);

  // Saving the series keeps its override; saving the override changes it alone. The file's
  // zone serves the saved series: it is not added a second time.
  std::vector<Event> events = load_calendar();
  upsert_event_in_store(events[0]);
  upsert_event_in_store(events[0]);
  EXPECT_EQ(series_times(), shown);
  const std::string saved = read_file(calendar_file_path()).value();
  std::size_t zones = 0;
  for (std::size_t at = saved.find("TZID:Europe/Paris\r\n"); at != std::string::npos;
       at = saved.find("TZID:Europe/Paris\r\n", at + 1)) {
    ++zones;
  }
  EXPECT_EQ(zones, 1u) << saved;
  Event moved = events[1];
  ASSERT_TRUE(moved.recurrenceId);
  moved.summary = "Point équipe (salle 4)";
  upsert_event_in_store(moved);
  EXPECT_EQ(series_times().at(2).second, "Point équipe (salle 4)");
  EXPECT_EQ(series_times().size(), 4u);
  EXPECT_EQ(find_event(load_calendar(), "serie@autre")->rrule, "FREQ=WEEKLY;COUNT=4");

  // Deleting the event deletes the series with its overrides.
  remove_event_from_store("serie@autre");
  EXPECT_TRUE(series_times().empty());
  EXPECT_NE(read_file(calendar_file_path()).value().find(file.todo), std::string::npos);
}

TEST_F(StoreTest, AFileFoldedInsideAUtf8SequenceReadsAndSaves) {
  // "è" cut by a fold: the file is valid once its folds are joined.
  create_private_dirs(calendar_file_path().parent_path());
  const std::string text =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250314T083000Z\r\n"
      "SUMMARY:Cr\xc3\r\n \xa8me\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  write_file_atomic(calendar_file_path(), text);
  EXPECT_EQ(summaries(), std::vector<std::string>{"Crème"});
  upsert_event_in_store(event("b"));
  EXPECT_EQ(summaries(), (std::vector<std::string>{"Crème", "b"}));
}

}  // namespace
}  // namespace ovmail::calendar
