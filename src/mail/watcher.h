#pragma once

// The new-mail watcher of one account: a job with a connection of its own that waits on the
// INBOX with IDLE, puts new messages into the INBOX's cached list, runs the rules on the
// unread ones, notifies those that stay, and tells the pages "mail-changed" after each cycle
// that found new mail, naming the folders the rules changed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "mail/rules.h"
#include "mail/slot.h"
#include "settings/account.h"

namespace ovmail::mail {

struct JobContext;

// The message that activating a notification opens; the payload of "open-message".
struct OpenMessageTarget {
  std::string account;
  std::string folder;
  std::uint32_t uid = 0;
  bool operator==(const OpenMessageTarget&) const = default;
};
Json open_message_json(const OpenMessageTarget& target);

// One desktop notification; the texts are plain (the host escapes them where its notification
// service reads markup).
struct Notice {
  std::string title;
  std::string body;
  std::optional<OpenMessageTarget> target;
  bool sound = false;
  bool operator==(const Notice&) const = default;
};

// Durations of the watcher; tests shorten them.
struct WatcherTimings {
  std::chrono::milliseconds retry{30'000};                 // after a failure, before a new pass
  std::chrono::milliseconds idle_renewal{24 * 60 * 1000};  // IDLE ends after this much quiet
  std::chrono::milliseconds after_data{400};               // pause once the server has sent data
  // That pause doubles after each wake that brought nothing new, up to this, and is back to
  // `after_data` once new mail comes: a server that floods IDLE with data is not followed.
  std::chrono::milliseconds quiet_backoff{15'000};
  // Quiet during IDLE after which the server is asked, by ending and starting IDLE again,
  // whether it still answers: a server gone silent is noticed within this plus `limits.io`.
  std::chrono::milliseconds idle_probe{4 * 60 * 1000};
  ConnectLimits limits;
};

// The pause between IDLE ending on the server's data and the next cycle: `after_data`, doubled
// after each such wake that brought nothing new, up to `quiet_backoff`; back to `after_data`
// once a cycle finds new mail or follows a quiet IDLE. A cycle that could not read its new mail
// counts as a wake that brought nothing, and the next one follows after this pause, without
// IDLE.
class DataPause {
 public:
  explicit DataPause(const WatcherTimings& timings) : m_timings(timings) {}
  // After a cycle: whether it found new mail, and whether the IDLE before it ended on data.
  // Answers the pause that follows the next IDLE if that one ends on data.
  std::chrono::milliseconds after_cycle(bool found_new, bool woken_by_data);

 private:
  const WatcherTimings& m_timings;
  std::chrono::milliseconds m_pause = m_timings.after_data;
};

// What a watcher needs from the layers above it.
struct WatcherServices {
  LoadWritten load_written;            // for the rules' protection of written-to senders
  std::function<void(Notice)> notify;  // shows one notification
};

// Runs until the job is stopped: every wait ends on the job's stop token, every read has a
// deadline. Nothing is reported; failures make it reconnect after `timings.retry`.
void watch_inbox(const JobContext& job, const settings::Account& account,
                 const WatcherServices& services, const WatcherTimings& timings = {});

// The notifications of one cycle: one per kept summary up to three (the sound on the first
// only), else one that counts them. `account_name` is the account's name.
std::vector<Notice> new_mail_notices(const std::string& account_id, const std::string& account_name,
                                     const std::vector<Summary>& kept, bool sound);

}  // namespace ovmail::mail
