/*
 * Exercises the reminder loop, `run_reminders`, through `ReminderServices` callbacks and a
 * `ReminderClock`. `run` drives it with `FakeClock`, whose time moves only as the loop waits, and
 * records each notification with the fake instant it fired at. The expected behaviour is one
 * reminder per occurrence, at the first pass after its due time, and none after a start more than
 * five minutes late or for declined and cancelled events. `due_reminders` is called directly with
 * one `notified` set shared across calls. The stop tests run the loop on a thread with the real
 * clock and require it to end within a second of `request_stop`.
 */
#include "calendar/reminders.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "calendar/flipping_zone.h"
#include "calendar/ics_reader.h"
#include "calendar/instants.h"
#include "calendar/paris_zone.h"
#include "calendar/recurrence.h"
#include "support/wait_limit.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;
using testing::paris;
using testing::utc;

// Time moves only when the loop waits, and the loop ends at `end`.
class FakeClock final : public ReminderClock {
 public:
  FakeClock(Instant start, Instant end) : m_now(start), m_end(end) {}
  Instant now() override { return m_now; }
  // Jumps the whole duration with no real sleep, then reports whether the loop may go on: false
  // once a stop is asked or the new time reaches `m_end`.
  bool wait(std::stop_token stop, seconds duration) override {
    m_now += duration;
    return !stop.stop_requested() && m_now < m_end;
  }

 private:
  Instant m_now;
  Instant m_end;
};

struct Shown {
  Instant at;
  Reminder reminder;
};

// The stop token passed is default-constructed, so it never has a stop requested and only the fake
// clock's end finishes the loop.
std::vector<Shown> run(const std::vector<Event>& events, Instant from, Instant to) {
  FakeClock clock(from, to);
  std::vector<Shown> shown;
  ReminderServices services;
  services.own_emails = [] { return std::vector<std::string>{"me@example.org"}; };
  services.occurrences = [&events](Instant a, Instant b, const std::vector<std::string>& own) {
    return expand_events(events, a, b, own);
  };
  // Records `clock.now()`, so each `Shown::at` is the fake instant of the pass that fired it.
  services.notify = [&](const Reminder& reminder) { shown.push_back({clock.now(), reminder}); };
  run_reminders({}, clock, services);
  return shown;
}

Event at_two(int reminder, std::string location = "Salle 2") {
  Event event;
  event.uid = "e@x";
  event.summary = "Point";
  event.location = std::move(location);
  event.start = paris(2025, 3, 14, 14);
  event.end = paris(2025, 3, 14, 15);
  // A value of -1 means no reminder; 0 means at the start.
  event.reminderMinutes = reminder;
  return event;
}

TEST(RemindersTest, OncePerOccurrence) {
  struct Case {
    const char* what;
    Event event;
    Instant from;
    std::vector<std::string> bodies;
  };
  Event daily = at_two(15);
  daily.rrule = "FREQ=DAILY";
  Event declined = at_two(15);
  declined.attendees = {{"me@example.org", "", "DECLINED"}};
  Event cancelled = at_two(15);
  cancelled.status = "CANCELLED";
  const Instant noon = paris(2025, 3, 14, 12);
  const std::vector<Case> cases = {
      {"15 minutes before", at_two(15), noon, {"À 14:00 · Salle 2"}},
      {"blank location", at_two(15, "   "), noon, {"À 14:00"}},
      {"at the start", at_two(0), noon, {"À 14:00 · Salle 2"}},
      {"no reminder", at_two(-1), noon, {}},
      {"more than two days before", at_two(4320), paris(2025, 3, 11, 12), {}},
      {"started within five minutes after the time",
       at_two(15),
       paris(2025, 3, 14, 13, 48),
       {"À 14:00 · Salle 2"}},
      {"started more than five minutes late", at_two(15), paris(2025, 3, 14, 13, 51), {}},
      {"daily, one a day",
       daily,
       noon,
       {"À 14:00 · Salle 2", "À 14:00 · Salle 2", "À 14:00 · Salle 2"}},
      {"declined", declined, noon, {}},
      {"cancelled", cancelled, noon, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto shown = run({c.event}, c.from, paris(2025, 3, 16, 18));
    std::vector<std::string> bodies;
    for (const Shown& s : shown) {
      bodies.push_back(s.reminder.body);
      EXPECT_EQ(s.reminder.title, "Point");
      // Shown at the first pass after its time.
      const Instant due = paris(2025, 3, 14, 14) - minutes(c.event.reminderMinutes);
      // Finds which daily occurrence fired. Example for "daily": due is 13:45. A showing at
      // 13:45:10 on 15 March gives 1 day 10 s, plus 1 h floors to 1 day.
      const auto day = floor<date::days>(s.at - due + hours(1));
      // A run started after the due time gets its first pass at `from`. For the 13:48 start with
      // due at 13:45, the reminder must come within 30 s of 13:48.
      const Instant first_pass = std::max(c.from, due + day);
      EXPECT_GE(s.at, due + day);
      EXPECT_LT(s.at - first_pass, seconds(30));
    }
    EXPECT_EQ(bodies, c.bodies);
  }
}

TEST(RemindersTest, RestartRemindsAgainWithinFiveMinutes) {
  // The first run shows it; a restart two minutes later, with a fresh memory, shows it again.
  EXPECT_EQ(run({at_two(15)}, paris(2025, 3, 14, 13, 40), paris(2025, 3, 14, 13, 47)).size(), 1u);
  // The first run ends at 13:47 after showing it at 13:45. The second run starts with an empty
  // memory, 2 minutes past due, and still inside the five-minute window.
  EXPECT_EQ(run({at_two(15)}, paris(2025, 3, 14, 13, 47), paris(2025, 3, 14, 14, 30)).size(), 1u);
}

TEST(RemindersTest, MovedEventIsRemindedAgain) {
  Event moved = at_two(15);
  moved.start += minutes(10);
  moved.end += minutes(10);
  // Shared by all three calls, so the third sees what the second already notified.
  std::unordered_set<std::string> notified;
  const auto first = expand_events({at_two(15)}, paris(2025, 3, 14), paris(2025, 3, 15), {});
  EXPECT_EQ(due_reminders(first, paris(2025, 3, 14, 13, 46), notified).size(), 1u);
  const auto second = expand_events({moved}, paris(2025, 3, 14), paris(2025, 3, 15), {});
  // Moved to 14:10, the reminder falls due at 13:55. It counts as a new occurrence despite the set
  // the first call filled.
  EXPECT_EQ(due_reminders(second, paris(2025, 3, 14, 13, 56), notified).size(), 1u);
  EXPECT_EQ(due_reminders(second, paris(2025, 3, 14, 13, 57), notified).size(), 0u);
}

// Whether the reminder loop on `services` ends within a second of its stop, asked once
// `under_way` returned.
bool ends_within_a_second_of_the_stop(const ReminderServices& services,
                                      const std::function<void()>& under_way) {
  // The real clock makes the loop truly wait, so the stop must interrupt a sleeping wait.
  SystemReminderClock clock;
  std::stop_source stop;
  std::promise<void> ended;
  std::thread loop([&] {
    run_reminders(stop.get_token(), clock, services);
    ended.set_value();
  });
  under_way();
  stop.request_stop();
  // Measures stop latency only. The join below still runs through `testsupport::within` when this
  // is false.
  const bool in_time = ended.get_future().wait_for(seconds(1)) == std::future_status::ready;
  testsupport::within("the reminder loop", [&] { loop.join(); });
  return in_time;
}

TEST(RemindersTest, StopsWithinASecond) {
  ReminderServices services;
  services.own_emails = [] { return std::vector<std::string>{}; };
  services.occurrences = [](Instant, Instant, const std::vector<std::string>&) {
    return std::vector<Occurrence>{};
  };
  services.notify = [](const Reminder&) {};
  EXPECT_TRUE(ends_within_a_second_of_the_stop(
      services, [] { std::this_thread::sleep_for(milliseconds(100)); }));
}

// A pass that works out a zone whose 1,000 rules each change the offset on every day, for
// centuries of ten yearly series (minutes of work), ends within a second of the stop.
TEST(RemindersTest, StopsWithinASecondWhileAZoneIsWorkedOut) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + testing::flipping_zone("Z", 1'000);
  for (int k = 0; k < 10; ++k) {
    text += "BEGIN:VEVENT\r\nUID:f" + std::to_string(k) +
            "\r\nDTSTART;TZID=Z:19700301T100000\r\nDURATION:PT1H\r\nRRULE:FREQ=YEARLY\r\n"
            "END:VEVENT\r\n";
  }
  const std::vector<Event> events = parse_ics(text + "END:VCALENDAR\r\n").events;
  ASSERT_EQ(events.size(), 10u);
  ReminderServices services;
  services.own_emails = [] { return std::vector<std::string>{}; };
  std::promise<void> working;
  services.occurrences = [&](Instant, Instant, const std::vector<std::string>& own) {
    // Signals that a pass has entered the long expansion, so the stop arrives while
    // `expand_events` spans 1970 to 2255.
    working.set_value();
    return expand_events(events, utc("1970-01-01T00:00:00Z"), utc("2255-01-01T00:00:00Z"), own);
  };
  services.notify = [](const Reminder&) {};
  EXPECT_TRUE(ends_within_a_second_of_the_stop(services, [&] {
    testsupport::within("the pass's start", [&] { working.get_future().wait(); });
  }));
}

}  // namespace
}  // namespace ovmail::calendar
