#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "calendar/event.h"
#include "core/json.h"

namespace ovmail {
class WorkerPool;
}
namespace ovmail::mail {
class Engine;
}
namespace ovmail::platform {
class EventSink;
}

// The commands that change the calendar: saving and deleting events, with the mails that tell
// their attendees. They block (file and SMTP): they run on a worker.
namespace ovmail::calendar {

struct CalendarServices {
  mail::Engine& engine;
  WorkerPool& pool;
  platform::EventSink& events;
  std::stop_token stop;
};

// The e-mail address of every runtime account, in order, unchanged.
std::vector<std::string> own_account_emails(const mail::Engine& engine);

// The stored event of the uid and recurrence id (RFC 3339 text; none: the series or single
// event itself), whole, as JSON text; "null" when there is none. Throws Stopped once `stop` is
// requested while the calendar's zones are worked out.
std::string cal_event(const std::string& uid, const std::optional<std::string>& recurrence_id,
                      std::stop_token stop = {});

// Stores the event (a new uid when it has none); with `notify` and attendees, sends them the
// invitation or update from the event's account. A stored series is saved as the editor opened
// at its `occurrence` (its start; none: its first) changed it, the event's start and end being
// that occurrence's (save_series). Answers null; throws ovmail::Error, or Stopped once the
// services' stop is requested while zones are worked out.
Json cal_save(CalendarServices& services, Event event, bool notify,
              std::optional<Instant> occurrence = std::nullopt);
// Removes the event; with `notify`, sends its attendees the cancellation when one of the
// user's accounts organizes it. Answers null; throws ovmail::Error.
Json cal_delete(CalendarServices& services, const std::string& uid, bool notify);

}  // namespace ovmail::calendar
