#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace ovmail::mail {

// One folder of an account's tree, as listed and as cached.
struct Folder {
  std::string path;  // the mailbox name as the server lists it (modified UTF-7)
  std::string name;  // the display name
  std::uint64_t depth = 0;
  std::string role;  // "inbox", "sent", "drafts", "trash", "junk", "archive", "flagged" or ""
  std::uint32_t unread = 0;
  std::string duplicateOf;  // the role another folder holds that this one would hold
  bool operator==(const Folder&) const = default;
};

Json folder_to_json(const Folder& folder);
Json folders_to_json(const std::vector<Folder>& folders);
// path, name, depth, role and unread required; duplicateOf optional; throws JsonTypeError.
Folder folder_from_json(const Json& value);

}  // namespace ovmail::mail
