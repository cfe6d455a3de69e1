/*
 * Gives the program its file primitives. Whole-file replacement writes a temporary beside the
 * target and renames it over the target: write_file_atomic flushes first, while
 * write_file_atomic_sync_later leaves the flush to the UnsyncedFile it returns. Every bounded read
 * goes through read_rest, which stops one byte past a limit so callers can tell a full file from
 * an oversized one. Temporaries still being written are kept in a mutex-guarded set so an exit can
 * unlink them. Failures surface either as an Error carrying the system's text or as an empty
 * optional with that text in `error`.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "core/error.h"
#include "core/log.h"

namespace ovmail {
namespace {

// Guards every access to the set of unfinished temporaries.
std::mutex g_unfinished_lock;
// Never destroyed: the program's last moments still read it.
std::set<std::string>& unfinished() {
  static auto* files = new std::set<std::string>;
  return *files;
}

}  // namespace

void track_unfinished(const std::string& temporary) {
  std::lock_guard guard(g_unfinished_lock);
  unfinished().insert(temporary);
}

void forget_unfinished(const std::string& temporary) noexcept {
  std::lock_guard guard(g_unfinished_lock);
  unfinished().erase(temporary);
}

void remove_unfinished() noexcept {
  std::lock_guard guard(g_unfinished_lock);
  // Unlink failures are ignored; the set is then cleared, so a second call does nothing.
  for (const std::string& file : unfinished()) ::unlink(file.c_str());
  unfinished().clear();
}

void FileDescriptor::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporarySuffix = 6;  // what mkstemp puts in place of "XXXXXX"

int create_temporary_beside(const std::filesystem::path& path, std::string& temporary) {
  std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent; "." keeps the temporary in the target's folder, on the same
  // file system, so the later rename stays atomic.
  if (folder.empty()) folder = ".";
  temporary = (folder / ("." + path.filename().string() + std::string(kTemporaryMark) +
                         std::string(kTemporarySuffix, 'X')))
                  .string();
  // mkostemp rewrites the six X in place in `temporary`'s buffer: "/d/list.json" becomes
  // "/d/.list.json.tmp-" plus six random characters.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) throw Error(system_text(errno));
  return fd;
}

bool is_temporary_name(std::string_view name) {
  // The shortest accepted name is 12 characters: the dot, ".tmp-" and six suffix characters.
  // ".a.tmp-Ab3xZ9" passes; "a.tmp-Ab3xZ9" fails for lacking the leading dot.
  if (!name.starts_with('.') || name.size() < 1 + kTemporaryMark.size() + kTemporarySuffix) {
    return false;
  }
  std::string_view suffix = name.substr(name.size() - kTemporarySuffix);
  bool random = std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
  return random && name.substr(0, name.size() - kTemporarySuffix).ends_with(kTemporaryMark);
}

void remove_stale_files(const std::filesystem::path& folder,
                        const std::function<bool(std::string_view)>& stale, bool recursive) {
  auto remove = [&](const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    // A symbolic link is skipped even when it points at a regular file, so a link never gets the
    // file it names removed.
    if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) return;
    if (!stale(entry.path().filename().string())) return;
    // The name only: the content may be secret.
    if (std::filesystem::remove(entry.path(), ec)) {
      log_info("removed a temporary file left by an earlier run: " +
               entry.path().filename().string());
    }
  };
  std::error_code ec;
  // An iteration error sets `ec` and ends the walk quietly; whatever was not reached waits for the
  // next sweep.
  if (recursive) {
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      remove(*it);
    }
  } else {
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      remove(*it);
    }
  }
}

namespace {

// Writes `bytes` to a new temporary file beside `path` with `mode`; answers its descriptor
// and, in `temporary`, its path. Nothing is left behind on failure.
FileDescriptor write_temporary(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode, std::string& temporary) {
  FileDescriptor fd(create_temporary_beside(path, temporary));
  // Unlinks the temporary before throwing; `fd` then closes it as the exception unwinds.
  auto fail = [&](int err) {
    ::unlink(temporary.c_str());
    throw Error(system_text(err));
  };
  // mkostemp makes the file 0600; the wanted mode is set before any byte is written.
  if (::fchmod(fd.get(), mode) != 0) fail(errno);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), data, left);
    if (n < 0) {
      // A read interrupted by a signal is retried; a short write advances `data` and `left` until
      // every byte is out.
      if (errno == EINTR) continue;
      fail(errno);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return fd;
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? "." : folder;
}

void sync_folder(const std::filesystem::path& folder) {
  // The rename itself reaches the disk only with the folder.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::string pattern;
  FileDescriptor fd = write_temporary(path, bytes, mode, pattern);
  auto fail = [&](int err) {
    ::unlink(pattern.c_str());
    throw Error(system_text(err));
  };
  // The data reaches the disk and the close is checked before the rename, so the target never
  // names a file whose bytes may still be lost; any failure removes the temporary and leaves the
  // old file as it was.
  if (::fsync(fd.get()) != 0) fail(errno);
  if (::close(fd.release()) != 0) fail(errno);
  if (::rename(pattern.c_str(), path.c_str()) != 0) fail(errno);
  sync_folder(folder_of(path));
}

UnsyncedFile write_file_atomic_sync_later(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode) {
  std::string pattern;
  FileDescriptor fd = write_temporary(path, bytes, mode, pattern);
  // No fsync before the rename: the descriptor stays open inside the UnsyncedFile so that sync()
  // can force it later.
  if (::rename(pattern.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(pattern.c_str());
    throw Error(system_text(err));
  }
  return UnsyncedFile(fd.release(), folder_of(path));
}

UnsyncedFile& UnsyncedFile::operator=(UnsyncedFile&& other) noexcept {
  if (this != &other) {
    // The file this object already owns is synced before it takes the other's, so no pending flush
    // is dropped.
    sync();
    m_fd = std::exchange(other.m_fd, -1);
    m_folder = std::move(other.m_folder);
  }
  return *this;
}

void UnsyncedFile::sync() noexcept {
  if (m_fd < 0) return;
  int fd = std::exchange(m_fd, -1);
  bool synced = ::fsync(fd) == 0;
  // errno is saved before close, which may change it.
  int err = errno;
  ::close(fd);
  // Logging and building the text may throw, and sync is noexcept.
  try {
    if (synced) {
      sync_folder(m_folder);
    } else {
      log_warning("file not forced to the disk: " + system_text(err));
    }
  } catch (...) {
    // The file is in place either way; only its way to the disk is unsure.
  }
}

namespace {

// What is left of `fd`, into `out`, until its end or once `out` holds more than `limit` bytes;
// 0, or the errno of the read that failed. `between_reads` runs before each read.
int read_rest(int fd, std::size_t limit, std::string& out,
              const std::function<void()>& between_reads = {}) {
  char buffer[65536];
  while (out.size() <= limit) {
    if (between_reads) between_reads();
    // Each read asks for at most limit - size + 1 bytes, so `out` never exceeds limit + 1. With a
    // limit of 10 and an empty `out`, one read of 11 bytes ends the loop.
    const std::size_t room = std::min(sizeof buffer, limit - out.size() + 1);
    const ssize_t n = ::read(fd, buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error,
                                     const std::function<void()>& between_reads) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (error) *error = system_text(errno);
    return std::nullopt;
  }
  std::string out;
  // A file of megabytes is held once, not in a string that doubles as it grows.
  struct stat info {};
  // Only a regular file of positive size gets a reservation; a size of 0 reserves nothing and the
  // string grows as it reads.
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  if (const int err =
          read_rest(fd.get(), std::numeric_limits<std::size_t>::max() - 1, out, between_reads)) {
    if (error) *error = system_text(err);
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit,
                                           std::string* error) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the fstat that follows refuses
  // anything that is not a regular file.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (error) *error = system_text(errno);
    return std::nullopt;
  }
  return read_small_file(fd, limit, error);
}

std::optional<std::string> read_small_file(const FileDescriptor& fd, std::size_t limit,
                                           std::string* error) {
  auto fail = [&](int err) -> std::optional<std::string> {
    if (error) *error = system_text(err);
    return std::nullopt;
  };
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(errno);
  if (!S_ISREG(status.st_mode)) return fail(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  // A file already larger than the limit is refused before any of it is read.
  if (static_cast<std::uint64_t>(status.st_size) > limit) return fail(EFBIG);
  // The file may grow while it is read: one byte past the limit is enough to know.
  std::string out;
  if (const int err = read_rest(fd.get(), limit, out)) return fail(err);
  // Catches a file that grew past the limit after the fstat.
  if (out.size() > limit) return fail(EFBIG);
  return out;
}

std::optional<FileStart> read_file_start(const std::filesystem::path& path, std::size_t limit,
                                         std::string* error) {
  auto fail = [&](int err) -> std::optional<FileStart> {
    if (error) *error = system_text(err);
    return std::nullopt;
  };
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return fail(errno);
  if (!S_ISREG(status.st_mode)) return fail(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
  // `size` is the size at the fstat; the bytes read may differ if the file changes meanwhile.
  FileStart start{{}, static_cast<std::uint64_t>(status.st_size)};
  if (const int err = read_rest(fd.get(), limit, start.bytes)) return fail(err);
  // Drops the one extra byte read_rest may have taken.
  if (start.bytes.size() > limit) start.bytes.resize(limit);
  return start;
}

void create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  // The recursion creates parents first and stops at an existing folder. For "a/b/c" with only "a"
  // present, it makes "a/b", then "a/b/c".
  if (std::filesystem::is_directory(path, ec)) return;
  create_private_dirs(path.parent_path());
  if (::mkdir(path.c_str(), 0700) == 0) return;
  int err = errno;
  // Something other than a folder in the way is a failure, not a folder that exists.
  if (err == EEXIST && std::filesystem::is_directory(path, ec)) return;
  throw Error(system_text(err == EEXIST ? ENOTDIR : err));
}

}  // namespace ovmail
