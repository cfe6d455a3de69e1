#pragma once

// Who writes a backup's account folder now, and the sweep of what killed backups left there.

#include <filesystem>

#include "core/files.h"

namespace ovmail::backup {

// A claim on an account folder of a backup for as long as this object lives: a second backup
// of the same folder is refused instead of interleaving its files with the first one's, and
// no sweep removes the files being written. Held in this process (two spellings of a folder
// are one claim) and, where the file system locks, against other processes too.
class FolderClaim {
 public:
  explicit FolderClaim(const std::filesystem::path& folder);
  ~FolderClaim();
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  bool owned() const { return m_owned; }

 private:
  std::filesystem::path m_folder;
  FileDescriptor m_lock;
  bool m_owned = false;
};

// Removes the temporary files that killed backups left directly in `folder`; the caller holds
// its claim.
void remove_backup_leftovers(const std::filesystem::path& folder);

// The same for a folder that the caller does not write: nothing is removed while a backup
// writes there.
void remove_unclaimed_backup_leftovers(const std::filesystem::path& folder);

}  // namespace ovmail::backup
