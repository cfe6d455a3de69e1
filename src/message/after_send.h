#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/file_locks.h"
#include "message/draft_record.h"

namespace ovmail::mail {
class Engine;
struct AccountSlot;
}  // namespace ovmail::mail

// What follows a mail that the SMTP server accepted: its Sent copy, the answered mark of the
// message it answers and the removal of its saved drafts. The work is written to the data folder
// before the send answers and removed once done, so that neither the program's stop nor a lost
// link loses it: what a lost link leaves is tried again while the program runs, what the stop
// leaves is done at the next start. The mail itself never leaves again. A record is claimed by the
// program that runs it (ProgramClaim), so that two programs on one data folder never run one
// mail's follow-up at once.
namespace ovmail::message {

// Whether `id` names a message as a record may: "<left@right>", both sides non-empty, without
// blanks, brackets or controls. Only such identifiers are looked for on the server.
bool is_record_message_id(std::string_view id);

// The work still owed for one accepted mail.
struct AfterSendWork {
  std::string account;
  std::string message_id;
  // The message's bytes while its Sent copy is owed; none once stored, or for a server that
  // keeps its own.
  std::shared_ptr<const std::string> sent_copy;
  std::optional<Origin> answered;  // the message to mark answered, while owed
  bool drafts = true;              // the removal of the saved drafts, while owed
};

// How a run of the work ended.
struct AfterSendRun {
  // The warning of a Sent copy that could not be stored (refused, or the server out of reach).
  std::optional<std::string> warning;
  // The program's stop cut it short: the stop finishes it (AfterSend::finish).
  bool stopped = false;
  // The message whose answered mark this run set, for the lists that show it.
  std::optional<Origin> answered;
};

// The follow-ups of the program's accepted mails, each in a file of its own in folder().
class AfterSend {
 public:
  // One mail's follow-up: what is left of it, and its file.
  class Entry {
   public:
    std::string account() const;
    std::string message_id() const;

   private:
    friend class AfterSend;
    enum class State { Owed, Running, Kept, Done };
    mutable std::mutex m_lock;  // the work and the state
    std::mutex m_run;           // one run at a time
    AfterSendWork m_work;
    std::filesystem::path m_file;  // empty when it could not be written
    State m_state = State::Owed;
    // The Sent copy owed is in m_file, not read yet: records found at the start.
    bool m_copy_on_disk = false;
    // A Sent copy may be stored already (a run tried it, here or before the program's last
    // end): its folder is searched for the Message-ID before the copy is stored again.
    bool m_copy_tried = false;
    // This program's claim of m_file, held while a run has it (from keep() to the first run's
    // end for a new record).
    std::unique_ptr<ProgramClaim> m_claim;
  };

  // The pauses before work a lost link left is tried again when no session of its account has
  // logged in meanwhile: the first, doubled after each try up to the last. Tests lengthen them.
  struct RetryPauses {
    std::chrono::milliseconds first{1'000};
    std::chrono::milliseconds last{5'000};
  };
  RetryPauses retry_pauses;

  // Where the work waits: a folder of the data folder.
  static std::filesystem::path folder();

  // The work of a mail just accepted, on the disk before the send answers and owed by this run
  // until a run settles it. A file that cannot be written is logged; the work stays in memory.
  std::shared_ptr<Entry> keep(AfterSendWork work);
  // The work that earlier runs left, oldest first, owed by this run; a file that cannot be read
  // is logged and left in place, and one that another program claims is left to it.
  std::vector<std::shared_ptr<Entry>> resume();
  // Called with the account whose work a lost link left, once until retry_ended() says that
  // nothing is left of it: the caller tries it again (take_left) while the program runs, as soon
  // as a session of the account logs in (wait_for_server).
  void on_left(std::function<void(const std::string& account)> retry);
  // Waits `pause`, or less once a session of the account has logged in since the last wait;
  // false when `stop` was requested.
  bool wait_for_server(const std::string& account, std::chrono::milliseconds pause,
                       const std::stop_token& stop);
  // The account's tries ended: the sessions they logged in themselves are no news of the
  // server, and the next wait_for_server waits its pause.
  void tries_ended(const std::string& account);
  // The account's work that a lost link left, owed again by this run. None: nothing is left,
  // and the next work left calls on_left's function again.
  std::vector<std::shared_ptr<Entry>> take_left(const std::string& account);
  // The retry of the account's work ended before nothing was left (the program's stop).
  void retry_ended(const std::string& account);
  // Gives the work up (its account is gone), file and all; logged.
  void drop(Entry& entry, const std::string& why);

  // Does what the entry still owes on the slot's session (the caller holds the slot), each step
  // once: a step done, or refused by the server, is over; one that the link's failure left
  // stays on the disk for the next start, logged. Never throws but Stopped for a stop requested
  // before anything was done.
  AfterSendRun run(Entry& entry, mail::AccountSlot& slot, const std::stop_token& stop);

  // At the program's stop, once no command runs: the work still owed (cut short by the stop, or
  // never begun) is done now, account by account on threads of its own, until `deadline`; what
  // is left then stays on the disk. False when some run did not end after the deadline's stop.
  bool finish(mail::Engine& engine, std::chrono::steady_clock::time_point deadline);

 private:
  std::vector<std::shared_ptr<Entry>> entries() const;
  // Claims the entry's record when it does not hold it, and reads again what is left of it;
  // false when another program runs it or it is over or unreadable. Under the entry's lock.
  static bool claim(Entry& entry);
  // The entry's work was left by a lost link: its account's retry starts unless it runs.
  void left_by_link(const std::string& account);
  // Reads the Sent copy owed from the entry's file when it is there only; under its lock.
  // Throws Error when it cannot, the copy then given up.
  static void load_copy(Entry& entry);
  // Writes what is left of the entry's work, or removes its file when nothing is; under its lock.
  void save(Entry& entry);

  // Never held with an entry's lock.
  mutable std::mutex m_lock;
  std::vector<std::shared_ptr<Entry>> m_entries;  // owed, running, or left by a lost link
  std::function<void(const std::string&)> m_retry;
  // The accounts whose retry runs; true when work was left again since it last looked.
  std::map<std::string, bool> m_retrying;
  // Accounts whose retry runs and whose server answered since its last wait.
  std::set<std::string> m_answered;
  std::condition_variable_any m_server;  // with m_lock
  std::shared_ptr<void> m_sessions;      // the news of the accounts' sessions
};

}  // namespace ovmail::message
