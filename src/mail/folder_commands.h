#pragma once

// Creating, renaming, deleting and merging folders. The slot operations assume the caller
// holds the slot; every failure throws ovmail::Error with the user's text.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ovmail::mail {

struct AccountSlot;
class Engine;

// A typed name as a path piece: white space trimmed, "/" and "." replaced by "-", in modified
// UTF-7.
std::string clean_folder_name(std::string_view typed);

// Whether the account keeps its folders under "INBOX." (then "." separates new paths, else "/").
bool uses_inbox_prefix(const AccountSlot& slot);

// CREATE of a path; does not drop the session itself.
void create_folder(AccountSlot& slot, const std::string& path);
// The path of the folder of that name (found by path or by its decoded last piece, ASCII case
// ignored), created when there is none.
std::string ensure_folder_exists(AccountSlot& slot, std::string_view name);
// DELETE of a path (CLOSE first when it is the selected folder), then a new listing.
void delete_folder(AccountSlot& slot, const std::string& path);

// The commands.
Json folder_create(Engine& engine, const std::string& account, const std::string& name,
                   const std::optional<std::string>& parent);
Json folder_rename(Engine& engine, const std::string& account, const std::string& path,
                   const std::string& name);
Json folder_delete(Engine& engine, const std::string& account, const std::string& path);
Json folder_merge(Engine& engine, const std::string& account, const std::string& path,
                  const std::string& role);

}  // namespace ovmail::mail
