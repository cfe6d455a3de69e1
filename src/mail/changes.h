#pragma once

// Moving, trashing and deleting messages, flags, and the folder-wide commands. Everything here
// runs on the account's queue, holding the slot; the steps run inside with_session, which drops
// the session when one fails. Failures throw ovmail::Error with the user's text.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"

namespace ovmail::mail {

struct AccountSlot;

// Whether a move of `uids` from `source` to `target` sends anything: not for no UIDs or a
// target equal to the source. A target that cannot be sent is refused (Refusal).
bool moves_anything(const std::string& source, std::span<const std::uint32_t> uids,
                    const std::string& target);
// UID MOVE, or UID COPY and a deletion when the server refuses the move. Sends nothing for no
// UIDs or a target equal to the source.
void move_uids(AccountSlot& slot, const std::string& source, std::span<const std::uint32_t> uids,
               const std::string& target);
// Marks the set deleted and expunges it in the selected folder. A plain EXPUNGE (which takes
// every deleted message, other clients' too) only when the server has no UID EXPUNGE.
// Never drops the session itself.
void delete_permanently(AccountSlot& slot, const std::string& uid_set);
// The path of the account's first folder whose role is "trash"; a Refusal when it has none.
std::string trash_path(const AccountSlot& slot);
// To the folder whose role is "trash", or deleted for good when they lie in it.
void move_to_trash(AccountSlot& slot, const std::string& source,
                   std::span<const std::uint32_t> uids);
std::vector<std::uint32_t> uids_from_sender(AccountSlot& slot, const std::string& folder,
                                            const std::string& address);
std::vector<std::uint32_t> all_uids(AccountSlot& slot, const std::string& folder);
// Adds or removes one flag ("\Seen") on the messages; sends nothing for no UIDs.
void store_flag(AccountSlot& slot, const std::string& folder, std::span<const std::uint32_t> uids,
                const std::string& flag, bool add);

// Moves and deletions send at most this many UIDs in one command.
inline constexpr std::size_t kChunk = 500;

// The flag of set_flags ("seen", "flagged") as the server names it; "Drapeau inconnu" for
// any other, before the account is looked up.
std::string imap_flag(const std::string& flag);

// The commands, on the account's slot. Refusals that need no server send nothing and leave
// the session as it is.
Json set_flags(AccountSlot& slot, const std::string& folder, const std::vector<std::uint32_t>& uids,
               const std::string& imap_flag, bool on, const std::stop_token& stop);
Json move_messages(AccountSlot& slot, const std::string& folder,
                   const std::vector<std::uint32_t>& uids, const std::string& target,
                   const std::stop_token& stop);
Json delete_messages(AccountSlot& slot, const std::string& folder,
                     const std::vector<std::uint32_t>& uids, const std::stop_token& stop);
Json folder_empty(AccountSlot& slot, const std::string& folder, const std::stop_token& stop);
Json folder_mark_read(AccountSlot& slot, const std::string& folder, const std::stop_token& stop);
Json folder_trash_all(AccountSlot& slot, const std::string& folder, const std::stop_token& stop);

}  // namespace ovmail::mail
