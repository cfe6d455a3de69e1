#include "mail/path_locks.h"

#include <map>
#include <memory>

namespace ovmail::mail {

std::unique_lock<std::mutex> lock_path(const std::filesystem::path& path) {
  static std::mutex registry_lock;
  // One entry per file ever locked: a few per folder of each account, never removed, so that a
  // lock handed out stays the only one for its path.
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> locks;
  std::mutex* lock;
  {
    std::lock_guard guard(registry_lock);
    auto& entry = locks[path.lexically_normal()];
    if (!entry) entry = std::make_unique<std::mutex>();
    lock = entry.get();
  }
  return std::unique_lock(*lock);
}

}  // namespace ovmail::mail
