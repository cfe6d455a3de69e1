#pragma once

// Moving, trashing and deleting messages, flags, and the folder-wide commands. The slot
// operations assume the caller holds the slot; they throw ovmail::Error with the user's text,
// after dropping the session where one of their own IMAP steps failed.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"

namespace ovmail::mail {

struct AccountSlot;
class Engine;

// UID MOVE, or UID COPY and a deletion when the server refuses the move. Sends nothing for no
// UIDs or a target equal to the source.
void move_uids(AccountSlot& slot, const std::string& source, std::span<const std::uint32_t> uids,
               const std::string& target);
// Marks the set deleted and expunges it in the selected folder. A plain EXPUNGE (which takes
// every deleted message, other clients' too) only when the server has no UID EXPUNGE.
// Never drops the session itself.
void delete_permanently(AccountSlot& slot, const std::string& uid_set);
// To the folder whose role is "trash", or deleted for good when they lie in it.
void move_to_trash(AccountSlot& slot, const std::string& source,
                   std::span<const std::uint32_t> uids);
std::vector<std::uint32_t> uids_from_sender(AccountSlot& slot, const std::string& folder,
                                            const std::string& address);
std::vector<std::uint32_t> all_uids(AccountSlot& slot, const std::string& folder);
// Adds or removes one flag ("\Seen") on the messages; sends nothing for no UIDs.
void store_flag(AccountSlot& slot, const std::string& folder, std::span<const std::uint32_t> uids,
                const std::string& flag, bool add);

// The folder-wide commands hand at most this many UIDs to one move or deletion.
inline constexpr std::size_t kChunk = 500;

// The commands.
Json set_flags(Engine& engine, const std::string& account, const std::string& folder,
               const std::vector<std::uint32_t>& uids, const std::string& flag, bool on);
Json move_messages(Engine& engine, const std::string& account, const std::string& folder,
                   const std::vector<std::uint32_t>& uids, const std::string& target);
Json delete_messages(Engine& engine, const std::string& account, const std::string& folder,
                     const std::vector<std::uint32_t>& uids);
Json folder_empty(Engine& engine, const std::string& account, const std::string& folder);
Json folder_mark_read(Engine& engine, const std::string& account, const std::string& folder);
Json folder_trash_all(Engine& engine, const std::string& account, const std::string& folder);

}  // namespace ovmail::mail
