#include "mail/watcher.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/async.h"
#include "imap/client.h"
#include "mail/events.h"
#include "mail/job.h"
#include "mail/session.h"
#include "settings/store.h"

namespace ovmail::mail {
namespace {

using Clock = std::chrono::steady_clock;

class Watcher {
 public:
  Watcher(const JobContext& job, const settings::Account& account, const WatcherServices& services,
          const WatcherTimings& timings)
      : m_job(job), m_account(account), m_services(services), m_timings(timings) {}

  void run() {
    const std::stop_token& stop = m_job.stop;
    while (!stop.stop_requested()) {
      // A stop shuts the socket: a read, a write or IDLE ends at once.
      if (OwnConnection connection(m_account, m_timings.limits, stop); connection) {
        cycles(*connection);
      }
      if (!wait_unless_stopped(stop, m_timings.retry)) return;
    }
  }

 private:
  // Until a failure or a stop.
  void cycles(imap::Client& client) {
    const std::stop_token& stop = m_job.stop;
    for (;;) {
      if (stop.stop_requested()) {
        (void)client.logout();
        return;
      }
      auto inbox = client.select("INBOX");
      if (!inbox) return;
      const std::uint32_t next = inbox->uidnext.value_or(0);
      if (m_last_uidnext) {
        std::uint64_t count = 0;
        if (next > *m_last_uidnext && !stop.stop_requested()) {
          count = handle_new_mail(client, *m_last_uidnext);
        }
        emit_mail_changed(m_job.events, {m_account.id, "INBOX", count});
      }
      m_last_uidnext = next;
      auto woke = idle(client);
      if (!woke) return;
      if (*woke == imap::IdleWake::Data) {
        // The pause counts from the server's data: ending IDLE took part of it already.
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_woke_at);
        if (waited < m_timings.after_data &&
            !wait_unless_stopped(stop, m_timings.after_data - waited))
          continue;
      }
    }
  }

  // One IDLE: until the server sends data, or `idle_renewal` of quiet has passed. A quiet spell
  // of `idle_probe` ends IDLE and starts it again: the DONE's answer, under the connection's
  // deadline, proves the server still there. Nothing when IDLE or its end failed.
  std::optional<imap::IdleWake> idle(imap::Client& client) {
    if (!client.idle_start()) return std::nullopt;
    std::chrono::milliseconds quiet{0};
    for (;;) {
      const auto left = m_timings.idle_renewal - quiet;
      const auto limit = std::min(left, m_timings.idle_probe);
      auto woke = client.idle_wait(limit);
      if (!woke) return std::nullopt;
      m_woke_at = Clock::now();
      if (*woke == imap::IdleWake::TimedOut) {
        quiet += limit;
        if (quiet < m_timings.idle_renewal) {
          if (!client.idle_done() || !client.idle_start()) return std::nullopt;
          continue;
        }
      }
      if (!client.idle_done()) return std::nullopt;
      return *woke;
    }
  }

  // The new messages from UID `last` on: the rules, then the notifications. Answers how many
  // unread new messages there were.
  std::uint64_t handle_new_mail(imap::Client& client, std::uint32_t last) {
    const bool notifications = settings::load_settings().notifications;
    // The new messages' summaries in one round trip: those from UID `last` on, of which the
    // unread ones count ("last:*" also answers the highest UID when it is below `last`).
    auto fetched = client.uid_fetch(std::to_string(last) + ":*", kSummaryFetchItems);
    if (!fetched) return 0;
    std::vector<Summary> summaries;
    for (const auto& response : *fetched) {
      auto summary = summary_from_fetch(response);
      if (summary && summary->uid >= last && !summary->seen) {
        summaries.push_back(std::move(*summary));
      }
    }
    const std::uint64_t count = summaries.size();
    if (count == 0) return 0;
    const auto handled =
        apply_rules(m_job, m_account.id, "INBOX", "INBOX", summaries, m_services.load_written);
    std::vector<Summary> kept;
    for (auto& summary : summaries) {
      if (!summary.seen &&
          std::find(handled.begin(), handled.end(), summary.uid) == handled.end()) {
        kept.push_back(std::move(summary));
      }
    }
    if (!notifications || kept.empty() || !m_services.notify) return count;
    const bool sound = settings::load_settings().sound;
    for (auto& notice : new_mail_notices(m_account.id, m_account.name, kept, sound)) {
      m_services.notify(std::move(notice));
    }
    return count;
  }

  const JobContext& m_job;
  const settings::Account& m_account;
  const WatcherServices& m_services;
  const WatcherTimings& m_timings;
  // Kept across reconnections: mail that came during an outage is handled by the first cycle.
  std::optional<std::uint32_t> m_last_uidnext;
  Clock::time_point m_woke_at;  // when IDLE last ended on the server's data
};

}  // namespace

Json open_message_json(const OpenMessageTarget& target) {
  Json json = Json::object();
  json["account"] = target.account;
  json["folder"] = target.folder;
  json["uid"] = target.uid;
  return json;
}

std::vector<Notice> new_mail_notices(const std::string& account_id, const std::string& account_name,
                                     const std::vector<Summary>& kept, bool sound) {
  std::vector<Notice> notices;
  if (kept.empty()) return notices;
  if (kept.size() > 3) {
    notices.push_back({account_name, std::to_string(kept.size()) + " nouveaux messages",
                       OpenMessageTarget{account_id, "INBOX", kept.front().uid}, sound});
    return notices;
  }
  for (const auto& summary : kept) {
    const std::string& sender = summary.fromName.empty() ? summary.fromAddress : summary.fromName;
    notices.push_back({sender + " · " + account_name, summary.subject,
                       OpenMessageTarget{account_id, "INBOX", summary.uid},
                       sound && notices.empty()});
  }
  return notices;
}

void watch_inbox(const JobContext& job, const settings::Account& account,
                 const WatcherServices& services, const WatcherTimings& timings) {
  try {
    Watcher(job, account, services, timings).run();
  } catch (const Stopped&) {
  }
}

}  // namespace ovmail::mail
