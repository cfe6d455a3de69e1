#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "calendar/event.h"

// Reminders of coming events as desktop notifications: every 30 seconds, the occurrences of the
// next two days whose reminder time came within the last five minutes, each once for the life
// of the process.
namespace ovmail::calendar {

struct Reminder {
  std::string title;
  std::string body;
};

// What the reminder loop needs of the world; the program's and the tests' differ.
class ReminderClock {
 public:
  virtual Instant now() = 0;
  // Waits, answering false at once when `stop` is requested (or already is).
  virtual bool wait(std::stop_token stop, std::chrono::seconds duration) = 0;

 protected:
  ~ReminderClock() = default;
};

// The system clock, waking at once on a stop.
class SystemReminderClock final : public ReminderClock {
 public:
  Instant now() override;
  bool wait(std::stop_token stop, std::chrono::seconds duration) override;
};

// The reminders due at `now` among the occurrences, each once: their keys go into `notified`.
std::vector<Reminder> due_reminders(const std::vector<Occurrence>& occurrences, Instant now,
                                    std::unordered_set<std::string>& notified);

struct ReminderServices {
  // The user's addresses, read afresh at each pass.
  std::function<std::vector<std::string>()> own_emails;
  // The occurrences in a period; the calendar file's by default.
  std::function<std::vector<Occurrence>(Instant, Instant, const std::vector<std::string>&)>
      occurrences;
  std::function<void(const Reminder&)> notify;
};

// Passes until `stop` is requested; returns within the clock's reaction to the stop.
void run_reminders(std::stop_token stop, ReminderClock& clock, const ReminderServices& services);

}  // namespace ovmail::calendar
