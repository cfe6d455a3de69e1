#include "core/file_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_map>

namespace ovmail {
namespace {

// A path's mutex lives as long as someone holds or waits for it; the registry only keeps
// weak references and drops the dead ones as it grows, so it stays as small as the set of
// files in use.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<std::mutex>> locks;
  std::size_t sweep_at = 64;

  std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    std::string key = absolute.lexically_normal().native();
    std::lock_guard guard(mutex);
    std::weak_ptr<std::mutex>& entry = locks[key];
    std::shared_ptr<std::mutex> lock = entry.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      entry = lock;
    }
    if (locks.size() >= sweep_at) {
      std::erase_if(locks, [](const auto& item) { return item.second.expired(); });
      sweep_at = std::max<std::size_t>(64, locks.size() * 2);
    }
    return lock;
  }
};

Registry& registry() {
  static Registry* const instance = new Registry();  // never destroyed: workers may outlive main
  return *instance;
}

}  // namespace

FileLock::FileLock(const std::filesystem::path& path)
    : m_mutex(registry().lock_for(path)), m_lock(*m_mutex) {}

std::unique_ptr<ProgramClaim> ProgramClaim::take(const std::filesystem::path& lock_file) {
  FileDescriptor fd(::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return nullptr;
  int taken = 0;
  do {
    taken = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) return nullptr;
  return std::unique_ptr<ProgramClaim>(new ProgramClaim(lock_file, std::move(fd)));
}

void ProgramClaim::remove_file() {
  std::error_code ignored;
  std::filesystem::remove(m_path, ignored);
}

}  // namespace ovmail
