#include "mail/watcher.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/async.h"
#include "imap/client.h"
#include "mail/cache.h"
#include "mail/events.h"
#include "mail/job.h"
#include "mail/session.h"
#include "mail/summary_fetch.h"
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
  // What one cycle's handling found: whether the FETCH answered, the new messages (any, read or
  // not), how many of them are unread, the highest UID among them, the folders they changed, and
  // the highest message number the FETCH answered (the INBOX held at least that many).
  struct NewMail {
    bool read = false;
    bool any = false;
    std::uint64_t unread = 0;
    std::uint32_t highest = 0;
    ChangedFolders folders;
    std::uint32_t counted = 0;
  };

  // Until a failure or a stop.
  void cycles(imap::Client& client) {
    const std::stop_token& stop = m_job.stop;
    // The connection's EXPUNGE count at the SELECT of the last cycle whose new mail, if any, was
    // read.
    std::uint64_t expunges = client.expunge_count();
    for (;;) {
      if (stop.stop_requested()) {
        (void)client.logout();
        return;
      }
      auto inbox = client.select("INBOX");
      if (!inbox) return;
      // A folder made again on the server starts over, its new mail being the old one's.
      if (inbox->uidvalidity && m_validity && *inbox->uidvalidity != *m_validity) {
        m_last_uidnext.reset();
        m_count.reset();
      }
      if (inbox->uidvalidity) m_validity = inbox->uidvalidity;
      // A UIDNEXT that cannot be believed, or one below mail handled already, tells nothing:
      // new mail is then looked for by the highest UID.
      std::optional<std::uint32_t> told = believable_uidnext(inbox->uidnext, inbox->exists);
      // Nor does one that stays put while the count grows: the server keeps telling the same
      // UIDNEXT as its mail comes. A message that went may hide one that came, the count
      // staying: that is looked for too.
      const std::uint64_t expunged_now = client.expunge_count();
      const bool expunged = expunged_now != expunges;
      if (told && m_last_uidnext && *told <= *m_last_uidnext &&
          ((m_count && inbox->exists > *m_count) || expunged)) {
        told.reset();
      }
      NewMail found;
      // The new mail could not be read: it is asked for again at the next wake, within the
      // pause's bound, not only when the server next says something.
      bool unread_mail = false;
      if (!m_last_uidnext) {
        // An INBOX that holds mail and names none of its UIDs is not read either: taken as
        // empty, every message in it would be new mail.
        if (told) {
          m_last_uidnext = *told;
        } else if (auto highest = highest_uid(client, inbox->exists);
                   highest && (*highest || inbox->exists == 0)) {
          m_last_uidnext = past(highest->value_or(0));
        } else {
          unread_mail = true;
        }
      } else {
        const std::uint32_t last = *m_last_uidnext;
        const bool grown = told && *told > last;
        const bool blind = (!told || *told < last) && inbox->exists > 0;
        std::uint32_t reference = std::max(last, told.value_or(0));
        if ((grown || blind) && !stop.stop_requested()) {
          found = handle_new_mail(client, last);
          if (!found.read) {
            // Nothing was read: the next cycle, on this connection or a new one, asks again
            // from the same UID on.
            reference = last;
            unread_mail = true;
          } else if (found.any) {
            // A message that came between the SELECT and the FETCH was handled already: the
            // next cycle starts past it, even when the SELECT's UIDNEXT did not count it.
            reference = std::max(reference, past(found.highest));
          }
        }
        m_last_uidnext = reference;
      }
      // The count that new mail is measured against, unless that mail could not be read; mail
      // that came between the SELECT and the FETCH counts too.
      if (!unread_mail) {
        m_count = std::max(inbox->exists, found.counted);
        expunges = expunged_now;
      }
      // Only a cycle that found new mail tells the pages.
      if (found.any) {
        emit_mail_changed(m_job.events,
                          {m_account.id, "INBOX", found.unread, std::move(found.folders)});
      }
      // A server that keeps waking the watcher with nothing new is asked less and less often.
      const auto pause = m_pause.after_cycle(found.any, m_woken_by_data || unread_mail);
      if (unread_mail) {
        if (!client.usable()) return;
        m_woken_by_data = true;
        (void)wait_unless_stopped(stop, pause);
        continue;
      }
      auto woke = idle(client);
      if (!woke) return;
      m_woken_by_data = *woke == imap::IdleWake::Data;
      if (m_woken_by_data) {
        // The pause counts from the server's data: ending IDLE took part of it already.
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_woke_at);
        if (waited < pause && !wait_unless_stopped(stop, pause - waited)) continue;
      }
    }
  }

  // The UIDNEXT that follows `uid`, short of the last possible one.
  static std::uint32_t past(std::uint32_t uid) { return uid < UINT32_MAX ? uid + 1 : uid; }

  // One IDLE: until the server sends data, or `idle_renewal` of quiet has passed. A quiet spell
  // of `idle_probe` ends IDLE and starts it again: the DONE's answer, under the connection's
  // deadline, proves the server still there. Data the server sends with that answer, or before
  // the new IDLE's go-ahead, ends the wait as data during IDLE does. Nothing when IDLE or its
  // end failed.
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
          const std::uint64_t heard = client.unclaimed_count();
          if (!client.idle_done()) return std::nullopt;
          if (client.unclaimed_count() != heard) {
            m_woke_at = Clock::now();
            return imap::IdleWake::Data;
          }
          if (!client.idle_start()) return std::nullopt;
          if (client.unclaimed_count() != heard) {
            m_woke_at = Clock::now();
            if (!client.idle_done()) return std::nullopt;
            return imap::IdleWake::Data;
          }
          continue;
        }
      }
      if (!client.idle_done()) return std::nullopt;
      return *woke;
    }
  }

  // The new messages from UID `last` on: into the INBOX's cached list, then the rules on the
  // unread ones, then the notifications of those the rules left.
  NewMail handle_new_mail(imap::Client& client, std::uint32_t last) {
    NewMail found;
    const bool notifications = settings::load_settings().notifications;
    // The new messages' summaries in one round trip, a second one for a message read over:
    // those from UID `last` on ("last:*" also answers the highest UID when it is below `last`).
    auto fetched = fetch_summaries(client, imap::FetchBy::Uid, std::to_string(last) + ":*");
    if (!fetched) return found;
    found.read = true;
    found.counted = fetched->highest_sequence;
    std::vector<Summary> fresh;
    for (auto& summary : fetched->summaries) {
      if (summary.uid >= last) fresh.push_back(std::move(summary));
    }
    if (fresh.empty()) return found;
    found.any = true;
    found.folders.push_back("INBOX");
    for (const auto& summary : fresh) found.highest = std::max(found.highest, summary.uid);
    // The page shows them from the cache; the rules then keep the cache in step.
    add_cached_summaries(m_account.id, "INBOX", fresh);
    std::vector<Summary> summaries;
    for (auto& summary : fresh) {
      if (!summary.seen) summaries.push_back(std::move(summary));
    }
    found.unread = summaries.size();
    if (summaries.empty()) return found;
    const auto handled = apply_rules(m_job, m_account.id, "INBOX", "INBOX", summaries,
                                     m_services.load_written, &found.folders);
    std::vector<Summary> kept;
    for (auto& summary : summaries) {
      if (std::find(handled.begin(), handled.end(), summary.uid) == handled.end()) {
        kept.push_back(std::move(summary));
      }
    }
    if (!notifications || kept.empty() || !m_services.notify) return found;
    const bool sound = settings::load_settings().sound;
    for (auto& notice : new_mail_notices(m_account.id, m_account.name, kept, sound)) {
      m_services.notify(std::move(notice));
    }
    return found;
  }

  const JobContext& m_job;
  const settings::Account& m_account;
  const WatcherServices& m_services;
  const WatcherTimings& m_timings;
  // Kept across reconnections: mail that came during an outage is handled by the first cycle.
  // Every message below it was handled, or there before the watcher began.
  std::optional<std::uint32_t> m_last_uidnext;
  std::optional<std::uint32_t> m_validity;  // the INBOX's UIDVALIDITY when last selected
  // The INBOX's count at the last cycle whose new mail, if any, was read.
  std::optional<std::uint32_t> m_count;
  Clock::time_point m_woke_at;   // when IDLE last ended on the server's data
  bool m_woken_by_data = false;  // the last IDLE ended on data
  DataPause m_pause{m_timings};
};

}  // namespace

std::chrono::milliseconds DataPause::after_cycle(bool found_new, bool woken_by_data) {
  if (found_new || !woken_by_data) {
    m_pause = m_timings.after_data;
  } else {
    m_pause = std::min(m_pause * 2, std::max(m_timings.after_data, m_timings.quiet_backoff));
  }
  return m_pause;
}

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
