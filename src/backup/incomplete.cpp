#include "backup/incomplete.h"

#include <map>
#include <system_error>

#include "backup/naming.h"
#include "core/files.h"
#include "core/properties.h"

namespace ovmail::backup {
namespace {

constexpr std::string_view kHeader = "#ORVELO Mail - fichier incomplet -> dossier IMAP\n";

// File name to folder, by file name.
std::map<std::string, std::string> read_list(const std::filesystem::path& dir) {
  const auto text = read_file(dir / kIncompleteList);
  if (!text) return {};
  const auto parsed = parse_properties(*text);
  if (!parsed) return {};
  return {parsed->begin(), parsed->end()};
}

}  // namespace

std::vector<std::string> incomplete_folders(const std::filesystem::path& dir) {
  std::vector<std::string> folders;
  for (const auto& [file, folder] : read_list(dir)) {
    std::error_code error;
    if (std::filesystem::exists(dir / file, error)) folders.push_back(folder);
  }
  return folders;
}

void update_incomplete(const std::filesystem::path& dir, const std::vector<std::string>& whole,
                       const std::pair<std::string, std::string>& part) {
  auto list = read_list(dir);
  const std::size_t before = list.size();
  for (const std::string& file : whole) list.erase(file);
  if (!part.first.empty()) list[part.first] = part.second;
  if (list.empty()) {
    std::error_code ignored;
    if (before > 0) std::filesystem::remove(dir / kIncompleteList, ignored);
    return;
  }
  std::string text(kHeader);
  for (const auto& [file, folder] : list) {
    text += escape_property(file) + "=" + escape_property(folder, true) + "\n";
  }
  write_file_atomic(dir / kIncompleteList, text, 0644);
}

}  // namespace ovmail::backup
