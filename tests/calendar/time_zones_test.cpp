#include "calendar/time_zones.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/flipping_zone.h"
#include "calendar/ics_reader.h"
#include "calendar/ics_writer.h"
#include "calendar/instants.h"
#include "calendar/paris_zone.h"
#include "calendar/vtimezone.h"

namespace ovmail::calendar {
namespace {

using testing::utc;

// The TZIDs that other programs write: IANA names, Windows identifiers and the display labels
// of Windows programs, which name their zone by its cities (their offset as a fallback).
TEST(TimeZonesTest, TzidsMapToTheirZones) {
  struct Case {
    const char* tzid;
    const char* zone;  // nullptr: none
  };
  const Case cases[] = {
      {"Europe/Paris", "Europe/Paris"},
      {"/America/New_York", "America/New_York"},
      {"Romance Standard Time", "Europe/Paris"},
      // Windows names are matched whole: many hold another's name.
      {"AUS Eastern Standard Time", "Australia/Sydney"},
      {"AUS Central Standard Time", "Australia/Darwin"},
      {"US Mountain Standard Time", "America/Phoenix"},
      {"Central Pacific Standard Time", "Pacific/Guadalcanal"},
      {"Central Standard Time (Mexico)", "America/Mexico_City"},
      {"Eastern Standard Time", "America/New_York"},
      {"Old Eastern Standard Time", nullptr},
      // Labels whose cities change hour, or lie at odd offsets.
      {"(UTC+09:30) Adelaide", "Australia/Adelaide"},
      {"(UTC+10:00) Hobart", "Australia/Hobart"},
      {"(UTC+02:00) Cairo", "Africa/Cairo"},
      {"(UTC-04:00) Santiago", "America/Santiago"},
      {"(UTC-03:30) Newfoundland", "America/St_Johns"},
      {"(UTC+12:45) Chatham Islands", "Pacific/Chatham"},
      {"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna", "Europe/Berlin"},
      {"(UTC+01:00) Amsterdam, Berlin, Berne, Rome, Stockholm, Vienne", "Europe/Berlin"},
      {"(UTC+01:00) Bruxelles, Copenhague, Madrid, Paris", "Europe/Paris"},
      {"(UTC-05:00) Eastern Time (US & Canada)", "America/New_York"},
      {"(UTC-05:00) Est (États-Unis et Canada)", "America/New_York"},
      {"(UTC-08:00) Pacific Time (US & Canada)", "America/Los_Angeles"},
      {"(UTC+13:00) Samoa", "Pacific/Apia"},
      {"(UTC) Dublin, Edinburgh, Lisbon, London", "Europe/London"},
      {"(UTC) Coordinated Universal Time", "UTC"},
      // Unknown cities: the label's offset, as a zone without changes of hour.
      {"(UTC+03:00) Nulle part", "Etc/GMT-3"},
      {"(UTC-07:00) Quelque part", "Etc/GMT+7"},
      {"(UTC+05:30) Ailleurs", "Asia/Kolkata"},
      // A city whose zone never has the label's offset is not trusted: the offset is.
      {"(UTC+04:00) Paris", "Etc/GMT-4"},
      {"(UTC+99:00) Nulle part", nullptr},
      {"Zone inconnue", nullptr},
      {"../../etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tzid);
    const date::time_zone* zone = zone_for_tzid(c.tzid);
    if (c.zone == nullptr) {
      EXPECT_EQ(zone, nullptr);
    } else {
      ASSERT_NE(zone, nullptr);
      EXPECT_EQ(zone->name(), date::locate_zone(c.zone)->name());
    }
  }
  // An invitation for 14:00 Berlin time is 13:00 UTC, not 14:00.
  EXPECT_EQ(parse_ics_datetime("20250314T140000",
                               "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna")
                ->instant,
            utc("2025-03-14T13:00:00Z"));
}

// A TZID that names no zone of the database reads by the sender's own VTIMEZONE, which also
// decides over what a Windows name or label seems to say; without one, the name's zone, else
// the machine's.
TEST(TimeZonesTest, TheSendersVtimezoneDecides) {
  // Sydney's rules as Windows programs write them: from 1601, first Sundays of April and
  // October.
  const std::string sydney =
      "BEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+1100\r\nTZOFFSETTO:+1000\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=4\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
      "DTSTART:16010101T020000\r\nTZOFFSETFROM:+1000\r\nTZOFFSETTO:+1100\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=10\r\nEND:DAYLIGHT\r\n";
  const std::string fixed_five =
      "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\n"
      "END:STANDARD\r\n";
  struct Case {
    const char* tzid;
    std::string observances;  // empty: no VTIMEZONE
    const char* wall;
    const char* instant;
  };
  const Case cases[] = {
      {"Customized Time Zone", sydney, "20250115T090000", "2025-01-14T22:00:00Z"},
      {"Customized Time Zone", sydney, "20250715T090000", "2025-07-14T23:00:00Z"},
      // The hour skipped on 5 October and the one repeated on 6 April.
      {"Customized Time Zone", sydney, "20251005T023000", "2025-10-04T16:30:00Z"},
      {"Customized Time Zone", sydney, "20250406T023000", "2025-04-05T15:30:00Z"},
      {"(UTC+10:00) Hobart", fixed_five, "20250715T090000", "2025-07-15T04:00:00Z"},
      {"AUS Eastern Standard Time", fixed_five, "20250715T090000", "2025-07-15T04:00:00Z"},
      {"AUS Eastern Standard Time", "", "20250115T090000", "2025-01-14T22:00:00Z"},
      // A database name keeps the database's rules.
      {"Europe/Paris", fixed_five, "20250715T090000", "2025-07-15T07:00:00Z"},
      {"Customized Time Zone", "", "20250715T090000", "2025-07-15T07:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tzid) + " " + c.wall + (c.observances.empty() ? "" : " +VTIMEZONE"));
    const std::string zone = c.observances.empty()
                                 ? std::string()
                                 : "BEGIN:VTIMEZONE\r\nTZID:" + std::string(c.tzid) + "\r\n" +
                                       c.observances + "END:VTIMEZONE\r\n";
    const std::string text = "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\nVERSION:2.0\r\n" + zone +
                             "BEGIN:VEVENT\r\nUID:u\r\nDTSTART;TZID=\"" + c.tzid + "\":" + c.wall +
                             "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const auto events = parse_ics(text).events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(format_instant(events[0].start), c.instant);
  }
}

// Each zone of a file steps its rules with a COUNT within its own bound: three zones, each
// with two counted rules that step some 7,000 weeks together from 1970 (every Sunday of March,
// then of October), read twice, each at its hour in winter and in summer 2025.
TEST(TimeZonesTest, EachZoneStepsItsCountedRulesOnItsOwn) {
  const auto observance = [](const char* kind, const char* start, const char* from, const char* to,
                             int month) {
    return std::string("BEGIN:") + kind + "\r\nDTSTART:" + start + "\r\nTZOFFSETFROM:" + from +
           "\r\nTZOFFSETTO:" + to + "\r\nRRULE:FREQ=WEEKLY;BYMONTH=" + std::to_string(month) +
           ";BYDAY=SU;COUNT=300\r\nEND:" + kind + "\r\n";
  };
  std::string text = "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\nVERSION:2.0\r\n";
  for (int i = 0; i < 3; ++i) {
    const std::string tzid = "Compte " + std::to_string(i);
    text += "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n" +
            observance("DAYLIGHT", "19700301T020000", "+0100", "+0200", 3) +
            observance("STANDARD", "19701001T030000", "+0200", "+0100", 10) + "END:VTIMEZONE\r\n";
    for (const char* wall : {"20250115T090000", "20250715T090000"}) {
      text += "BEGIN:VEVENT\r\nUID:" + tzid + wall + "\r\nDTSTART;TZID=" + tzid + ":" + wall +
              "\r\nEND:VEVENT\r\n";
    }
  }
  text += "END:VCALENDAR\r\n";
  for (int reading = 0; reading < 2; ++reading) {
    const auto events = parse_ics(text).events;
    ASSERT_EQ(events.size(), 6u);
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(events[i].uid);
      EXPECT_EQ(format_instant(events[i].start),
                i % 2 ? "2025-07-15T07:00:00Z" : "2025-01-15T08:00:00Z");
    }
  }
}

// A zone is written back with its observances only: an event hidden inside another program's
// VTIMEZONE never becomes an event of the calendar file.
TEST(TimeZonesTest, ADefinedZoneIsWrittenBackWithItsObservancesOnly) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\nBEGIN:VTIMEZONE\r\nTZID:Bureau\r\n"
      "BEGIN:VEVENT\r\nUID:cache\r\nDTSTART:20250101T000000Z\r\nEND:VEVENT\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
      "BEGIN:VEVENT\r\nUID:cache-2\r\nEND:VEVENT\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\nUID:serie\r\nDTSTART;TZID=Bureau:20250303T090000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::vector<Event> events = parse_ics(text).events;
  std::erase_if(events, [](const Event& event) { return event.uid != "serie"; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(format_instant(events[0].start), "2025-03-03T06:00:00Z");
  const std::string written = write_ics(std::nullopt, events, FileForm::CalendarFile);
  EXPECT_EQ(written.find("cache"), std::string::npos) << written;
  const auto reread = parse_ics(written).events;
  ASSERT_EQ(reread.size(), 1u) << written;
  EXPECT_EQ(reread[0].start, events[0].start);
  ASSERT_TRUE(reread[0].ownZone.definition);
  EXPECT_EQ(reread[0].ownZone.definition->fingerprint(),
            events[0].ownZone.definition->fingerprint());
}

}  // namespace
}  // namespace ovmail::calendar

namespace ovmail::calendar {
namespace {

// A change a zone lists (RDATE) between two changes its rules give to one offset keeps the
// second of them: winter time from 1 June and again from 14 June each year, summer time listed
// for 10 June 2025 alone. 15 June is winter time again, not the listed summer time, and so is
// 15 December, read from the whole year's changes (no change lies in the weeks around it). A
// change listed at the instant of the first, to a larger offset, holds over it until the
// second: "Juin bis" is at +0300 from 1 June 2025 to 14 June.
TEST(TimeZonesTest, AListedChangeKeepsTheRuleChangesAroundIt) {
  const std::string rules =
      "BEGIN:STANDARD\r\nDTSTART:19700601T000000\r\nTZOFFSETFROM:+0200\r\n"
      "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=1\r\nEND:STANDARD\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19700614T000000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=6;BYMONTHDAY=14\r\nEND:STANDARD\r\n";
  const std::string text =
      "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\n"
      "TZID:Juin\r\n" +
      rules +
      "BEGIN:DAYLIGHT\r\nDTSTART:19700301T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RDATE:20250610T000000\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Juin bis\r\n" +
      rules +
      "BEGIN:DAYLIGHT\r\nDTSTART:20250601T000000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0300\r\n"
      "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  struct Case {
    const char* tzid;
    const char* wall;
    const char* instant;
  };
  const Case cases[] = {
      {"Juin", "20250605T090000", "2025-06-05T08:00:00Z"},
      {"Juin", "20250612T090000", "2025-06-12T07:00:00Z"},
      {"Juin", "20250615T090000", "2025-06-15T08:00:00Z"},
      {"Juin", "20240615T090000", "2024-06-15T08:00:00Z"},
      {"Juin", "20251215T090000", "2025-12-15T08:00:00Z"},
      {"Juin bis", "20250605T090000", "2025-06-05T06:00:00Z"},
      {"Juin bis", "20251215T090000", "2025-12-15T08:00:00Z"},
      {"Juin bis", "20250615T090000", "2025-06-15T08:00:00Z"},
  };
  std::string events;
  for (const Case& c : cases) {
    events += std::string("BEGIN:VEVENT\r\nUID:") + c.tzid + c.wall + "\r\nDTSTART;TZID=" + c.tzid +
              ":" + c.wall + "\r\nEND:VEVENT\r\n";
  }
  const auto read = parse_ics(text + events + "END:VCALENDAR\r\n").events;
  ASSERT_EQ(read.size(), std::size(cases));
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].tzid) + " " + cases[i].wall);
    EXPECT_EQ(format_instant(read[i].start), cases[i].instant);
  }
}

// The weeks that one lookup reads stay while it runs, even past the budget of its reading's
// zones: with a budget of one change, a zone whose rules change the offset every day (+0200 on
// odd days since 1970, +0100 on even ones, from 01:00Z) reads noon around New Year, time and
// again, working out each of its three weeks there once (the last of 2025, its one day 31
// December, and the first of 2026), not again at each span it looks at.
TEST(TimeZonesTest, TheYearsOfALookupStayPastTheBudget) {
  using namespace std::chrono;
  int worked = 0;
  DefinedZone::Rules rules;
  rules.first_year = 1970;
  rules.last_year = 2100;
  rules.days = [&worked](date::local_days first, date::local_days last) {
    ++worked;
    std::vector<DefinedZone::Change> out;
    for (date::sys_days day{first.time_since_epoch()};
         day <= date::sys_days{last.time_since_epoch()}; day += date::days(1)) {
      out.push_back({day + hours(1), day.time_since_epoch().count() % 2 ? hours(2) : hours(1)});
    }
    return out;
  };
  const Zone zone(std::make_shared<const DefinedZone>(
      "Budget", nullptr, "", hours(1), std::vector<DefinedZone::Change>{}, std::move(rules),
      std::make_shared<ZoneYears>(1)));
  for (int round = 0; round < 3; ++round) {
    for (const date::sys_days day :
         {date::sys_days{date::year{2025} / 12 / 31}, date::sys_days{date::year{2026} / 1 / 1}}) {
      const LocalTime noon = LocalTime{day.time_since_epoch()} + hours(12);
      const auto offset = day.time_since_epoch().count() % 2 ? hours(2) : hours(1);
      EXPECT_EQ(zone_to_utc(zone, noon), Instant{day} + hours(12) - offset);
    }
  }
  EXPECT_EQ(worked, 3);
}

// The zones of one reading keep their worked-out years and weeks within one budget, whatever
// their rules: twelve zones read in turn at noon every thirteen weeks from 1970 to 2099, each
// answering as its rules say, and after every lookup the years and weeks kept, and the changes
// they hold, within the budget, a year or week without change costing one. Together they ask
// for far more than it holds: some go and are worked out again when asked.
TEST(TimeZonesTest, TheZonesOfAReadingKeepTheirYearsWithinTheBudget) {
  using namespace std::chrono;
  enum Kind { Paris, Still, Daily };
  const auto vtimezone = [](Kind kind, const std::string& tzid) {
    // A change every day, at three in the morning: +0200 on odd dates, +0100 on even ones.
    if (kind == Daily) return testing::flipping_zone(tzid, 2);
    // Two changes a year, most weeks without any; or a rule of no day, every year of it
    // without change.
    const char* observances =
        kind == Paris
            ? "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\n"
              "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
              "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
              "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
            : "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0300\r\n"
              "TZOFFSETTO:+0300\r\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;"
              "UNTIL=20991231T000000Z\r\nEND:STANDARD\r\n";
    return "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n" + observances + "END:VTIMEZONE\r\n";
  };
  const auto noon_offset = [](Kind kind, date::local_days day) -> seconds {
    if (kind == Still) return hours(3);
    if (kind == Daily) return hours(unsigned(date::year_month_day{day}.day()) % 2 ? 2 : 1);
    // Summer time from the last Sunday of March to the last Sunday of October.
    const date::year year = date::year_month_day{day}.year();
    const date::local_days march{year / date::March / date::Sunday[date::last]};
    const date::local_days october{year / date::October / date::Sunday[date::last]};
    return hours(day >= march && day < october ? 2 : 1);
  };
  struct Case {
    const char* name;
    std::vector<Kind> zones;
  };
  const Case cases[] = {
      {"Paris's rules", std::vector<Kind>(12, Paris)},
      {"a rule of no day", std::vector<Kind>(12, Still)},
      {"a change every day", std::vector<Kind>(12, Daily)},
      {"the three side by side",
       {Paris, Still, Daily, Paris, Still, Daily, Paris, Still, Daily, Paris, Still, Daily}},
  };
  constexpr std::size_t kBudget = 1'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto years = std::make_shared<ZoneYears>(kBudget);
    std::vector<Zone> zones;
    for (std::size_t i = 0; i < c.zones.size(); ++i) {
      const std::string text = vtimezone(c.zones[i], "Zone " + std::to_string(i));
      std::vector<std::string_view> lines;
      for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        lines.emplace_back(std::string_view(text).substr(start, end - start));
        start = end + 2;
      }
      zones.emplace_back(read_vtimezone(lines, nullptr, years));
      ASSERT_TRUE(zones.back());
    }
    ZoneYears::Held most;
    for (date::local_days day{date::year{1970} / 1 / 5};
         day < date::local_days{date::year{2100} / 1 / 1}; day += date::days(91)) {
      for (std::size_t i = 0; i < zones.size(); ++i) {
        const LocalTime noon = day + hours(12);
        ASSERT_EQ(zone_to_utc(zones[i], noon),
                  Instant{noon.time_since_epoch() - noon_offset(c.zones[i], day)})
            << date::format("%F", day) << " in zone " << i;
        const ZoneYears::Held held = years->held();
        ASSERT_LE(held.entries, kBudget) << date::format("%F", day);
        ASSERT_LE(held.changes, kBudget) << date::format("%F", day);
        most.entries = std::max(most.entries, held.entries);
        most.changes = std::max(most.changes, held.changes);
      }
    }
    EXPECT_GT(std::max(most.entries, most.changes), kBudget / 2);
  }
}

}  // namespace
}  // namespace ovmail::calendar
