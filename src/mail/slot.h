#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/pool.h"
#include "settings/account.h"

namespace ovmail::imap {
class Client;
}

namespace ovmail::mail {

// Time limits of an account's connections. Tests shorten them; the product keeps these.
struct ConnectLimits {
  std::chrono::milliseconds connect{20'000};  // resolution and TCP connect together
  std::chrono::milliseconds io{60'000};       // TLS handshake, then each answer's progress
  // Each command whole, whatever trickles in; message bodies add their size at a floor rate
  // (imap::CommandBounds).
  std::chrono::milliseconds command{120'000};
  // After a failure to connect, the account's commands answer that failure at once for this
  // long instead of each waiting out its own deadlines: long enough for the commands queued
  // behind the failed one and the page's next round of reads, short enough that a person who
  // retries after reading the error reaches the server again.
  std::chrono::milliseconds backoff{10'000};
};

// Why the account cannot be reached, and until when commands are answered so without trying.
struct Unreachable {
  std::string text;
  std::chrono::steady_clock::time_point until;
};

// The IMAP state of one account. Every command that works on the account's mailbox runs on
// `queue` (run_on_account), after the account's earlier commands, and holds `lock` while it
// runs; nothing reads or changes the other members without it. Only the Engine's rebuild takes
// `lock` from outside the queue, and only tries it.
struct AccountSlot {
  AccountSlot();
  explicit AccountSlot(settings::Account account);
  ~AccountSlot();
  AccountSlot(const AccountSlot&) = delete;
  AccountSlot& operator=(const AccountSlot&) = delete;

  std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>();
  // Requested when the account is removed (Engine::rebuild): the command that runs on it stops
  // through its session, and those still queued fail without touching the server.
  std::stop_source removed;
  std::mutex lock;
  // The live, logged-in session, or none.
  std::unique_ptr<imap::Client> session;
  // Held while `session` is replaced or dropped, and by a stop that shuts it from another
  // thread (with_session), so that a stop never reaches a client being deleted.
  std::mutex session_lock;
  // The folder path last selected with success on `session`; none whenever `session` is none.
  std::optional<std::string> selected;
  // The UIDNEXT that selection answered: the session has been told of every message below it.
  // None when the server did not say. Set with `selected` (note_selection).
  std::optional<std::uint32_t> selected_uidnext;
  // (path, role) of every folder of the last successful listing, in its order.
  std::vector<std::pair<std::string, std::string>> folders;
  // The copy of the account this slot connects with.
  settings::Account account;
  ConnectLimits limits;
  // Set by a failure to connect, cleared by a success (with_session).
  std::optional<Unreachable> unreachable;
  // Reads waiting for their turn that a new identical read joins instead of queueing its own
  // exchange (read_on_account), by key. Under `reads_lock`, a leaf lock of its own: commands
  // join while another command holds `lock`.
  std::mutex reads_lock;
  std::unordered_map<std::string, std::shared_ptr<void>> waiting_reads;
  // Cache files written by the running command, forced to the disk once it has answered
  // (run_on_account), so that the answer never waits for the disk. Under `lock`.
  std::vector<UnsyncedFile> unsynced;
  // Folders found made again on the server (a new UIDVALIDITY) by the running command: their
  // messages leave the Engine's ring once it is over (run_on_account). Under `lock`.
  std::vector<std::string> renewed_folders;
};

}  // namespace ovmail::mail
