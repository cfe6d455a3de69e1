#include "backup/backup_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace ovmail::backup {
namespace {

constexpr const char* kNotRegular = "pas un fichier ordinaire";
constexpr const char* kOutside = "lien hors du dossier de la sauvegarde";

// `name` opened under the folder `dir_fd` with no step of its way out of it; -1 and errno
// otherwise (EXDEV: a link leaves it, or is absolute).
int open_beneath(int dir_fd, const std::string& name, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = 0;
  do {
    fd = ::syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

// The same judged on the resolved path, where the kernel cannot say (a system without
// openat2) or refuses a link that may still lead inside (an absolute one).
int open_resolved(const std::filesystem::path& dir, const std::string& name, int flags) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::canonical(dir, error);
  std::filesystem::path target;
  if (!error) target = std::filesystem::weakly_canonical(base / name, error);
  if (error) {
    errno = error.value();
    return -1;
  }
  const std::filesystem::path relative = target.lexically_relative(base);
  if (relative.empty() || *relative.begin() == "..") throw RefusedFile(kOutside);
  return ::open(target.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

FileDescriptor open_inside(const std::filesystem::path& dir, int dir_fd, const std::string& name,
                           int flags) {
  int fd = open_beneath(dir_fd, name, flags);
  if (fd < 0 && (errno == ENOSYS || errno == EXDEV || errno == EAGAIN)) {
    fd = open_resolved(dir, name, flags);
  }
  if (fd < 0) throw Error(system_text(errno));
  return FileDescriptor(fd);
}

struct stat status_of(const FileDescriptor& fd) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw Error(system_text(errno));
  return status;
}

}  // namespace

FileDescriptor open_backup_file(const std::filesystem::path& dir, const std::string& name) {
  const FileDescriptor folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) throw Error(system_text(errno));
  // O_PATH opens nothing behind the name: no pipe waits for a writer, no device is woken.
  const struct stat found = status_of(open_inside(dir, folder.get(), name, O_PATH));
  if (S_ISDIR(found.st_mode)) throw Error(system_text(EISDIR));
  if (!S_ISREG(found.st_mode)) throw RefusedFile(kNotRegular);
  // Taken only when it is still the file judged: whatever was put in its place meanwhile is
  // refused, and a pipe among them does not wait.
  FileDescriptor file = open_inside(dir, folder.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  const struct stat opened = status_of(file);
  if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino || !S_ISREG(opened.st_mode)) {
    throw RefusedFile(kNotRegular);
  }
  return file;
}

std::optional<std::string> read_backup_file(const std::filesystem::path& dir,
                                            const std::string& name, std::size_t limit,
                                            std::string* error) {
  try {
    return read_small_file(open_backup_file(dir, name), limit, error);
  } catch (const Error& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace ovmail::backup
