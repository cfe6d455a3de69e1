#include "backup/commands.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "backup/export.h"
#include "backup/incomplete.h"
#include "backup/naming.h"
#include "backup/progress.h"
#include "backup/rules_copy.h"
#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "mail/engine.h"
#include "mail/job.h"
#include "platform/latest_events.h"
#include "settings/events.h"
#include "settings/store.h"

namespace ovmail::backup {
namespace {

constexpr const char* kDataFiles[] = {"calendar.ics", "rules.properties", "contacts.txt",
                                      "written.txt"};

// The backup in `dir`, when it holds mbox files or names folders it did not save: a backup
// stopped before its first folder was whole holds only that list, and the user must learn that
// it saved nothing.
void add_entry(Json& list, const std::filesystem::path& dir) {
  const std::uint32_t folders = count_mbox_files(dir);
  std::vector<std::string> incomplete = incomplete_folders(dir);
  if (folders == 0 && incomplete.empty()) return;
  Json e = Json::object();
  e["dir"] = dir.string();
  e["name"] = dir.filename().string();
  e["folders"] = folders;
  // The first few names, as the summaries give them, and how many more.
  if (incomplete.size() > kNamedFolders) {
    e["incompleteMore"] = incomplete.size() - kNamedFolders;
    incomplete.resize(kNamedFolders);
  }
  e["incomplete"] = std::move(incomplete);
  list.push_back(std::move(e));
}

// One run's events: its progress under a key of its own, so that two runs for one account never
// merge their values; the final event always leaves.
ProgressSink run_progress(platform::LatestEvents& events) {
  static std::atomic<std::uint64_t> runs{0};
  const std::string run = std::to_string(++runs);
  return [&events, run](const BackupProgress& progress) {
    const std::string payload = dump_json(to_json(progress));
    if (progress.finished) {
      events.emit(kBackupProgressEvent, payload);
    } else {
      events.latest(kBackupProgressEvent, progress.account + "#" + run, payload);
    }
  };
}

const JobKeys kRunKeys{"", {kBackupGroup}};

}  // namespace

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

std::filesystem::path backup_start(const mail::JobStarter& jobs, const mail::Engine& engine,
                                   const std::vector<std::string>& chosen,
                                   const std::filesystem::path& dest) {
  return backup_start(
      engine.accounts(), chosen, dest,
      [&jobs](const settings::Account& account, const std::filesystem::path& folder) {
        jobs.start(
            "backup " + account.id,
            [account, folder](const mail::JobContext& job) {
              backup_export(account, folder, job.stop, run_progress(job.events), job.exiting);
            },
            kRunKeys);
      });
}

void restore_start(const mail::JobStarter& jobs, const mail::Engine& engine,
                   const std::vector<RestoreItem>& items) {
  for (const auto& item : items) {
    const settings::Account account = engine.account(item.account);
    jobs.start(
        "restore " + account.id,
        [account, dir = item.dir](const mail::JobContext& job) {
          restore_backup(
              account, dir, data2_dir() / "restore", job.stop, run_progress(job.events),
              [&events = job.events] { settings::emit_settings_changed(events, "accounts"); });
          if (restore_rules(dir, account.id) > 0) {
            settings::emit_settings_changed(job.events, "rules");
          }
        },
        kRunKeys);
  }
}

void backup_cancel(const mail::JobStarter& jobs) { jobs.stop_group(kBackupGroup); }

Json backup_list(const std::filesystem::path& root) {
  Json list = Json::array();
  add_entry(list, root);
  std::error_code error;
  std::filesystem::directory_iterator it(root, error);
  if (error) return list;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code kind;
    if (it->is_directory(kind)) add_entry(list, it->path());
  }
  return list;
}

}  // namespace ovmail::backup
