#pragma once

// The account's IMAP session: connecting and logging in, the lazy session of a slot, folder
// selection, UID sets, and the reset after a failure. The caller holds the slot's lock.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "core/async.h"
#include "core/error.h"
#include "core/pool.h"
#include "imap/client.h"
#include "imap/result.h"
#include "mail/slot.h"
#include "settings/account.h"

namespace ovmail::mail {

// A value, or the text that the command answers.
template <typename T>
using Outcome = imap::Result<T, std::string>;

// A new logged-in connection that belongs to the caller (the slot's, the watcher's, a
// backup's). Fails with the account's connection texts; nothing is sent when the account
// has TLS off or no password.
// A stop request ends the connect, the handshake or the login at once, as a failure.
Outcome<std::unique_ptr<imap::Client>> imap_connect(const settings::Account& account,
                                                    const ConnectLimits& limits = {},
                                                    const std::stop_token& stop = {});

// A connection of the caller's own (a watcher's, a backup's), outside every slot: connected
// under `stop`, and shut by it while it lives, so that a stop ends any read or write at once.
class OwnConnection {
 public:
  OwnConnection(const settings::Account& account, const ConnectLimits& limits,
                const std::stop_token& stop);
  OwnConnection(const OwnConnection&) = delete;
  OwnConnection& operator=(const OwnConnection&) = delete;

  // Whether it connected; error() says why not.
  explicit operator bool() const { return m_client != nullptr; }
  const std::string& error() const { return m_error; }
  imap::Client& operator*() const { return *m_client; }

 private:
  std::unique_ptr<imap::Client> m_client;
  std::string m_error;
  // After the client: it goes first.
  std::optional<std::stop_callback<std::function<void()>>> m_shut;
};

// The slot's session, connecting first under `stop` when it has none or a broken one. While the
// account is unreachable (a connection failed less than its back-off ago) it fails at once with
// that failure's text and sends nothing; a success ends the back-off. with_session is its one
// caller in the product: the helpers below work on the session it opened and never connect.
Outcome<imap::Client*> ensure_session(AccountSlot& slot, const std::stop_token& stop = {});

// The session with_session opened, for the helpers that work on it; a session that broke
// meanwhile is not replaced here: it fails with "{account} : connexion interrompue".
imap::Client& live_session(AccountSlot& slot);

// Sends SELECT (always) on the live session and answers the folder's message count.
Outcome<std::uint32_t> select_folder(AccountSlot& slot, const std::string& folder);

// What a SELECT answered that the slot keeps.
struct SelectionCodes {
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  std::uint32_t exists = 0;
};
// Records a successful SELECT of the folder: it becomes `selected`, with the UIDNEXT the session
// has been told of when it can be believed; its UIDVALIDITY goes to the folder's cache
// (note_folder_validity), and a folder made again is remembered in slot.renewed_folders.
void note_selection(AccountSlot& slot, const std::string& folder, const SelectionCodes& codes);
// A claim for a SELECT sent by hand (in a pipeline): takes its codes, claims nothing.
imap::Client::Claim watch_selection(SelectionCodes& into);

// The UIDNEXT a SELECT answered, when it can be believed: none when the server gave none, gave
// 0, gave the last possible UID (no message could ever follow it), or gave a value not above
// the folder's count (UIDs are distinct and start at 1). Without it, what the folder holds is
// known by its highest UID instead.
std::optional<std::uint32_t> believable_uidnext(std::optional<std::uint32_t> uidnext,
                                                std::uint32_t exists);

// The highest UID of the selected folder, whose count is `exists`: "UID FETCH *" answers the
// last message whatever UIDNEXT said. None for an empty folder, which is not asked.
imap::Result<std::optional<std::uint32_t>> highest_uid(imap::Client& client, std::uint32_t exists);

// Every UID below it names a message the session's selection was told of, or one removed
// since: the selection's believable UIDNEXT, raised past every UID the session has seen in it.
// None when neither is known. Wider than a UID: the last possible UID may have been seen.
std::optional<std::uint64_t> told_uid_bound(const AccountSlot& slot);

// Selects the folder unless it is the one selected (compared byte for byte) and the session has
// been told of every message `uids` names. A server ignores a UID it has not announced to the
// session (RFC 3501 section 5.2) and still answers OK, so a UID at or past the UIDNEXT of the
// selection (mail that came since, which the watcher's own connection saw), or any UID when the
// selection's UIDNEXT could not be believed, selects the folder again first. Every UID command
// on the selected folder names its UIDs here.
// After that fresh selection, a set lying wholly at or past its UIDNEXT, or any set when that
// UIDNEXT could not be believed, asks for the folder's highest UID, and the bound rises past it:
// a server whose UIDNEXT lags behind the UIDs it gave holds them all the same.
// Answers whether the session was told of a message `uids` names (true for no UIDs): false
// when the set lies wholly past what the folder holds, where the server would do nothing and
// answer OK; true when neither a UIDNEXT nor a highest UID of a folder holding mail was told.
Outcome<bool> ensure_selected(AccountSlot& slot, const std::string& folder,
                              std::span<const std::uint32_t> uids = {});

// Decimal UIDs joined by ",", in order, duplicates kept.
std::string uid_set_string(std::span<const std::uint32_t> uids);

// Drops the session (the connection is closed, no LOGOUT) and forgets the selected folder.
// Only with_session and the connecting code call it; work inside with_session breaks the
// session instead (or throws).
void reset_session(AccountSlot& slot);

// Marks the live session broken, for work inside with_session that must not go on with it:
// with_session drops it when the work returns, and a nested with_session connects anew.
void break_session(AccountSlot& slot);

// Runs a command's IMAP work on the slot's session, connecting first: every command goes
// through here, and nothing else connects an account's session. The session is dropped when the
// work throws (a Refusal aside), or when it leaves the session unusable (a connection that broke
// in the middle of a pipeline is never used again). A stop request meanwhile shuts the socket,
// which ends any read or write at once, the connect and the login included. `work(slot)` may
// select folders and use `*slot.session`, but never drops or replaces the session itself; work
// that must go on after a broken connection calls with_session again for a new one. The
// connect and the work count as a wait on a peer for the worker pool. The caller holds the slot.
template <class Work>
auto with_session(AccountSlot& slot, const std::stop_token& stop, Work&& work)
    -> std::invoke_result_t<Work&, AccountSlot&> {
  using T = std::invoke_result_t<Work&, AccountSlot&>;
  throw_if_stopped(stop);
  WorkerPool::PeerWait waiting;
  auto session = ensure_session(slot, stop);
  if (!session) {
    reset_session(slot);
    throw_if_stopped(stop);
    throw Error(session.error());
  }
  std::optional<T> result;
  std::exception_ptr error;
  bool refused = false;
  {
    // A nested with_session may reconnect: the stop shuts whichever session is current.
    std::stop_callback interrupt(stop, [&slot] {
      std::lock_guard lock(slot.session_lock);
      if (slot.session) slot.session->shutdown();
    });
    try {
      result.emplace(work(slot));
    } catch (const Refusal&) {
      error = std::current_exception();
      refused = true;
    } catch (...) {
      error = std::current_exception();
    }
  }
  if ((error && !refused) || (slot.session && !slot.session->usable())) reset_session(slot);
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace ovmail::mail
