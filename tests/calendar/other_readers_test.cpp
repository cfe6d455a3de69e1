// Series written by the program (the calendar file and the invitation mail), read back by
// another calendar program: python's icalendar with dateutil. Every occurrence it finds must be
// the instant that the program's own cal_between answers, across both changes of hour, in
// Paris, New York and Apia, for weekly, monthly (with ordinals, and from the 29th-31st) and
// yearly rules.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "calendar/ics_reader.h"
#include "calendar/ics_writer.h"
#include "calendar/invitation_mail.h"
#include "calendar/invitations.h"
#include "calendar/listed_zone.h"
#include "calendar/recurrence.h"
#include "calendar/store.h"
#include "core/files.h"
#include "mime/message.h"
#include "support/temp_home.h"

namespace ovmail::calendar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// What the other program prints, as JSON.
nlohmann::json other_program_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  const auto read = nlohmann::json::parse(out, nullptr, false);
  if (read.is_discarded()) ADD_FAILURE() << "the other program failed: " << out;
  return read;
}

Instant utc_day(int y, unsigned m, unsigned d) {
  return Instant{date::sys_days{date::year{y} / m / d}};
}

// What the other program finds in each calendar of the given files; `means` tells it the zone
// of a TZID that names none ("NAME=ZONE").
nlohmann::json read_by_other_program(Instant from, Instant to, const std::vector<fs::path>& files,
                                     const char* means = nullptr) {
  std::string command =
      "/usr/bin/python3 " OVMAIL_ICS_EXPANDER " " + format_ics_utc(from) + " " + format_ics_utc(to);
  if (means != nullptr) command += " '--tzid=" + std::string(means) + "'";
  for (const fs::path& file : files) command += " " + file.string();
  return other_program_output(command);
}

// The invitation of a mail that carries the calendar text, as the program finds it.
std::optional<FoundInvitation> invitation_in_mail(const std::string& text) {
  const auto message = mime::Message::parse(
      "From: alice@example.org\r\nTo: moi@example.org\r\nSubject: Réunion\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/calendar; method=REQUEST; charset=UTF-8\r\n\r\n" +
      text);
  if (!message) return std::nullopt;
  return find_invitation(*message);
}

class OtherReadersTest : public testsupport::TempHomeTest {
 protected:
  void TearDown() override {
    ::setenv("TZ", "Europe/Paris", 1);
    TempHomeTest::TearDown();
  }
};

TEST_F(OtherReadersTest, EveryOccurrenceAtTheSameInstant) {
  struct Case {
    const char* machine;  // the machine's zone
    const char* zone;     // the series' own zone, "" for the machine's
    const char* start;    // wall-clock start in the series' zone
    const char* rule;
    bool all_day = false;
    const char* exdate = nullptr;  // wall-clock, in the series' zone
  };
  const Case cases[] = {
      {"Europe/Paris", "", "20250317T090000", "FREQ=WEEKLY;COUNT=4"},
      {"Europe/Paris", "", "20251013T090000", "FREQ=WEEKLY;COUNT=5"},
      {"Europe/Paris", "", "20250310T090000", "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=8", false,
       "20250331T090000"},
      {"Europe/Paris", "", "20250328T090000", "FREQ=DAILY;UNTIL=20250401T080000Z"},
      {"Europe/Paris", "", "20250311T103000", "FREQ=MONTHLY;BYDAY=2TU;COUNT=9"},
      {"Europe/Paris", "", "20250131T090000", "FREQ=MONTHLY;COUNT=12"},
      {"Europe/Paris", "", "20250130T180000", "FREQ=MONTHLY;INTERVAL=1;COUNT=12"},
      {"Europe/Paris", "", "20250129T090000", "FREQ=MONTHLY;COUNT=14"},
      {"Europe/Paris", "", "20250330T100000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;COUNT=3"},
      {"Europe/Paris", "", "20240229T090000", "FREQ=YEARLY;COUNT=5"},
      {"Europe/Paris", "", "20251026T000000", "FREQ=WEEKLY;COUNT=4", true},
      // Another zone's series on a machine of Paris: New York changes hour three weeks earlier.
      {"Europe/Paris", "America/New_York", "20250303T090000", "FREQ=WEEKLY;COUNT=6"},
      {"Europe/Paris", "America/New_York", "20251020T090000", "FREQ=WEEKLY;BYDAY=MO,TH;COUNT=6"},
      {"America/New_York", "", "20251027T090000", "FREQ=WEEKLY;COUNT=3"},
      {"America/New_York", "", "20250131T090000", "FREQ=MONTHLY;BYDAY=-1FR;COUNT=12"},
      {"America/New_York", "", "20250309T090000", "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU;COUNT=3"},
      // Samoa's last changes of hour: summer time from 27 September 2020 to 4 April 2021.
      {"Pacific/Apia", "", "20200920T090000", "FREQ=WEEKLY;COUNT=3"},
      {"Pacific/Apia", "", "20210321T090000", "FREQ=WEEKLY;COUNT=4"},
      {"Europe/Paris", "Pacific/Apia", "20200916T090000", "FREQ=MONTHLY;BYDAY=3WE;COUNT=8"},
      // Hours, minutes and seconds of the day, into the skipped hour and the repeated one.
      {"Europe/Paris", "", "20250328T090000", "FREQ=DAILY;BYHOUR=2,9;BYMINUTE=30;COUNT=8"},
      {"Europe/Paris", "", "20251024T013000", "FREQ=DAILY;BYHOUR=2,14;BYMINUTE=15,45;COUNT=16"},
      {"Europe/Paris", "", "20251025T020000", "FREQ=WEEKLY;BYDAY=SA,SU;BYMINUTE=0,30;COUNT=6"},
      {"America/New_York", "", "20251101T013000", "FREQ=DAILY;BYSECOND=0,30;COUNT=6"},
      {"Europe/Paris", "", "20250301T090000",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYHOUR=9,17;BYSETPOS=1,-1;COUNT=8"},
      // Days of the year and weeks of the year, counted from either end.
      {"America/New_York", "", "20250101T090000", "FREQ=YEARLY;BYYEARDAY=1,-1,100,-300;COUNT=8"},
      {"America/New_York", "", "20250101T090000",
       "FREQ=YEARLY;BYYEARDAY=-1,-2,-3,-4,-5,-6,-7;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=3"},
      {"Europe/Paris", "America/New_York", "20250303T080000",
       "FREQ=YEARLY;BYWEEKNO=10,-1;BYDAY=MO,SU;BYHOUR=8,20;COUNT=12"},
      {"Europe/Paris", "", "20250101T100000", "FREQ=YEARLY;BYWEEKNO=1,13;WKST=SU;BYDAY=SU,MO"},
      {"Europe/Paris", "", "20241230T090000", "FREQ=YEARLY;BYWEEKNO=1;BYDAY=MO"},
      {"Europe/Paris", "", "20260101T090000", "FREQ=YEARLY;BYWEEKNO=-1;BYDAY=FR;COUNT=4"},
      {"Europe/Paris", "", "20250104T110000",
       "FREQ=YEARLY;BYWEEKNO=-53,53,26;BYMONTH=1,6,12;BYDAY=SA,SU"},
  };
  settings::Account account;
  account.email = "moi@example.org";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + c.zone + " " + c.start + " " + c.rule);
    ::setenv("TZ", c.machine, 1);
    fs::remove(calendar_file_path());
    const date::time_zone* zone = date::locate_zone(*c.zone ? c.zone : c.machine);
    const auto wall = [zone](const char* text) {
      return zone_to_utc(zone, *parse_ics_local_datetime(text)).value();
    };
    Event event;
    event.uid = "serie@ovmail";
    event.summary = "Série";
    event.start = wall(c.start);
    event.end = c.all_day ? zone_to_utc(zone, LocalTime{floor<date::days>(
                                                  zone->to_local(floor<seconds>(event.start)))} +
                                                  date::days(1))
                                .value()
                          : event.start + minutes(45);
    event.allDay = c.all_day;
    event.zone = c.zone;
    event.rrule = c.rule;
    if (c.exdate) event.exdates = {wall(c.exdate)};
    event.organizerEmail = account.email;
    event.attendees = {{"bob@example.org", "Bob", "NEEDS-ACTION"}};
    upsert_event_in_store(event);
    const auto mail = build_invitation_mail(account, {"bob@example.org"}, "Invitation : Série",
                                            "<p>Série</p>", "REQUEST", event);
    const fs::path mail_file = home / "invitation.eml";
    write_file_atomic(mail_file, mail.text);

    // Whole UTC days around the series, far from any occurrence's start.
    const Instant from = floor<date::days>(event.start) - date::days(1);
    const Instant to = from + date::days(3 * 366);
    std::vector<std::string> ours;
    const auto answer = nlohmann::json::parse(
        cal_between(duration_cast<milliseconds>(from.time_since_epoch()).count(),
                    duration_cast<milliseconds>(to.time_since_epoch()).count(), {}));
    for (const auto& occurrence : answer) {
      const Instant start = parse_instant(occurrence["start"].get<std::string>()).value();
      ours.push_back(c.all_day ? date::format("%F", floor<date::days>(to_local(start)))
                               : format_instant(start));
    }
    EXPECT_FALSE(ours.empty());
    const auto theirs = read_by_other_program(from, to, {calendar_file_path(), mail_file});
    // The file, then the mail's two calendar parts (inline and attached).
    ASSERT_EQ(theirs.size(), 3u) << theirs.dump();
    for (const auto& found : theirs) {
      EXPECT_EQ(found.get<std::vector<std::string>>(), ours);
    }
  }
}

// The starts cal_between answers over a period.
std::vector<std::string> our_starts(Instant from, Instant to) {
  std::vector<std::string> out;
  const auto answer = nlohmann::json::parse(
      cal_between(duration_cast<milliseconds>(from.time_since_epoch()).count(),
                  duration_cast<milliseconds>(to.time_since_epoch()).count(), {}));
  for (const auto& occurrence : answer) out.push_back(occurrence["start"].get<std::string>());
  return out;
}

// Zones as Windows programs define them: observances from 1601 with yearly rules.
std::string vtimezone(const std::string& tzid, const char* standard, const char* daylight,
                      const char* to_summer, const char* to_winter) {
  return "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n" +
         "TZOFFSETFROM:" + daylight + "\r\nTZOFFSETTO:" + standard + "\r\nRRULE:" + to_winter +
         "\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:" +
         standard + "\r\nTZOFFSETTO:" + daylight + "\r\nRRULE:" + to_summer +
         "\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
}

std::string sydney(const std::string& tzid) {
  return vtimezone(tzid, "+1000", "+1100", "FREQ=YEARLY;BYDAY=1SU;BYMONTH=10",
                   "FREQ=YEARLY;BYDAY=1SU;BYMONTH=4");
}

std::string central_europe(const std::string& tzid) {
  return vtimezone(tzid, "+0100", "+0200", "FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3",
                   "FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10");
}

// Calendars as other programs write them (their PRODID, their zones and names, their rules),
// read by the program and by the other program: every occurrence at the same instant, from
// the file, and from the calendar file the program writes once their invitation is answered.
TEST_F(OtherReadersTest, OtherProgramsCalendarsReadAsTheyMeantThem) {
  struct Case {
    const char* machine;
    std::string zones;  // the file's VTIMEZONE components
    std::string start;  // DTSTART's parameters and value
    const char* rule;
    const char* means = nullptr;  // for the other program: the zone of a TZID without VTIMEZONE
  };
  const std::string label = "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna";
  const Case cases[] = {
      // Their own zone under a TZID that names none, across both changes of hour.
      {"Europe/Paris", sydney("Customized Time Zone"),
       ";TZID=\"Customized Time Zone\":20250324T090000", "FREQ=WEEKLY;COUNT=30"},
      {"America/New_York", central_europe("GMT +0100 (Standard) / GMT +0200 (Daylight)"),
       ";TZID=\"GMT +0100 (Standard) / GMT +0200 (Daylight)\":20250303T090000",
       "FREQ=WEEKLY;COUNT=40"},
      {"Europe/Paris", sydney("AUS Eastern Standard Time"),
       ";TZID=AUS Eastern Standard Time:20250324T090000", "FREQ=WEEKLY;COUNT=30"},
      {"America/New_York", central_europe(label), ";TZID=\"" + label + "\":20250303T090000",
       "FREQ=WEEKLY;COUNT=40"},
      // Windows names and labels alone.
      {"Europe/Paris", "", ";TZID=AUS Eastern Standard Time:20250303T090000",
       "FREQ=WEEKLY;COUNT=40", "AUS Eastern Standard Time=Australia/Sydney"},
      {"Europe/Paris", "", ";TZID=US Mountain Standard Time:20250303T090000",
       "FREQ=WEEKLY;COUNT=40", "US Mountain Standard Time=America/Phoenix"},
      {"Europe/Paris", "", ";TZID=\"(UTC+09:30) Adelaide\":20250303T090000", "FREQ=WEEKLY;COUNT=40",
       "(UTC+09:30) Adelaide=Australia/Adelaide"},
      {"Europe/Paris", "", ";TZID=\"(UTC+10:00) Hobart\":20250303T090000", "FREQ=WEEKLY;COUNT=40",
       "(UTC+10:00) Hobart=Australia/Hobart"},
      {"Europe/Paris", "", ";TZID=\"(UTC+02:00) Cairo\":20250303T090000", "FREQ=WEEKLY;COUNT=40",
       "(UTC+02:00) Cairo=Africa/Cairo"},
      {"Europe/Paris", "", ";TZID=\"(UTC-04:00) Santiago\":20250303T090000", "FREQ=WEEKLY;COUNT=40",
       "(UTC-04:00) Santiago=America/Santiago"},
      {"Europe/Paris", "", ";TZID=\"(UTC-03:30) Newfoundland\":20250303T090000",
       "FREQ=WEEKLY;COUNT=40", "(UTC-03:30) Newfoundland=America/St_Johns"},
      {"Europe/Paris", "", ";TZID=\"(UTC+12:45) Chatham Islands\":20250303T090000",
       "FREQ=WEEKLY;COUNT=40", "(UTC+12:45) Chatham Islands=Pacific/Chatham"},
      // Their monthly rules from the 29th-31st and yearly from 29 February skip months.
      {"Europe/Paris", central_europe("Europe/Paris"), ";TZID=Europe/Paris:20250131T090000",
       "FREQ=MONTHLY;COUNT=8"},
      {"Europe/Paris", central_europe("Europe/Paris"), ";TZID=Europe/Paris:20250130T090000",
       "FREQ=MONTHLY;COUNT=14"},
      {"Europe/Paris", central_europe("Europe/Paris"), ";TZID=Europe/Paris:20250129T090000",
       "FREQ=MONTHLY;INTERVAL=1;COUNT=14"},
      {"Europe/Paris", central_europe("Europe/Paris"), ";TZID=Europe/Paris:20240229T090000",
       "FREQ=YEARLY;COUNT=2"},
      // Their UTC starts step in UTC.
      {"Europe/Paris", "", ":20250317T080000Z", "FREQ=WEEKLY;COUNT=4"},
      {"America/New_York", "", ":20251020T130000Z", "FREQ=WEEKLY;BYDAY=MO,TH;COUNT=6"},
      {"Europe/Paris", "", ":20251023T080000Z", "FREQ=DAILY;COUNT=6"},
  };
  const Instant from = utc_day(2024, 1, 1);
  const Instant to = utc_day(2029, 1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.machine) + " " + c.start + " " + c.rule);
    ::setenv("TZ", c.machine, 1);
    const std::string text =
        "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda 9//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n" +
        c.zones + "BEGIN:VEVENT\r\nUID:autre-1\r\nDTSTAMP:20250101T000000Z\r\nDTSTART" + c.start +
        "\r\nDURATION:PT45M\r\nRRULE:" + c.rule +
        "\r\nSUMMARY:Réunion\r\nORGANIZER:mailto:alice@example.org\r\n"
        "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:moi@example.org\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    const fs::path theirs_file = home / "autre.ics";
    write_file_atomic(theirs_file, text);
    const auto theirs = read_by_other_program(from, to, {theirs_file}, c.means);
    ASSERT_EQ(theirs.size(), 1u) << theirs.dump();
    const auto expected = theirs[0].get<std::vector<std::string>>();
    EXPECT_FALSE(expected.empty());

    // Their file as the calendar.
    create_private_dirs(calendar_file_path().parent_path());
    write_file_atomic(calendar_file_path(), text);
    EXPECT_EQ(our_starts(from, to), expected) << "their file";

    // Their invitation, answered: stored in our file, which the other program reads alike.
    const auto found = invitation_in_mail(text);
    ASSERT_TRUE(found);
    fs::remove(calendar_file_path());
    store_invitation_events({found->event});
    EXPECT_EQ(our_starts(from, to), expected) << "the answered invitation";
    const auto reread = read_by_other_program(from, to, {calendar_file_path()});
    ASSERT_EQ(reread.size(), 1u) << reread.dump();
    EXPECT_EQ(reread[0].get<std::vector<std::string>>(), expected)
        << read_file(calendar_file_path()).value_or("");
  }
}

// "+0130", "-1100": an offset in minutes as a VTIMEZONE writes it.
std::string offset_text(int minutes) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%c%02d%02d", minutes < 0 ? '-' : '+',
                std::abs(minutes) / 60, std::abs(minutes) % 60);
  return buffer;
}

// A thousand zones of their own in one calendar, each with its own offsets and days of change
// (north and south, by rules from 1601, from later years, by rules that ended, or listed as
// RDATEs), and a series in each across its changes.
std::string thousand_zones() {
  std::string text = "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda 9//EN\r\nVERSION:2.0\r\n";
  for (int i = 0; i < 1'000; ++i) {
    const std::string tzid = "Bureau " + std::to_string(i);
    const int standard = (i % 48 - 22) * 30;  // -11:00 to +12:30
    const int daylight = standard + (i % 7 == 0 ? 30 : 60);
    const bool south = i % 2 == 1;
    const unsigned to_summer = south ? 10 : 3 + i % 2;
    const unsigned to_winter = south ? 4 : 10 + i % 3 % 2;
    const std::string sunday = i % 3 == 0 ? "-1SU" : i % 3 == 1 ? "1SU" : "2SU";
    const auto observance = [&](const char* kind, int from, int to, const std::string& start,
                                const std::string& more) {
      return std::string("BEGIN:") + kind + "\r\nDTSTART:" + start +
             "\r\nTZOFFSETFROM:" + offset_text(from) + "\r\nTZOFFSETTO:" + offset_text(to) +
             "\r\n" + more + "END:" + kind + "\r\n";
    };
    std::string zone = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
    if (i % 4 == 3) {
      // Listed: the last Sunday of the month of change, 2023 to 2027.
      const auto day = [](int year, unsigned month) {
        return date::format("%Y%m%d",
                            date::sys_days{date::year{year} / month / date::Sunday[date::last]});
      };
      std::string summers;
      std::string winters;
      for (int year = 2024; year <= 2027; ++year) {
        summers += (summers.empty() ? "RDATE:" : ",") + day(year, to_summer) + "T020000";
        winters += (winters.empty() ? "RDATE:" : ",") + day(year, to_winter) + "T030000";
      }
      zone += observance("DAYLIGHT", standard, daylight, day(2023, to_summer) + "T020000",
                         summers + "\r\n");
      zone += observance("STANDARD", daylight, standard, day(2023, to_winter) + "T030000",
                         winters + "\r\n");
    } else if (i % 4 == 2) {
      // Rules that ended (UNTIL, in wall-clock time as some programs write it), then new rules
      // from 2007, or summer time kept for good from 2016.
      const auto rule = [&](unsigned month, const std::string& day, const char* until) {
        return "RRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(month) + ";BYDAY=" + day + until +
               "\r\n";
      };
      const char* until = i % 8 == 2 ? ";UNTIL=20061231T000000" : ";UNTIL=20151231T000000";
      zone += observance("DAYLIGHT", standard, daylight, "19870101T020000",
                         rule(to_summer, "1SU", until));
      zone += observance("STANDARD", daylight, standard, "19870101T030000",
                         rule(to_winter, "-1SU", until));
      if (i % 8 == 2) {
        zone += observance("DAYLIGHT", standard, daylight, "20070101T020000",
                           rule(to_summer, sunday, ""));
        zone += observance("STANDARD", daylight, standard, "20070101T030000",
                           rule(to_winter, sunday, ""));
      } else {
        zone += observance("STANDARD", daylight, daylight, "20161030T030000", "");
      }
    } else {
      const std::string since = i % 4 == 0 ? "1601" : std::to_string(1970 + i % 40);
      zone += observance(
          "DAYLIGHT", standard, daylight, since + "0101T020000",
          "RRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(to_summer) + ";BYDAY=" + sunday + "\r\n");
      zone += observance(
          "STANDARD", daylight, standard, since + "0101T030000",
          "RRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(to_winter) + ";BYDAY=" + sunday + "\r\n");
    }
    text += zone + "END:VTIMEZONE\r\n";
    text += "BEGIN:VEVENT\r\nUID:bureau-" + std::to_string(i) +
            "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=" + tzid + ":2025020" +
            std::to_string(3 + i % 5) + "T090000\r\nDURATION:PT30M\r\nRRULE:" +
            (i % 2 ? "FREQ=MONTHLY;COUNT=12" : "FREQ=WEEKLY;INTERVAL=4;COUNT=14") +
            "\r\nSUMMARY:Point\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

// An invitation of another program: its zone, and a weekly series in it.
std::string invitation_in(const std::string& uid, const std::string& zone,
                          const std::string& tzid) {
  return "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda 9//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n" +
         zone + "BEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=" + tzid +
         ":20250303T090000\r\nDURATION:PT45M\r\nRRULE:FREQ=WEEKLY;COUNT=40\r\n"
         "SUMMARY:Réunion\r\nORGANIZER:mailto:alice@example.org\r\n"
         "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:moi@example.org\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n";
}

// Zones that other programs define are each read on their own, however many and however large
// the others: every occurrence at the instant the other program finds in their files, from
// their file as the calendar, or from the calendar file written as their invitations are
// answered one after the other.
TEST_F(OtherReadersTest, EachZoneOfTheirOwnReadsAlone) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> calendars;
    bool invitations;  // answered in turn; else the one calendar is the file
  };
  const Case cases[] = {
      {"1,000 zones of their own in one file", [] { return std::vector{thousand_zones()}; }, false},
      {"an invitation whose zone lists 200,000 changes, then an ordinary one",
       [] {
         return std::vector{
             invitation_in("atelier", testing::listed_zone("Horaire de l'atelier", 200'000),
                           "Horaire de l'atelier"),
             invitation_in("lyon", central_europe("Bureau de Lyon"), "Bureau de Lyon")};
       },
       true},
  };
  const Instant from = utc_day(2025, 1, 1);
  const Instant to = utc_day(2027, 1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> files;
    std::vector<std::string> texts = c.calendars();
    for (const std::string& text : texts) {
      files.push_back(home / ("autre-" + std::to_string(files.size()) + ".ics"));
      write_file_atomic(files.back(), text);
    }
    std::vector<std::string> expected;
    for (const auto& found : read_by_other_program(from, to, files)) {
      for (const auto& start : found) expected.push_back(start.get<std::string>());
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_FALSE(expected.empty());

    create_private_dirs(calendar_file_path().parent_path());
    fs::remove(calendar_file_path());
    if (!c.invitations) {
      write_file_atomic(calendar_file_path(), texts.front());
      EXPECT_EQ(our_starts(from, to), expected);
      continue;
    }
    for (const std::string& text : texts) {
      const auto message = mime::Message::parse(
          "From: alice@example.org\r\nTo: moi@example.org\r\nSubject: Réunion\r\n"
          "MIME-Version: 1.0\r\nContent-Type: text/calendar; method=REQUEST; "
          "charset=UTF-8\r\n\r\n" +
          text);
      ASSERT_TRUE(message);
      const auto found = find_invitation(*message);
      ASSERT_TRUE(found);
      store_invitation_events({found->event});
    }
    EXPECT_EQ(our_starts(from, to), expected);
    const auto reread = read_by_other_program(from, to, {calendar_file_path()});
    ASSERT_EQ(reread.size(), 1u);
    EXPECT_EQ(reread[0].get<std::vector<std::string>>(), expected);
  }
}

// A calendar file that another program began with a byte-order mark stays one calendar: the
// saved event goes inside it, and both programs read both events.
TEST_F(OtherReadersTest, AFileWithAByteOrderMarkStaysOneCalendar) {
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(),
                    "\xEF\xBB\xBF"
                    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Autre//FR\r\n"
                    "BEGIN:VEVENT\r\nUID:theirs@x\r\nDTSTART:20250301T080000Z\r\n"
                    "DTEND:20250301T090000Z\r\nSUMMARY:Le leur\r\nEND:VEVENT\r\n"
                    "END:VCALENDAR\r\n");
  Event event;
  event.uid = "ours@ovmail";
  event.summary = "Le nôtre";
  event.start = parse_instant("2025-03-02T08:00:00Z").value();
  event.end = event.start + hours(1);
  upsert_event_in_store(event);

  std::vector<std::string> uids;
  for (const Event& stored : load_calendar()) uids.push_back(stored.uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"theirs@x", "ours@ovmail"}));
  EXPECT_EQ(other_program_output("/usr/bin/python3 " OVMAIL_ICS_CALENDARS " " +
                                 calendar_file_path().string()),
            nlohmann::json::parse(R"([["theirs@x", "ours@ovmail"]])"));
  // The mark stays where the other program put it.
  EXPECT_TRUE(read_file(calendar_file_path())
                  .value_or("")
                  .starts_with("\xEF\xBB\xBF"
                               "BEGIN:VCALENDAR\r\n"));
}

// Each occurrence that cal_between answers over a period, "START/END": instants for timed
// events, local dates (the end's excluded) for all-day ones.
std::vector<std::string> our_occurrences(Instant from, Instant to) {
  std::vector<std::string> out;
  const auto answer = nlohmann::json::parse(
      cal_between(duration_cast<milliseconds>(from.time_since_epoch()).count(),
                  duration_cast<milliseconds>(to.time_since_epoch()).count(), {}));
  for (const auto& occurrence : answer) {
    const Instant start = parse_instant(occurrence["start"].get<std::string>()).value();
    const Instant end = parse_instant(occurrence["end"].get<std::string>()).value();
    if (occurrence["event"]["allDay"].get<bool>()) {
      out.push_back(date::format("%F", floor<date::days>(to_local(start))) + "/" +
                    date::format("%F", floor<date::days>(to_local(end))));
    } else {
      out.push_back(format_instant(start) + "/" + format_instant(end));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What the other program finds, occurrence by occurrence with its end, in each calendar.
nlohmann::json occurrences_by_other_program(Instant from, Instant to, const fs::path& file) {
  return other_program_output("/usr/bin/python3 " OVMAIL_ICS_RECURRENCE_SETS " " +
                              format_ics_utc(from) + " " + format_ics_utc(to) + " Europe/Paris " +
                              file.string());
}

// Dates and lengths as other programs write them: every occurrence at the same instants, its
// end included, for the program and for the other program, from their file and from ours once
// their invitation is answered.
TEST_F(OtherReadersTest, OtherProgramsDatesAndLengthsReadAsTheyMeantThem) {
  struct Case {
    const char* what;
    std::string lines;      // the event's own lines
    std::string more = {};  // other components of the calendar
  };
  const std::string weekly =
      "DTSTART;TZID=Europe/Paris:20250317T090000\r\nDTEND;TZID=Europe/Paris:20250317T100000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=3\r\n";
  const Case cases[] = {
      {"a duration before the start", "DURATION:PT45M\r\nDTSTART:20250317T080000Z\r\n"},
      {"a duration before the start of a series",
       "DURATION:PT45M\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\nDTSTART;TZID=Europe/"
       "Paris:20250324T090000\r\n"},
      {"a day across the change to summer time",
       "DTSTART;TZID=Europe/Paris:20250329T090000\r\nDURATION:P1D\r\n"},
      {"a day each week across the change to summer time",
       "DTSTART;TZID=Europe/"
       "Paris:20250322T090000\r\nDURATION:P1D\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"},
      {"a week across the change to winter time",
       "DTSTART;TZID=Europe/Paris:20251020T090000\r\nDURATION:P1W\r\n"},
      {"a week every other week across the change to winter time",
       "DTSTART;TZID=Europe/Paris:20251006T090000\r\nDURATION:P1W\r\n"
       "RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=3\r\n"},
      {"a day and hours across New York's change",
       "DTSTART;TZID=America/New_York:20251101T090000\r\nDURATION:P1DT2H\r\n"
       "RRULE:FREQ=DAILY;COUNT=3\r\n"},
      {"whole days across both changes",
       "DTSTART;VALUE=DATE:20250329\r\nDURATION:P1D\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"},
      {"a whole week across the change to winter time",
       "DTSTART;VALUE=DATE:20251020\r\nDURATION:P1W\r\n"},
      {"dates in the start's zone",
       weekly + "RDATE;TZID=Europe/Paris:20250319T140000,20250402T140000\r\n"},
      {"dates in UTC, one of them the rule's",
       weekly + "RDATE:20250320T130000Z,20250324T080000Z\r\n"},
      {"a date without zone", weekly + "RDATE:20250321T100000\r\n"},
      {"a date in another zone", weekly + "RDATE;TZID=America/New_York:20250312T090000\r\n"},
      {"whole days",
       "DTSTART;VALUE=DATE:20250317\r\nDTEND;VALUE=DATE:20250318\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
       "RDATE;VALUE=DATE:20250319,20250330\r\nEXDATE;VALUE=DATE:20250324\r\n"},
      {"periods", weekly + "RDATE;VALUE=PERIOD;TZID=Europe/Paris:20250320T140000/20250320T173000,"
                           "20250329T090000/P1D\r\nRDATE;VALUE=PERIOD:20250321T080000Z/PT2H\r\n"},
      {"dates without a rule",
       "DTSTART;TZID=Europe/Paris:20250317T090000\r\nDURATION:PT1H\r\n"
       "RDATE;TZID=Europe/Paris:20250318T090000,20250401T090000,20250408T090000\r\n"
       "EXDATE;TZID=Europe/Paris:20250401T090000\r\n"},
      {"a date taken out and a date moved",
       "DTSTART;TZID=Europe/Paris:20250317T090000\r\nDTEND;TZID=Europe/Paris:20250317T100000\r\n"
       "RRULE:FREQ=WEEKLY;COUNT=2\r\nRDATE;TZID=Europe/Paris:20250319T140000,20250326T140000\r\n"
       "EXDATE;TZID=Europe/Paris:20250326T140000\r\n",
       "BEGIN:VEVENT\r\nUID:autre\r\nDTSTAMP:20250101T000000Z\r\n"
       "RECURRENCE-ID;TZID=Europe/Paris:20250319T140000\r\n"
       "DTSTART;TZID=Europe/Paris:20250319T160000\r\nDTEND;TZID=Europe/Paris:20250319T170000\r\n"
       "SUMMARY:Réunion déplacée\r\nEND:VEVENT\r\n"},
      {"a byte that is not UTF-8", weekly + "LOCATION:Salle \xe9t\xe9\r\n",
       "BEGIN:VEVENT\r\nUID:autre-2\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250318T120000Z\r\n"
       "DTEND:20250318T130000Z\r\nSUMMARY:D\xe9jeuner\r\nEND:VEVENT\r\n"},
      // Rules and lengths at their bounds, that both programs read alike.
      {"the fifth Friday, in the months that have one",
       "DTSTART;TZID=Europe/Paris:20250530T090000\r\nDURATION:PT1H\r\n"
       "RRULE:FREQ=MONTHLY;BYDAY=5FR;COUNT=3\r\n"},
      {"the fifth Friday from the end of the month",
       "DTSTART;TZID=Europe/Paris:20250502T090000\r\nDURATION:PT1H\r\n"
       "RRULE:FREQ=MONTHLY;BYDAY=-5FR;COUNT=3\r\n"},
      {"an end at the start", "DTSTART:20250317T080000Z\r\nDTEND:20250317T080000Z\r\n"},
      {"a duration that cannot be read beside an end",
       "DTSTART;TZID=Europe/Paris:20250317T090000\r\nDTEND;TZID=Europe/Paris:20250317T100000\r\n"
       "DURATION:P1Y\r\n"},
  };
  ::setenv("TZ", "Europe/Paris", 1);
  const Instant from = utc_day(2025, 1, 1);
  const Instant to = utc_day(2026, 1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text =
        "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda 9//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n"
        "BEGIN:VEVENT\r\nUID:autre\r\nDTSTAMP:20250101T000000Z\r\n" +
        c.lines +
        "SUMMARY:Réunion\r\nORGANIZER:mailto:alice@example.org\r\n"
        "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:moi@example.org\r\nEND:VEVENT\r\n" +
        c.more + "END:VCALENDAR\r\n";
    const fs::path theirs_file = home / "autre.ics";
    write_file_atomic(theirs_file, text);
    const auto theirs = occurrences_by_other_program(from, to, theirs_file);
    ASSERT_EQ(theirs.size(), 1u) << theirs.dump();
    const auto expected = theirs[0].get<std::vector<std::string>>();
    EXPECT_FALSE(expected.empty());

    create_private_dirs(calendar_file_path().parent_path());
    write_file_atomic(calendar_file_path(), text);
    EXPECT_EQ(our_occurrences(from, to), expected) << "their file";

    const auto found = invitation_in_mail(text);
    ASSERT_TRUE(found);
    std::vector<Event> set = found->occurrences;
    set.insert(set.begin(), found->event);
    fs::remove(calendar_file_path());
    store_invitation_events(set);
    // Their other events are no part of the invitation.
    const auto ours = our_occurrences(from, to);
    const auto reread = occurrences_by_other_program(from, to, calendar_file_path());
    ASSERT_EQ(reread.size(), 1u) << reread.dump();
    EXPECT_EQ(reread[0].get<std::vector<std::string>>(), ours)
        << read_file(calendar_file_path()).value_or("");
    if (c.more.find("RECURRENCE-ID") != std::string::npos || c.more.empty()) {
      EXPECT_EQ(ours, expected) << "the answered invitation";
    }
  }
}

// Another program's event with its lines and the calendar around it.
std::string their_calendar(const std::string& lines, const std::string& zones = {}) {
  return "BEGIN:VCALENDAR\r\nPRODID:-//Autre//Agenda 9//EN\r\nVERSION:2.0\r\n"
         "METHOD:REQUEST\r\n" +
         zones + "BEGIN:VEVENT\r\nUID:autre\r\nDTSTAMP:20250101T000000Z\r\n" + lines +
         "SUMMARY:Réunion\r\nORGANIZER:mailto:alice@example.org\r\n"
         "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:moi@example.org\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n";
}

// Lengths and rules of other programs that name no end or no day: an end that cannot be read or
// lies before the start is none, whole days end at the end of their last day, a rule ending
// before its start gives that start, a rule naming a day no period has its first occurrence,
// an event without start nothing; from their file and once their invitation is answered. The
// other program reads some of these otherwise (an end before the start, nothing for the rule).
TEST_F(OtherReadersTest, OtherProgramsLengthsAndRulesThatNameNothing) {
  struct Case {
    const char* what;
    std::string lines;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> hour = {"2025-03-17T08:00:00Z/2025-03-17T09:00:00Z"};
  const std::string paris = "DTSTART;TZID=Europe/Paris:20250317T090000\r\n";
  const Case cases[] = {
      {"a negative duration", "DTSTART:20250317T080000Z\r\nDURATION:-PT1H\r\n", hour},
      {"a negative duration in days", "DTSTART:20250317T080000Z\r\nDURATION:-P1D\r\n", hour},
      {"an end before the start", "DTSTART:20250317T080000Z\r\nDTEND:20250317T070000Z\r\n", hour},
      {"a duration of nothing", "DTSTART:20250317T080000Z\r\nDURATION:P\r\n", hour},
      {"a duration in years", "DTSTART:20250317T080000Z\r\nDURATION:P1Y\r\n", hour},
      {"no week", "DTSTART:20250317T080000Z\r\nDURATION:P0W\r\n", hour},
      {"no duration", "DTSTART:20250317T080000Z\r\nDURATION:une heure\r\n", hour},
      {"a series with a negative duration",
       paris + "DURATION:-P1D\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n",
       {"2025-03-17T08:00:00Z/2025-03-17T09:00:00Z", "2025-03-24T08:00:00Z/2025-03-24T09:00:00Z"}},
      {"whole days and hours",
       "DTSTART;VALUE=DATE:20250317\r\nDURATION:P1DT12H\r\n",
       {"2025-03-17/2025-03-19"}},
      {"whole days and hours each week",
       "DTSTART;VALUE=DATE:20250317\r\nDURATION:P1DT12H\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n",
       {"2025-03-17/2025-03-19", "2025-03-24/2025-03-26"}},
      {"UNTIL before the years read",
       paris + "DURATION:PT1H\r\nRRULE:FREQ=DAILY;UNTIL=16000101\r\n", hour},
      {"UNTIL before the start",
       paris + "DURATION:PT1H\r\nRRULE:FREQ=WEEKLY;UNTIL=20250101T000000Z\r\n", hour},
      {"a sixth Friday from the end of the month",
       "DTSTART;TZID=Europe/Paris:20250321T090000\r\nDURATION:PT1H\r\n"
       "RRULE:FREQ=MONTHLY;BYDAY=-6FR\r\n",
       {"2025-03-21T08:00:00Z/2025-03-21T09:00:00Z"}},
      {"no start", "DTEND:20250317T090000Z\r\n", {}},
      {"no start, a duration", "DURATION:PT1H\r\nRRULE:FREQ=DAILY\r\n", {}},
  };
  ::setenv("TZ", "Europe/Paris", 1);
  // Until after today: an event without start would show now.
  const Instant from = utc_day(2025, 1, 1);
  const Instant to = floor<date::days>(Instant{system_clock::now()}) + date::days(400);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = their_calendar(c.lines);
    create_private_dirs(calendar_file_path().parent_path());
    write_file_atomic(calendar_file_path(), text);
    EXPECT_EQ(our_occurrences(from, to), c.expected) << "their file";

    const auto found = invitation_in_mail(text);
    EXPECT_EQ(found.has_value(), !c.expected.empty());
    if (!found) continue;
    fs::remove(calendar_file_path());
    store_invitation_events({found->event});
    EXPECT_EQ(our_occurrences(from, to), c.expected)
        << read_file(calendar_file_path()).value_or("");
  }
}

// Recurrence sets as the other program reads them (python's icalendar and dateutil, its answer
// written here once): a zone that lists its changes by RDATE, an RDATE at an instant of the rule,
// an EXDATE of an RDATE, days of the year counted from its end.
TEST_F(OtherReadersTest, RecurrenceSetsAsTheOtherProgramReadsThem) {
  struct Case {
    const char* what;
    std::string lines;
    std::vector<std::string> expected;
    std::string zones = {};
  };
  const std::string listed_changes =
      "BEGIN:VTIMEZONE\r\nTZID:Atelier\r\nBEGIN:STANDARD\r\nDTSTART:20231029T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRDATE:20241027T030000,20251026T030000\r\n"
      "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:20240331T020000\r\nTZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0200\r\nRDATE:20250330T020000\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  const Case cases[] = {
      {"a zone listing its changes",
       "DTSTART;TZID=Atelier:20250115T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=MONTHLY;COUNT=12\r\n",
       {"2025-01-15T08:00:00Z/2025-01-15T09:00:00Z", "2025-02-15T08:00:00Z/2025-02-15T09:00:00Z",
        "2025-03-15T08:00:00Z/2025-03-15T09:00:00Z", "2025-04-15T07:00:00Z/2025-04-15T08:00:00Z",
        "2025-05-15T07:00:00Z/2025-05-15T08:00:00Z", "2025-06-15T07:00:00Z/2025-06-15T08:00:00Z",
        "2025-07-15T07:00:00Z/2025-07-15T08:00:00Z", "2025-08-15T07:00:00Z/2025-08-15T08:00:00Z",
        "2025-09-15T07:00:00Z/2025-09-15T08:00:00Z", "2025-10-15T07:00:00Z/2025-10-15T08:00:00Z",
        "2025-11-15T08:00:00Z/2025-11-15T09:00:00Z", "2025-12-15T08:00:00Z/2025-12-15T09:00:00Z"},
       listed_changes},
      {"a date of the rule's",
       "DTSTART;TZID=Europe/Paris:20250317T090000\r\nDTEND;TZID=Europe/Paris:20250317T100000\r\n"
       "RRULE:FREQ=WEEKLY;COUNT=3\r\nRDATE:20250324T080000Z,20250326T080000Z\r\n",
       {"2025-03-17T08:00:00Z/2025-03-17T09:00:00Z", "2025-03-24T08:00:00Z/2025-03-24T09:00:00Z",
        "2025-03-26T08:00:00Z/2025-03-26T09:00:00Z", "2025-03-31T07:00:00Z/2025-03-31T08:00:00Z"}},
      {"a date taken out",
       "DTSTART;TZID=Europe/Paris:20250317T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\n"
       "RDATE;TZID=Europe/Paris:20250318T090000,20250401T090000\r\n"
       "EXDATE;TZID=Europe/Paris:20250401T090000\r\n",
       {"2025-03-17T08:00:00Z/2025-03-17T09:00:00Z", "2025-03-18T08:00:00Z/2025-03-18T09:00:00Z",
        "2025-03-24T08:00:00Z/2025-03-24T09:00:00Z"}},
      {"days of the year from its end",
       "DTSTART;TZID=America/New_York:20250101T090000\r\nDURATION:PT45M\r\n"
       "RRULE:FREQ=YEARLY;BYYEARDAY=1,-1,100,-300;COUNT=8\r\n",
       {"2025-01-01T14:00:00Z/2025-01-01T14:45:00Z", "2025-03-07T14:00:00Z/2025-03-07T14:45:00Z",
        "2025-04-10T13:00:00Z/2025-04-10T13:45:00Z", "2025-12-31T14:00:00Z/2025-12-31T14:45:00Z",
        "2026-01-01T14:00:00Z/2026-01-01T14:45:00Z", "2026-03-07T14:00:00Z/2026-03-07T14:45:00Z",
        "2026-04-10T13:00:00Z/2026-04-10T13:45:00Z", "2026-12-31T14:00:00Z/2026-12-31T14:45:00Z"}},
  };
  ::setenv("TZ", "Europe/Paris", 1);
  const Instant from = utc_day(2024, 1, 1);
  const Instant to = utc_day(2028, 1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    create_private_dirs(calendar_file_path().parent_path());
    write_file_atomic(calendar_file_path(), their_calendar(c.lines, c.zones));
    EXPECT_EQ(our_occurrences(from, to), c.expected);
  }
}

}  // namespace
}  // namespace ovmail::calendar
