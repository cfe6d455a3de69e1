#include "backup/folder_claim.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

namespace ovmail::backup {
namespace {

std::mutex& claims_lock() {
  static std::mutex lock;
  return lock;
}

std::set<std::filesystem::path>& claimed() {
  static std::set<std::filesystem::path> folders;
  return folders;
}

// The canonical form of a folder that exists, so that two spellings claim the same one.
std::filesystem::path canonical_folder(const std::filesystem::path& folder) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(folder, error);
  return error ? folder.lexically_normal() : canonical;
}

}  // namespace

FolderClaim::FolderClaim(const std::filesystem::path& folder) : m_folder(canonical_folder(folder)) {
  {
    std::lock_guard lock(claims_lock());
    m_owned = claimed().insert(m_folder).second;
  }
  if (!m_owned) return;
  // Another process (a second copy of the program on the same folder) is kept out by a lock
  // on the folder itself; a file system without locks leaves only the claim above.
  m_lock.reset(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (m_lock.get() >= 0 && ::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    std::lock_guard lock(claims_lock());
    claimed().erase(m_folder);
    m_owned = false;
  }
}

FolderClaim::~FolderClaim() {
  if (!m_owned) return;
  m_lock.reset();  // before the claim goes, so that the next claim finds the folder unlocked
  std::lock_guard lock(claims_lock());
  claimed().erase(m_folder);
}

void remove_backup_leftovers(const std::filesystem::path& folder) {
  remove_stale_files(folder, is_temporary_name);
}

void remove_unclaimed_backup_leftovers(const std::filesystem::path& folder) {
  FolderClaim claim(folder);
  if (claim.owned()) remove_backup_leftovers(folder);
}

}  // namespace ovmail::backup
