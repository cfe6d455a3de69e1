#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/folder.h"

namespace ovmail::imap {
struct MailboxListing;
}

namespace ovmail::mail {

struct AccountSlot;

// The folder tree from a LIST answer, in display order: roles by special-use attribute and by
// name, duplicates of a role marked, display names and depths. Unread counts are left at 0.
std::vector<Folder> build_folder_list(const std::vector<imap::MailboxListing>& listing);

// Drafts, trash, sent and junk folders never show an unread count.
bool shows_unread(const Folder& folder);

// Lists the account's folders with their unread counts and refreshes the slot's folder roles.
// The caller holds the slot's lock. Throws ovmail::Error with the user's text.
std::vector<Folder> list_folders(AccountSlot& slot);

// The path of the folder that holds `role`, listing the folders first when the slot knows none.
std::optional<std::string> folder_path_by_role(AccountSlot& slot, std::string_view role);

}  // namespace ovmail::mail
