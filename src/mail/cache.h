#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "mail/folder.h"
#include "mail/summary.h"

namespace ovmail::mail {

// Every cache operation is silent: a missing or broken file reads as nothing cached and a
// failed write is dropped, so that no command fails because of the cache.

// Keeps ASCII letters, digits and "-_.@"; every other character becomes one "_".
std::string sanitize_file_name(std::string_view text);

// The name of an account's cache folder, one per id and never "", "." or "..": the id itself
// when sanitising keeps it whole (so existing caches stay where they are), otherwise the
// sanitised id (cut short), "~" and a digest of the id. No kept id holds a "~", so the two
// kinds never meet, and ids that sanitise alike ("x/y", "x_y") get folders of their own.
std::string account_cache_name(std::string_view account);
// The same rule for any text: its own name when safe, else the sanitised text, "~", a digest.
std::string unique_file_name(std::string_view text);
// The stem of a folder's cache files, one per folder path by the same rule ("Clients/Acme"
// and "Clients Acme" no longer share files).
std::string folder_cache_name(std::string_view folder);
// data_dir/ovmail2/cache/<account_cache_name>; creates nothing.
std::filesystem::path account_cache_dir(std::string_view account);
// account_cache_dir/listes/<folder_cache_name>.json
std::filesystem::path summary_list_path(std::string_view account, std::string_view folder);
// account_cache_dir/messages/<folder_cache_name>-<uid>.eml
std::filesystem::path raw_message_path(std::string_view account, std::string_view folder,
                                       std::uint32_t uid);

// Records the UIDVALIDITY that a SELECT of the folder answered (account_cache_dir/uidvalidity/
// <folder_cache_name>). When another one was recorded, the folder was deleted and made again
// (or renumbered): its cached list and messages, which belong to the old one, are removed, and
// the answer is true.
bool note_folder_validity(std::string_view account, std::string_view folder,
                          std::uint32_t validity);

// Once per data folder, at start: removes the cached lists and messages that the older naming
// may have given to two folders (their names hold a "_"); they are fetched again.
void drop_caches_named_the_older_way();

std::optional<std::vector<Summary>> load_cached_summaries(std::string_view account,
                                                          std::string_view folder);
void store_cached_summaries(std::string_view account, std::string_view folder,
                            const std::vector<Summary>& summaries);
// The list a command is about to answer, stored as the folder's cached list: in place for
// every reader when this returns, forced to the disk by the returned file once the answer is
// out (AccountSlot::unsynced). Nothing when it could not be stored: a cache failure is silent.
std::optional<UnsyncedFile> store_answered_summaries(std::string_view account,
                                                     std::string_view folder, const Json& list);
void remove_cached_uids(std::string_view account, std::string_view folder,
                        const std::vector<std::uint32_t>& uids);
// New messages read by someone else than a listing (the watcher) join a folder's cached list,
// newest first, replacing rows of the same UID; a folder with no cached list keeps none, since
// a list of the new messages alone would pass for the whole folder.
void add_cached_summaries(std::string_view account, std::string_view folder,
                          const std::vector<Summary>& fresh);
// The flag "\Seen", "\Flagged" or "\Answered" set on the messages in the folder's cached list.
void flag_cached_uids(std::string_view account, std::string_view folder,
                      const std::vector<std::uint32_t>& uids, std::string_view flag);

std::optional<std::vector<Folder>> load_cached_folders(std::string_view account);
void store_cached_folders(std::string_view account, const std::vector<Folder>& folders);

// The commands: the cached lists as JSON, or null when nothing readable is cached.
Json cached_folders(const std::string& account);
Json cached_messages(const std::string& account, const std::string& folder);

}  // namespace ovmail::mail
