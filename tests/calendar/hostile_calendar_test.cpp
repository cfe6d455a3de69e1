// Hostile calendars against cal_between: what one event may expand to and what one answer may
// hold are bounded, and the answer says where it was cut. The memory each case holds at its
// peak is measured by counting the program's allocations (this binary replaces operator new).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "calendar/event_commands.h"
#include "calendar/flipping_zone.h"
#include "calendar/ics_writer.h"
#include "calendar/instants.h"
#include "calendar/invitations.h"
#include "calendar/many_zones.h"
#include "calendar/paris_zone.h"
#include "calendar/recurrence.h"
#include "calendar/store.h"
#include "core/files.h"
#include "mail/engine.h"
#include "mime/message.h"
#include "support/memory.h"
#include "support/temp_home.h"
#include "support/wait_limit.h"

namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
}  // namespace

// GCC takes the malloc/free pairing inside these for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace ovmail::calendar {
namespace {

using testing::paris;

// The bound of memory one cal_between may hold, beyond the calendar file's own text.
constexpr std::size_t kMemoryBound = 128u << 20;

class HostileCalendarTest : public testsupport::TempHomeTest {
 protected:
  static void store(const std::string& events) {
    create_private_dirs(calendar_file_path().parent_path());
    write_file_atomic(calendar_file_path(),
                      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + events + "END:VCALENDAR\r\n");
  }
  static std::int64_t millis(Instant instant) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch())
        .count();
  }
  // The answer of cal_between, and the peak of memory it held above what was live before.
  static nlohmann::json between(Instant from, Instant to, std::size_t& peak, std::size_t& bytes) {
    const std::size_t before = g_live.load();
    g_peak = before;
    const std::string text = cal_between(millis(from), millis(to), {});
    peak = g_peak.load() - before;
    bytes = text.size();
    RecordProperty("peak_MiB", std::to_string(peak >> 20));
    RecordProperty("answer_KiB", std::to_string(bytes >> 10));
    return nlohmann::json::parse(text);
  }
  static std::vector<std::string> notices(const nlohmann::json& answer) {
    std::vector<std::string> out;
    for (const auto& occurrence : answer) {
      if (occurrence.contains("notice")) out.push_back(occurrence["notice"]);
    }
    return out;
  }
};

// An accepted invitation of 110 KB whose BYDAY lists the seven days over and over: 40,000
// occurrences in eight days before; now each day once.
TEST_F(HostileCalendarTest, RepeatedDaysOfAnInvitation) {
  std::string days = "MO";
  while (days.size() < 110'000) days += ",TU,WE,TH,FR,SA,SU,MO";
  store(
      "BEGIN:VEVENT\r\nUID:h@x\r\nDTSTART:20250303T080000Z\r\nDTEND:20250303T090000Z\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=" +
      days + "\r\nEND:VEVENT\r\n");
  std::size_t peak = 0;
  std::size_t bytes = 0;
  const auto answer = between(paris(2025, 3, 10), paris(2025, 3, 18), peak, bytes);
  EXPECT_EQ(answer.size(), 8u);
  EXPECT_LT(peak, kMemoryBound);
}

// A daily series seen over four years is cut at 1000 occurrences, the last one saying so.
TEST_F(HostileCalendarTest, OneSeriesIsCutAndSaysSo) {
  store(
      "BEGIN:VEVENT\r\nUID:d@x\r\nDTSTART:20250101T080000Z\r\nDTEND:20250101T090000Z\r\n"
      "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n");
  std::size_t peak = 0;
  std::size_t bytes = 0;
  const auto answer = between(paris(2025, 1, 1), paris(2029, 1, 1), peak, bytes);
  ASSERT_EQ(answer.size(), kMaxOccurrencesPerEvent);
  EXPECT_EQ(notices(answer), std::vector<std::string>{std::string(kEventCut)});
  EXPECT_TRUE(answer.back().contains("notice"));
}

// A daily series with 100,000 dates of its own (RDATE, one an hour): the first 1000 of both
// together, in order, the last one saying that the rest was left out.
TEST_F(HostileCalendarTest, ADailySeriesWithAHundredThousandDates) {
  std::string values = "RDATE:";
  const Instant first = testing::utc("2025-01-01T08:30:00Z");
  for (int i = 0; i < 100'000; ++i) {
    if (i != 0) values += ',';
    values += format_ics_utc(first + std::chrono::hours(i));
  }
  store(
      "BEGIN:VEVENT\r\nUID:r@x\r\nDTSTART:20250101T080000Z\r\nDTEND:20250101T081000Z\r\n"
      "RRULE:FREQ=DAILY\r\n" +
      values + "\r\nEND:VEVENT\r\n");
  std::size_t peak = 0;
  std::size_t bytes = 0;
  const auto answer = between(paris(2025, 1, 1), paris(2029, 1, 1), peak, bytes);
  ASSERT_EQ(answer.size(), kMaxOccurrencesPerEvent);
  // Each day its rule's 08:00 among 24 dates at half past: 1000 occurrences fill 40 days.
  EXPECT_EQ(answer[0]["start"], "2025-01-01T08:00:00Z");
  EXPECT_EQ(answer[1]["start"], "2025-01-01T08:30:00Z");
  EXPECT_EQ(answer[25]["start"], "2025-01-02T08:00:00Z");
  EXPECT_EQ(answer.back()["start"], "2025-02-10T07:30:00Z");
  EXPECT_EQ(notices(answer), std::vector<std::string>{std::string(kEventCut)});
  EXPECT_TRUE(answer.back().contains("notice"));
  EXPECT_LT(peak, kMemoryBound);
}

// Rules that name every minute (or second) of every week of the year: each view steps a day
// wholly before it at once, holds no period whole and still counts every candidate.
TEST_F(HostileCalendarTest, EveryMinuteOfEveryWeek) {
  std::string weeks = "1";
  for (int week = 2; week <= 53; ++week) weeks += "," + std::to_string(week);
  std::string hours = "0";
  for (int hour = 1; hour <= 23; ++hour) hours += "," + std::to_string(hour);
  std::string minutes = "0";
  for (int minute = 1; minute <= 59; ++minute) minutes += "," + std::to_string(minute);
  const std::string every_minute = "FREQ=YEARLY;BYWEEKNO=" + weeks +
                                   ";BYDAY=MO,TU,WE,TH,FR,SA,SU;BYHOUR=" + hours +
                                   ";BYMINUTE=" + minutes;
  struct Case {
    const char* what;
    const char* start;
    std::string rule;
    Instant from;
    Instant to;
    std::size_t count;
    const char* last;  // the last start answered
  };
  const Case cases[] = {
      {"cut at the series' bound, six centuries after its start", "16800101T000000Z", every_minute,
       testing::utc("2261-06-01T00:00:00Z"), testing::utc("2261-07-01T00:00:00Z"),
       kMaxOccurrencesPerEvent, "2261-06-01T16:39:00Z"},
      // 52,596,000 minutes from 2000 to 2100.
      {"a count that ends a century later", "20000101T000000Z", every_minute + ";COUNT=52596000",
       testing::utc("2099-12-31T23:00:00Z"), testing::utc("2100-01-02T00:00:00Z"), 60,
       "2099-12-31T23:59:00Z"},
      {"the last second of each year", "16800101T000000Z",
       every_minute + ";BYSECOND=" + minutes + ";BYSETPOS=-1", testing::utc("2200-01-01T00:01:00Z"),
       testing::utc("2201-01-01T00:00:00Z"), 1, "2200-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store("BEGIN:VEVENT\r\nUID:m@x\r\nDTSTART:" + std::string(c.start) +
          "\r\nDURATION:PT1M\r\nRRULE:" + c.rule + "\r\nEND:VEVENT\r\n");
    std::size_t peak = 0;
    std::size_t bytes = 0;
    const auto answer = between(c.from, c.to, peak, bytes);
    ASSERT_EQ(answer.size(), c.count);
    EXPECT_EQ(answer.back()["start"], c.last);
    EXPECT_EQ(notices(answer).size(), c.count == kMaxOccurrencesPerEvent ? 1u : 0u);
    EXPECT_LT(peak, kMemoryBound);
  }
}

// A rule this calendar does not step shows its first occurrence with a notice that says so;
// the other series of the answer carry none.
TEST_F(HostileCalendarTest, ARuleNotSteppedSaysSo) {
  store(
      "BEGIN:VEVENT\r\nUID:h@x\r\nSUMMARY:Relevé\r\nDTSTART:20250310T080000Z\r\n"
      "DURATION:PT10M\r\nRRULE:FREQ=HOURLY;INTERVAL=4\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:d@x\r\nDTSTART:20250310T090000Z\r\nDURATION:PT1H\r\n"
      "RRULE:FREQ=DAILY;BYHOUR=9,15;COUNT=3\r\nEND:VEVENT\r\n");
  std::size_t peak = 0;
  std::size_t bytes = 0;
  const auto answer = between(paris(2025, 3, 10), paris(2025, 3, 17), peak, bytes);
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[0]["event"]["uid"], "h@x");
  EXPECT_EQ(answer[0]["notice"], std::string(kRuleNotStepped));
  EXPECT_EQ(notices(answer).size(), 1u);
}

// A million EXDATEs (17 MB) make each occurrence's event 24 MB of JSON: the answer stops at its
// 32 MiB and says so, instead of 5 GB.
TEST_F(HostileCalendarTest, AMillionExcludedDates) {
  std::string values = "EXDATE:";
  values.reserve(17'500'000);
  const Instant first = testing::utc("2000-01-01T08:00:00Z");
  for (int i = 0; i < 1'000'000; ++i) {
    if (i != 0) values += ',';
    values += format_ics_utc(first + std::chrono::minutes(i));
  }
  // Folded into lines of 75 octets.
  std::string ics = values.substr(0, 75);
  ics.reserve(values.size() + values.size() / 74 * 3);
  for (std::size_t pos = 75; pos < values.size(); pos += 74) {
    ics += "\r\n ";
    ics.append(values, pos, 74);
  }
  values = std::string();
  store(
      "BEGIN:VEVENT\r\nUID:x@x\r\nDTSTART:20250101T080000Z\r\nDTEND:20250101T090000Z\r\n"
      "RRULE:FREQ=DAILY\r\n" +
      ics + "\r\nEND:VEVENT\r\n");
  std::size_t peak = 0;
  std::size_t bytes = 0;
  const auto answer = between(paris(2025, 3, 10), paris(2025, 3, 18), peak, bytes);
  ASSERT_GE(answer.size(), 1u);
  EXPECT_LT(answer.size(), 8u);
  EXPECT_EQ(answer.front()["event"]["exdates"].size(), 1'000'000u);
  EXPECT_EQ(notices(answer), std::vector<std::string>{std::string(kAnswerCut)});
  EXPECT_LE(bytes, kMaxAnswerBytes);
  EXPECT_LT(peak, kMemoryBound);
}

// 20,000 daily events over a year: at most 50,000 occurrences, the earliest ones, in bounded
// memory.
TEST_F(HostileCalendarTest, TwentyThousandDailyEvents) {
  std::string events;
  for (int i = 0; i < 20'000; ++i) {
    events += "BEGIN:VEVENT\r\nUID:e" + std::to_string(i) +
              "\r\nDTSTART:20250101T080000Z\r\nDTEND:20250101T083000Z\r\nRRULE:FREQ=DAILY\r\n"
              "END:VEVENT\r\n";
  }
  store(events);
  std::size_t peak = 0;
  std::size_t bytes = 0;
  const auto answer = between(paris(2025, 1, 1), paris(2026, 1, 1), peak, bytes);
  ASSERT_EQ(answer.size(), kMaxAnswerOccurrences);
  // The earliest are kept: 20,000 on each of the first two days, 10,000 on the third.
  EXPECT_EQ(answer.back()["start"], "2025-01-03T08:00:00Z");
  EXPECT_FALSE(notices(answer).empty());
  EXPECT_LT(peak, kMemoryBound);
}

// 3,000 zones of their own, each with rules from 1601 and a series in it: each zone's changes
// are worked out on their own, for the years asked; every series shows, the last zone's as
// the first's.
TEST_F(HostileCalendarTest, ThousandsOfZonesOfTheirOwn) {
  std::string components;
  for (int i = 0; i < 3'000; ++i) {
    const std::string tzid = "Zone " + std::to_string(i);
    components +=
        "BEGIN:VTIMEZONE\r\nTZID:" + tzid +
        "\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\nTZOFFSETFROM:+1100\r\n"
        "TZOFFSETTO:+1000\r\nRRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=4\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+1000\r\nTZOFFSETTO:+1100\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=1SU;BYMONTH=10\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:z" +
        std::to_string(i) + "\r\nDTSTART;TZID=\"" + tzid +
        "\":20250106T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\nEND:VEVENT\r\n";
  }
  store(components);
  std::size_t peak = 0;
  std::size_t bytes = 0;
  const auto answer = between(paris(2025, 1, 1), paris(2025, 2, 1), peak, bytes);
  ASSERT_EQ(answer.size(), 6'000u);
  EXPECT_EQ(answer.front()["start"], "2025-01-05T22:00:00Z");  // summer time in the south
  EXPECT_EQ(answer.back()["start"], "2025-01-12T22:00:00Z");
  EXPECT_LT(peak, kMemoryBound);
}

// An accepted invitation's zone changes its offset on every day of the year, by 120 rules of
// every day of the month (43,800 changes a year), or by 1,000 (past what a zone works out in a
// year): ten daily series in it show six weeks at once, and one daily series two centuries (its
// first 1000 occurrences), each occurrence at its day's offset. The zone's years are worked out
// once for the view, not again at each lookup.
TEST_F(HostileCalendarTest, AZoneThatChangesEveryDay) {
  struct Case {
    int observances;
    int series;
    int days;
    std::size_t occurrences;
  };
  for (const Case& c : {Case{120, 10, 42, 420}, Case{1'000, 10, 42, 420},
                        Case{1'000, 1, 73'000, kMaxOccurrencesPerEvent}}) {
    SCOPED_TRACE(std::to_string(c.observances) + " observances, " + std::to_string(c.days) +
                 " days");
    std::string components = testing::flipping_zone("Chaque jour", c.observances);
    for (int i = 0; i < c.series; ++i) {
      components += "BEGIN:VEVENT\r\nUID:f" + std::to_string(i) +
                    "\r\nDTSTART;TZID=Chaque jour:20250301T100000\r\nDURATION:PT1H\r\n"
                    "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n";
    }
    store(components);
    std::size_t peak = 0;
    std::size_t bytes = 0;
    nlohmann::json answer;
    const date::sys_days first{date::year{2025} / 3 / 1};
    {
      const testsupport::WaitLimit limit("daily series in a zone changing every day");
      answer = between(Instant{first}, Instant{first + date::days(c.days)}, peak, bytes);
    }
    ASSERT_EQ(answer.size(), c.occurrences);
    for (std::size_t k = 0; k < answer.size(); ++k) {
      const date::sys_days day = first + date::days(static_cast<int>(k) / c.series);
      const unsigned date = static_cast<unsigned>(date::year_month_day{day}.day());
      const auto expected = Instant{day} + std::chrono::hours(date % 2 ? 8 : 9);
      ASSERT_EQ(answer[k]["start"], format_instant(expected)) << k;
    }
    EXPECT_LT(peak, kMemoryBound);
  }
}

// Another program's file of 100 zones whose 140 rules each change the offset on every day, a
// daily series in each, and an invitation carrying them (a series and its occurrences, each
// moved to its own zone): all the zones of one reading keep their worked-out years within one
// budget, so that March's view and the invitation's banner each hold under 64 MB, allocated as
// resident, where every zone kept its own years before (some 240 MB); every occurrence at its
// zone's hour.
TEST_F(HostileCalendarTest, HundredsOfZonesThatChangeEveryDay) {
  constexpr int kZones = 100;
  constexpr std::size_t kZonesBound = 64u << 20;
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(), testing::many_zones_calendar(kZones, true));
  mail::Engine engine;
  settings::Account account;
  account.id = "a1";
  account.email = "moi@example.org";
  engine.rebuild({account}, {});
  const auto mail = mime::Message::parse(
      "From: alice@example.org\r\nTo: moi@example.org\r\nSubject: Atelier\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n" +
      testing::many_zones_calendar(kZones, true, true));
  ASSERT_TRUE(mail);
  const date::sys_days march{date::year{2025} / 3 / 1};
  // Five past ten in the morning is 09:04Z in every one of the zones.
  const auto at_ten = [](date::sys_days day) {
    return format_instant(Instant{day} + std::chrono::hours(9) + std::chrono::minutes(4));
  };
  for (const bool banner : {false, true}) {
    SCOPED_TRACE(banner ? "invitation banner" : "month view");
    const std::size_t resident = testsupport::reset_peak_kib();
    const std::size_t before = g_live.load();
    g_peak = before;
    nlohmann::json answer;
    if (banner) {
      answer = invitation_info(engine, "a1", *mail);
    } else {
      std::size_t peak = 0;
      std::size_t bytes = 0;
      answer = between(Instant{march}, Instant{march + date::days(31)}, peak, bytes);
    }
    const std::size_t peak = g_peak.load() - before;
    const std::size_t resident_growth = (testsupport::status_kib("VmHWM") - resident) << 10;
    RecordProperty(banner ? "banner_peak_MiB" : "view_peak_MiB", std::to_string(peak >> 20));
    EXPECT_LT(peak, kZonesBound);
    EXPECT_LT(resident_growth, kZonesBound);
    if (banner) {
      EXPECT_EQ(answer["event"]["start"], at_ten(date::sys_days{date::year{2024} / 9 / 2}));
      continue;
    }
    ASSERT_EQ(answer.size(), 31u * kZones);
    for (std::size_t k = 0; k < answer.size(); ++k) {
      const date::sys_days day = march + date::days(static_cast<int>(k) / kZones);
      ASSERT_EQ(answer[k]["start"], at_ten(day)) << k;
    }
  }
}

// Another program's zone of 1,000 rules that each change the offset on every day yields at most
// 137 changes a day (some 50,000 a year), those of its first 137 rules (the last of them, at
// 02:16, to +0101): a month's view of a daily series in it holds under 8 MB, where the year's
// 365,000 changes alone would take 6 MB; five past ten is 09:04Z on every day.
TEST_F(HostileCalendarTest, AZoneOfAThousandDailyRulesYieldsItsBoundAYear) {
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(),
                    "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\nVERSION:2.0\r\n" +
                        testing::daily_offsets_zone("Chaque minute", 1'000) +
                        "BEGIN:VEVENT\r\nUID:m@x\r\nDTSTART;TZID=Chaque minute:20250301T100500\r\n"
                        "DURATION:PT1H\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  const date::sys_days march{date::year{2025} / 3 / 1};
  std::size_t peak = 0;
  std::size_t bytes = 0;
  const auto answer = between(Instant{march}, Instant{march + date::days(31)}, peak, bytes);
  ASSERT_EQ(answer.size(), 31u);
  for (std::size_t k = 0; k < answer.size(); ++k) {
    const Instant day{march + date::days(static_cast<int>(k))};
    ASSERT_EQ(answer[k]["start"],
              format_instant(day + std::chrono::hours(9) + std::chrono::minutes(4)))
        << k;
  }
  EXPECT_LT(peak, 8u << 20);
}

// One event of megabytes repeated daily (an accepted invitation) hides no other event of the
// month: occurrences carry its texts and its attendees cut, and an event too large for any answer
// still shows by its outline, with a notice; cal_event still answers it whole. Each case's peak
// of memory is recorded (peak_MiB).
TEST_F(HostileCalendarTest, OneLargeEventHidesNoOther) {
  constexpr std::size_t kAttendees = 100'000;
  struct Case {
    const char* name;
    std::size_t megabytes;
    const char* property;  // what holds them
    bool outlined;         // too large for any answer even cut
  };
  const Case cases[] = {
      {"5 MB of description", 5, "DESCRIPTION", false},
      {"35 MB of description", 35, "DESCRIPTION", false},
      {"35 MB of uid", 35, "UID", true},
      {"100,000 attendees, 10 MB", 10, "ATTENDEE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool attendees = std::string(c.property) == "ATTENDEE";
    std::string big;
    if (attendees) {
      big.reserve(c.megabytes << 20);
      for (std::size_t i = 0; i < kAttendees; ++i) {
        const std::string n = std::to_string(i);
        big += "ATTENDEE;CN=Participant " + n +
               " de la grande réunion;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:participant" + n +
               "@example.org\r\n";
      }
      big.pop_back();
      big.pop_back();
    } else {
      // Folded as the file holds it: 74 octets to a line.
      const std::string value(c.megabytes << 20, 'x');
      big = std::string(c.property) + ":" + value.substr(0, 60);
      big.reserve(value.size() + value.size() / 74 * 3 + 128);
      for (std::size_t pos = 60; pos < value.size(); pos += 74) {
        big += "\r\n ";
        big.append(value, pos, 74);
      }
    }
    const std::string uid = std::string(c.property) == "UID" ? "" : "UID:big@x\r\n";
    store("BEGIN:VEVENT\r\n" + uid + big +
          "\r\nSUMMARY:Grande invitation\r\nDTSTART:20250301T080000Z\r\n"
          "DTEND:20250301T090000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:small@x\r\nSUMMARY:Dentiste\r\nDTSTART:20250320T150000Z\r\n"
          "DTEND:20250320T160000Z\r\nEND:VEVENT\r\n");
    big = std::string();
    std::size_t peak = 0;
    std::size_t bytes = 0;
    const auto answer = between(paris(2025, 3, 1), paris(2025, 4, 1), peak, bytes);
    std::size_t large = 0;
    std::size_t small = 0;
    for (const auto& occurrence : answer) {
      const auto& event = occurrence["event"];
      if (event["summary"] == "Dentiste") {
        ++small;
        EXPECT_FALSE(event.contains("cut"));
        continue;
      }
      ++large;
      EXPECT_EQ(event["cut"], true);
      EXPECT_LE(event["description"].get<std::string>().size(), kOccurrenceTextBytes);
      if (c.outlined) {
        EXPECT_EQ(occurrence["notice"], std::string(kEventOutlined));
      } else {
        EXPECT_EQ(event["uid"], "big@x");
        EXPECT_FALSE(occurrence.contains("notice"));
      }
      if (attendees) {
        // The first ones, each whole.
        const auto& listed = event["attendees"];
        ASSERT_GE(listed.size(), 1u);
        EXPECT_LT(listed.size(), kOccurrenceTextBytes / 32);
        EXPECT_EQ(listed.back()["email"],
                  "participant" + std::to_string(listed.size() - 1) + "@example.org");
        EXPECT_EQ(listed.back()["name"],
                  "Participant " + std::to_string(listed.size() - 1) + " de la grande réunion");
      }
    }
    EXPECT_EQ(small, 1u);
    EXPECT_EQ(large, 31u);
    EXPECT_LT(bytes, 1u << 20);
    // Beyond the file's own bytes, as the page's memory of the calendar would hold them.
    // Reading the file holds the large text some three to five times over (a whole uid is
    // written once more before it is found too large): 23 MB for 5 MB, 125 MB and 176 MB for
    // 35 MB; 50 MB for the 10 MB of attendees.
    EXPECT_LT(peak, (c.megabytes << 20) * 5 + (16u << 20));
    if (attendees) {
      const auto whole = nlohmann::json::parse(cal_event("big@x", std::nullopt));
      EXPECT_EQ(whole["attendees"].size(), kAttendees);
      EXPECT_FALSE(whole.contains("cut"));
    }
  }
}

}  // namespace
}  // namespace ovmail::calendar
