#include "backup/incomplete.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "backup/backup_file.h"
#include "backup/naming.h"
#include "core/files.h"
#include "core/log.h"
#include "core/properties.h"
#include "imap/utf7.h"

namespace ovmail::backup {
namespace {

constexpr std::string_view kHeader = "#ORVELO Mail - fichier incomplet -> dossier IMAP\n";

// A name of a file directly in the backup's folder, nothing that reaches elsewhere.
bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
}

// Every mbox file of the backup, as its own folder.
std::map<std::string, std::string> every_file(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (has_mbox_extension(name)) files[name] = folder_of_file_name(name);
  }
  return files;
}

// File name to folder, by file name; none when there is no list.
std::map<std::string, std::string> read_list(const std::filesystem::path& dir) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir / kIncompleteList, error))) {
    return {};
  }
  std::string why;
  // Never a pipe, a device or a link out of the folder: such a list is one that cannot be read.
  const auto text = read_backup_file(dir, kIncompleteList, kIncompleteListLimit, &why);
  const auto parsed = text ? parse_properties(*text, &why) : std::nullopt;
  if (!parsed) {
    log_warning("list of incomplete folders not read, every folder taken as incomplete: " + why);
    return every_file(dir);
  }
  std::map<std::string, std::string> list;
  for (const auto& [file, folder] : *parsed) {
    if (is_plain_file_name(file)) list.emplace(file, folder);
  }
  return list;
}

}  // namespace

std::vector<std::string> incomplete_folders(const std::filesystem::path& dir) {
  const auto list = read_list(dir);
  if (list.empty()) return {};
  // A listed folder whose file is there was saved in part (a cancel or a failure put it in
  // place); the others were not saved at all. The part is what the user looks for first.
  const auto files = every_file(dir);
  std::vector<std::string> parts;
  std::vector<std::string> missing;
  for (const auto& [file, folder] : list) {
    (files.contains(file) ? parts : missing).push_back(imap::decode_mutf7(folder));
  }
  parts.insert(parts.end(), missing.begin(), missing.end());
  return parts;
}

std::string named_folders(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kNamedFolders; ++i) {
    if (i > 0) text += ", ";
    text += "« " + names[i] + " »";
  }
  if (names.size() > kNamedFolders) {
    text += " et " + std::to_string(names.size() - kNamedFolders) + " autre(s)";
  }
  return text;
}

void update_incomplete(const std::filesystem::path& dir, const std::vector<std::string>& whole,
                       const std::vector<std::pair<std::string, std::string>>& parts) {
  auto list = read_list(dir);
  for (const std::string& file : whole) list.erase(file);
  for (const auto& [file, folder] : parts) {
    if (!file.empty()) list[file] = folder;
  }
  if (list.empty()) {
    std::error_code ignored;
    std::filesystem::remove(dir / kIncompleteList, ignored);
    return;
  }
  std::string text(kHeader);
  for (const auto& [file, folder] : list) {
    text += escape_property(file) + "=" + escape_property(folder, true) + "\n";
  }
  write_file_atomic(dir / kIncompleteList, text, 0644);
}

}  // namespace ovmail::backup
