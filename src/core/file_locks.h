#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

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

}  // namespace ovmail
