#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/files.h"

namespace ovmail {

// One lock per file path, for the files that several threads read, change and write back:
// the cached lists now; the rules log, the address lists, the calendar and the backup folders
// are to take theirs here too. Holding it over the whole read-change-rewrite keeps two
// rewriters from losing each other's change; the atomic writer alone only keeps the file whole.
//
// Lock order: per-file locks come last (Engine < slot < settings changes < settings cache <
// per-file locks). Take no other lock, and no second file lock, while holding one.
class FileLock {
 public:
  // Waits for the lock of `path`. Paths name the same lock when they are equal after
  // lexical normalisation (no symbolic link is followed).
  explicit FileLock(const std::filesystem::path& path);

 private:
  std::shared_ptr<std::mutex> m_mutex;
  std::unique_lock<std::mutex> m_lock;
};

// A lock that other programs on the same data folder see too (an flock on a file of its own),
// held while this lives, for work that two programs must never do at once. Another claim of
// the same file fails, in this program as in another; a program that ends, however it ends,
// lets its claims go.
class ProgramClaim {
 public:
  // Takes the claim of `lock_file` (made, 0600, when missing) at once, or answers none when
  // someone holds it or the file cannot be opened.
  static std::unique_ptr<ProgramClaim> take(const std::filesystem::path& lock_file);
  ProgramClaim(const ProgramClaim&) = delete;
  ProgramClaim& operator=(const ProgramClaim&) = delete;

  // Removes the lock file while the claim holds, once what it guards is gone: a program that
  // opened it meanwhile takes a claim of a removed file, and one coming later makes a new file;
  // both must look again for what the claim guarded. Never while that still is there, or two
  // programs could hold claims of two files for it.
  void remove_file();

 private:
  ProgramClaim(std::filesystem::path path, FileDescriptor fd)
      : m_path(std::move(path)), m_fd(std::move(fd)) {}
  std::filesystem::path m_path;
  FileDescriptor m_fd;
};

}  // namespace ovmail
