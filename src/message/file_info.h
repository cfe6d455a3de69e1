#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

// Local files that the composer attaches.
namespace ovmail::message {

struct FileInfo {
  std::string path;  // as given, invalid UTF-8 replaced by U+FFFD
  std::string name;  // the last component of the path
  std::uint64_t size = 0;
};

// The FileInfo of a regular file (symbolic links followed); nothing for anything else.
std::optional<FileInfo> file_info(const std::filesystem::path& path);

// file_info of every path, in order, leaving out the paths that give nothing.
std::vector<FileInfo> file_infos(const std::vector<std::string>& paths);

nlohmann::ordered_json to_json(const FileInfo& info);
nlohmann::ordered_json to_json(const std::vector<FileInfo>& infos);

}  // namespace ovmail::message
