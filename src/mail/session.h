#pragma once

// The account's IMAP session: connecting and logging in, the lazy session of a slot, folder
// selection, UID sets, and the reset after a failure. The caller holds the slot's lock.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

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
Outcome<std::unique_ptr<imap::Client>> imap_connect(const settings::Account& account,
                                                    const ConnectLimits& limits = {});

// The slot's session, connecting first when it has none.
Outcome<imap::Client*> ensure_session(AccountSlot& slot);

// Sends SELECT (always) and answers the folder's message count.
Outcome<std::uint32_t> select_folder(AccountSlot& slot, const std::string& folder);

// Selects the folder unless it is the one selected (compared byte for byte).
Outcome<void> ensure_selected(AccountSlot& slot, const std::string& folder);

// Decimal UIDs joined by ",", in order, duplicates kept.
std::string uid_set_string(std::span<const std::uint32_t> uids);

// Drops the session (the connection is closed, no LOGOUT) and forgets the selected folder.
void reset_session(AccountSlot& slot);

}  // namespace ovmail::mail
