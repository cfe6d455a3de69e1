/*
 * Each pass of the reminder loop works this way: read the user's addresses, fetch the occurrences
 * from a minute back to two days ahead, keep those due, and notify each one. The `notified` set
 * lives for the whole loop, so a reminder that stays due over several passes is shown once. Passes
 * repeat every 30 seconds until the clock's wait reports a stop.
 */
#include "calendar/reminders.h"

#include "calendar/recurrence.h"
#include "calendar/time_zones.h"
#include "core/guard.h"
#include "core/jobs.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;

constexpr auto kPass = seconds(30);
constexpr auto kLookBack = seconds(60);
constexpr auto kLookAhead = seconds(172800);
constexpr auto kLate = seconds(300);

}  // namespace

Instant SystemReminderClock::now() { return Instant{system_clock::now()}; }

bool SystemReminderClock::wait(std::stop_token stop, std::chrono::seconds duration) {
  return wait_unless_stopped(stop, duration);
}

std::vector<Reminder> due_reminders(const std::vector<Occurrence>& occurrences, Instant now,
                                    std::unordered_set<std::string>& notified) {
  std::vector<Reminder> due;
  for (const Occurrence& occurrence : occurrences) {
    const Event& event = *occurrence.event;
    // A reminder further ahead than the window could never be due (and would overflow).
    if (event.reminderMinutes < 0 || minutes(event.reminderMinutes) > kLookAhead + kLate) continue;
    const Instant at = occurrence.start - minutes(event.reminderMinutes);
    // A reminder is due for five minutes from its time. For example, a start at 10:15 with a
    // 10-minute reminder gives 10:05, so it is due for any `now` from 10:05 up to, but not
    // including, 10:10.
    if (!(at <= now && now < at + kLate)) continue;
    // The key joins the uid with the start in whole seconds, so each occurrence of a recurring
    // series counts on its own.
    const std::string key =
        event.uid + "|" +
        std::to_string(floor<seconds>(occurrence.start).time_since_epoch().count());
    // Insertion fails for a key already notified, which skips it.
    if (!notified.insert(key).second) continue;
    std::string body = "À " + date::format("%H:%M", to_local(occurrence.start));
    if (!trim_white_space(event.location).empty()) body += " · " + event.location;
    due.push_back({event.summary, std::move(body)});
  }
  return due;
}

void run_reminders(std::stop_token stop, ReminderClock& clock, const ReminderServices& services) {
  std::unordered_set<std::string> notified;
  do {
    // A failed pass is silent: the next one tries again.
    guarded("reminders", [&] {
      const ZoneWorkStop obeyed(stop);
      const std::vector<std::string> own = services.own_emails();
      const Instant now = clock.now();
      const auto occurrences = services.occurrences
                                   ? services.occurrences(now - kLookBack, now + kLookAhead, own)
                                   : expand_occurrences(now - kLookBack, now + kLookAhead, own);
      for (const Reminder& reminder : due_reminders(occurrences, now, notified)) {
        // Checking the stop between notifications keeps a long list from delaying it.
        if (stop.stop_requested()) return;
        // Each notification is guarded alone, so one failure does not stop the rest.
        guarded("reminder notification", [&] { services.notify(reminder); });
      }
    });
  } while (clock.wait(stop, kPass));
}

}  // namespace ovmail::calendar
