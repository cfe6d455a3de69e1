/*
 * Describes local files for the composer: file_info stats one path, file_infos filters a list
 * through it, and the to_json overloads turn the results into ordered objects of path, name and
 * size.
 */
#include "message/file_info.h"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace ovmail::message {

std::optional<FileInfo> file_info(const std::filesystem::path& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a regular file counts, while a missing path, a
  // folder or a device gives nothing.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return FileInfo{make_valid_utf8(path.native()), make_valid_utf8(name.native()),
                  static_cast<std::uint64_t>(info.st_size)};
}

std::vector<FileInfo> file_infos(const std::vector<std::string>& paths) {
  std::vector<FileInfo> out;
  for (const std::string& path : paths) {
    // Paths that give nothing are dropped silently, so the result can be shorter than `paths`.
    if (auto info = file_info(path)) out.push_back(std::move(*info));
  }
  return out;
}

nlohmann::ordered_json to_json(const FileInfo& info) {
  nlohmann::ordered_json json;
  json["path"] = info.path;
  json["name"] = info.name;
  json["size"] = info.size;
  return json;
}

nlohmann::ordered_json to_json(const std::vector<FileInfo>& infos) {
  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  for (const FileInfo& info : infos) json.push_back(to_json(info));
  return json;
}

}  // namespace ovmail::message
