#pragma once

// What backups and restores share: their jobs' group, the progress record and its event.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/json.h"

namespace ovmail::backup {

// Event "backup-progress": a BackupProgress. Any number of progress events per run, then
// exactly one final event (`folder` empty, `done` and `total` 0, `finished` set).
inline constexpr const char* kBackupProgressEvent = "backup-progress";

struct BackupProgress {
  std::string account;
  std::string folder;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  std::optional<std::string> finished;
  bool error = false;
};

Json to_json(const BackupProgress& progress);

// Put before the final text of a run that a cancel ended: it kept what it had done.
inline constexpr const char* kInterrupted = "Interrompue : ";

// Where a run sends its events.
using ProgressSink = std::function<void(const BackupProgress&)>;

// The jobs' group of every backup and restore: backup_cancel stops the runs of the group that
// run, and none that starts later.
inline constexpr const char* kBackupGroup = "backup";

// Whether a run must stop now: a cancel, or the program's stop, both through its job.
inline bool cancelled(const std::stop_token& stop) { return stop.stop_requested(); }

}  // namespace ovmail::backup
