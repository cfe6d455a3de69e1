/*
 * Writes a Folder as a JSON object with one key per field and reads one back through RecordReader,
 * so cached folder lists can be stored and reloaded.
 */
#include "mail/folder.h"

#include <nlohmann/json.hpp>

namespace ovmail::mail {

Json folder_to_json(const Folder& folder) {
  Json out = Json::object();
  out["path"] = folder.path;
  out["name"] = folder.name;
  out["depth"] = folder.depth;
  out["role"] = folder.role;
  out["unread"] = folder.unread;
  out["duplicateOf"] = folder.duplicateOf;
  return out;
}

Json folders_to_json(const std::vector<Folder>& folders) {
  Json out = Json::array();
  for (const auto& folder : folders) out.push_back(folder_to_json(folder));
  return out;
}

// Only duplicateOf may be missing, and it then reads as an empty string. Any other missing or
// mistyped key throws. depth is read with read_u64 instead of a reader method.
Folder folder_from_json(const Json& value) {
  RecordReader r(value, "Folder");
  Folder folder;
  folder.path = r.text("path");
  folder.name = r.text("name");
  folder.depth = read_u64(r.require("depth"));
  folder.role = r.text("role");
  folder.unread = r.u32("unread");
  folder.duplicateOf = r.text_or("duplicateOf", "");
  return folder;
}

}  // namespace ovmail::mail
