#pragma once

// Creating, renaming, deleting and merging folders, on the account's queue (the caller holds
// the slot); the steps run inside with_session. Every failure throws ovmail::Error with the
// user's text.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/json.h"

namespace ovmail::imap {
class Client;
}

namespace ovmail::mail {

struct AccountSlot;

// A typed name as a path piece: white space trimmed, "/" and "." replaced by "-", in modified
// UTF-7.
std::string clean_folder_name(std::string_view typed);

// Whether the account keeps its folders under "INBOX." (then "." separates new paths, else "/").
bool uses_inbox_prefix(const AccountSlot& slot);

// Where new folders go: a top-level one is `prefix` + name, a child is parent + `delimiter` +
// name.
struct FolderPlace {
  std::string prefix;
  char delimiter = '/';
  bool operator==(const FolderPlace&) const = default;
};

// The personal namespace of a NAMESPACE answer (the text after the word), or nothing when it
// names none or cannot be read. A flat namespace (NIL delimiter) gets "/".
std::optional<FolderPlace> personal_namespace(std::string_view answer);

// Where the server keeps personal folders: NAMESPACE when offered, else the delimiter of its
// LIST "" "" answer with no prefix. Throws ovmail::Error when the connection fails.
FolderPlace server_folder_place(imap::Client& client);

// The "INBOX." convention where it decides (some path under "INBOX.", or folders beside the
// inbox); on an account holding its inbox alone, the server's personal namespace (NAMESPACE when
// offered, else the delimiter of its LIST answer, with no prefix). Lists the folders first when
// the slot knows none.
FolderPlace new_folder_place(AccountSlot& slot);

// The folder that keeps a copy of sent mail: the "sent" role's; else "Sent", or on a server that
// keeps folders under a prefix ("INBOX.") the folder "Sent" under it, created when missing.
std::string sent_copy_folder(AccountSlot& slot);

// CREATE of a path.
void create_folder(AccountSlot& slot, const std::string& path);
// The path of the folder of that name (found by path or by its decoded last piece, ASCII case
// ignored), created when there is none.
std::string ensure_folder_exists(AccountSlot& slot, std::string_view name);
// DELETE of a path (CLOSE first when it is the selected folder), then a new listing.
void delete_folder(AccountSlot& slot, const std::string& path);

// The commands.
Json folder_create(AccountSlot& slot, const std::string& name,
                   const std::optional<std::string>& parent, const std::stop_token& stop);
Json folder_rename(AccountSlot& slot, const std::string& path, const std::string& name,
                   const std::stop_token& stop);
Json folder_delete(AccountSlot& slot, const std::string& path, const std::stop_token& stop);
// Refused without a connection when the folders are known and no folder, or the merged one,
// has the role.
Json folder_merge(AccountSlot& slot, const std::string& path, const std::string& role,
                  const std::stop_token& stop);

}  // namespace ovmail::mail
