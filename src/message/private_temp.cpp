/*
 * Keeps temporary files in a folder that only the user can enter. private_temp_dir prefers a
 * folder under the runtime directory and otherwise falls back to one mkdtemp folder per process,
 * cached under a mutex. write_private_file resolves that root on each call and walks the relative
 * folder by descriptors. remove_old_private_files sweeps only the runtime folder, since it is the
 * only one that outlives a run.
 */
#include "message/private_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/files.h"

namespace ovmail::message {
namespace {

[[noreturn]] void fail_with_errno() { throw Error(std::system_category().message(errno)); }

// A folder of ours that nobody else can enter; a wider mode is narrowed.
bool is_private_folder(const std::filesystem::path& dir) {
  struct stat info;
  // lstat rather than stat, so a symbolic link in the folder's place fails the S_ISDIR test
  // instead of being followed.
  if (::lstat(dir.c_str(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  // A mode with any group or other bit set, such as 0755, is narrowed to 0700; if chmod fails, the
  // folder is refused.
  return (info.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

bool is_plain_component(std::string_view name) {
  // Rules out names that would stay put, step up or cross into another folder, and names with an
  // embedded NUL, which the C calls would cut short.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Guards made_folder, so concurrent first calls make only one mkdtemp folder.
std::mutex made_mutex;
std::filesystem::path made_folder;  // the mkdtemp folder of this process, once made

// $XDG_RUNTIME_DIR/orvelo-mail, made when missing; nothing without a usable runtime folder.
std::optional<std::filesystem::path> runtime_private_dir() {
  // Only an absolute runtime path is used; an unset, empty or relative value gives nothing.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    std::filesystem::path dir = std::filesystem::path(runtime) / "orvelo-mail";
    // EEXIST lets an existing folder through, but its type, owner and mode are still checked.
    if ((::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) && is_private_folder(dir)) {
      return dir;
    }
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path private_temp_dir() {
  // The runtime folder is looked up again on every call rather than cached.
  if (auto dir = runtime_private_dir()) return *dir;
  std::lock_guard lock(made_mutex);
  // The cached folder is checked again each time; if it is gone or no longer private, a fresh one
  // is made and replaces it.
  if (!made_folder.empty() && is_private_folder(made_folder)) return made_folder;
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "orvelo-mail-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700.
  if (!::mkdtemp(pattern.data())) fail_with_errno();
  made_folder = pattern;
  return made_folder;
}

std::filesystem::path write_private_file(const std::filesystem::path& folder,
                                         std::string_view file_name, std::string_view bytes) {
  // Both checks come before anything is opened or created, so a refused name touches nothing.
  if (folder.is_absolute() || !is_plain_component(file_name)) {
    throw std::invalid_argument("not a plain file name");
  }
  for (const auto& component : folder) {
    if (!is_plain_component(component.native()))
      throw std::invalid_argument("not a plain file name");
  }
  const std::filesystem::path root = private_temp_dir();
  FileDescriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail_with_errno();
  for (const auto& component : folder) {
    // EEXIST lets an existing component be reused; the openat that follows, with O_NOFOLLOW,
    // refuses it if it is a symbolic link.
    if (::mkdirat(dir.get(), component.c_str(), 0700) != 0 && errno != EEXIST) fail_with_errno();
    FileDescriptor next(
        ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) fail_with_errno();
    // Each level is opened relative to the previous descriptor, so the walk never resolves a path
    // string again and nothing can be swapped in mid-walk.
    dir = std::move(next);
  }
  const std::string name(file_name);
  FileDescriptor file(::openat(dir.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) fail_with_errno();
  // write may take fewer bytes than offered, so the loop continues until every byte is written;
  // EINTR retries without losing progress.
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_with_errno();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The path is rebuilt from strings, so folder "a/b" and name "c.pdf" give root/a/b/c.pdf.
  return root / folder / name;
}

std::size_t remove_old_private_files(std::chrono::system_clock::duration age) {
  // The mkdtemp folder is this process's own and new: only the runtime folder lasts.
  const auto dir = runtime_private_dir();
  if (!dir) return 0;
  // With the default age of 168 hours, an entry last changed before now minus 168 hours is
  // removed.
  const auto limit = std::chrono::system_clock::now() - age;
  std::size_t removed = 0;
  std::error_code error;
  // An error while listing ends the sweep and keeps the count so far.
  for (std::filesystem::directory_iterator it(*dir, error), end; !error && it != end;
       it.increment(error)) {
    struct stat info;
    // lstat reads a link's own time without following it.
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    // Only whole seconds count.
    const auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (changed >= limit) continue;
    // remove_all removes a symbolic link itself, never what it points to.
    std::error_code remove_error;
    // Only an entry that was removed without any error is counted; a partly failed removal is not.
    if (std::filesystem::remove_all(it->path(), remove_error) > 0 && !remove_error) ++removed;
  }
  return removed;
}

}  // namespace ovmail::message
