#include "backup/commands.h"

#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "backup/naming.h"
#include "backup/progress.h"
#include "backup/rules_copy.h"
#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "settings/store.h"

namespace ovmail::backup {
namespace {

constexpr const char* kDataFiles[] = {"calendar.ics", "rules.properties", "contacts.txt",
                                      "written.txt"};

Json entry(const std::filesystem::path& dir, std::uint32_t folders) {
  Json e = Json::object();
  e["dir"] = dir.string();
  e["name"] = dir.filename().string();
  e["folders"] = folders;
  return e;
}

}  // namespace

std::atomic<bool>& backup_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

Json to_json(const BackupProgress& p) {
  Json json = Json::object();
  json["account"] = p.account;
  json["folder"] = p.folder;
  json["done"] = p.done;
  json["total"] = p.total;
  json["finished"] = p.finished ? Json(*p.finished) : Json(nullptr);
  json["error"] = p.error;
  return json;
}

std::filesystem::path backup_start(const std::vector<settings::Account>& accounts,
                                   const std::vector<std::string>& chosen,
                                   const std::filesystem::path& dest,
                                   const StartExport& start_export, std::time_t now) {
  backup_cancel_flag().store(false);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%Hh%M", &local);
  const std::filesystem::path folder = dest / (std::string(kBackupFolderPrefix) + stamp);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw Error("Impossible de créer " + folder.string() + " : " + error.message());

  const std::filesystem::path data = folder / "ORVELO-Mail-donnees";
  std::filesystem::create_directories(data, error);
  if (!error) {
    for (const char* name : kDataFiles) {
      const auto source = data_dir() / name;
      if (!std::filesystem::exists(source, error)) continue;
      std::filesystem::copy_file(source, data / name,
                                 std::filesystem::copy_options::overwrite_existing, error);
    }
    // The rules of this version live in the settings, which a backup never copies.
    try {
      if (const settings::Settings current = settings::load_settings(); !current.rules.empty()) {
        write_rules_copy(data, current);
      }
    } catch (const Error& e) {
      log_warning("backup without its rules: " + std::string(e.what()));
    }
  }

  const std::set<std::string> wanted(chosen.begin(), chosen.end());
  for (const settings::Account& account : accounts) {
    if (wanted.contains(account.id)) start_export(account, folder);
  }
  return folder;
}

void backup_cancel() { backup_cancel_flag().store(true); }

Json backup_list(const std::filesystem::path& root) {
  Json list = Json::array();
  if (const auto count = count_mbox_files(root); count > 0) list.push_back(entry(root, count));
  std::error_code error;
  std::filesystem::directory_iterator it(root, error);
  if (error) return list;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    if (const auto count = count_mbox_files(it->path()); count > 0) {
      list.push_back(entry(it->path(), count));
    }
  }
  return list;
}

}  // namespace ovmail::backup
