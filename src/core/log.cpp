/*
 * Writes each log entry as one timestamped line to standard error and, once set_log_file has
 * opened one, to a file capped in size that is rotated into a single ".1" copy. All entries take
 * the mutex of one process-wide LogFile, so lines from different threads are written whole and the
 * tracked size matches the writes. Errors inside logging are swallowed, so callers never get an
 * exception from it.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/guard.h"

namespace ovmail {
namespace {

struct LogFile {
  std::mutex mutex;
  std::filesystem::path path;
  std::uintmax_t max_bytes = 0;
  // Bytes in the current file, taken from the file at opening and grown by each successful write.
  std::uintmax_t size = 0;
  int fd = -1;
};

LogFile& log_file() {
  static LogFile* file = new LogFile;  // never destroyed: threads may still log at exit
  return *file;
}

// Writes may be partial, so the loop goes on from where the last write stopped, retries on EINTR
// and gives up on an error or a zero-byte write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int open_log(const std::filesystem::path& path, std::uintmax_t& size) {
  // O_APPEND places every write at the end, O_NOFOLLOW refuses a symbolic link at the path, and a
  // new file gets mode 0600.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  size = ::fstat(fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
  return fd;
}

// Called with the file's mutex held.
void write_to_file(LogFile& file, std::string_view line) {
  if (file.fd < 0) return;
  // A line longer than the cap is cut to fit an empty file: with max_bytes 100, a 150-byte line
  // keeps its first 100 bytes and loses its newline.
  if (line.size() > file.max_bytes) line = line.substr(0, file.max_bytes);
  // Rotates when the line would pass the cap: at size 90, max 100, a 20-byte line moves the file
  // to ".1", replacing any earlier copy, and goes to a new file.
  if (file.size + line.size() > file.max_bytes) {
    ::close(file.fd);
    std::filesystem::path old = file.path;
    old += ".1";
    std::error_code ignored;
    std::filesystem::rename(file.path, old, ignored);
    file.fd = open_log(file.path, file.size);
    // Without a file descriptor, file logging stays off until set_log_file is called again.
    if (file.fd < 0) return;
  }
  if (write_all(file.fd, line)) file.size += line.size();
}

void write_entry(const char* level, std::string_view message) noexcept {
  try {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line;
    line.reserve(message.size() + 48);
    line += stamp;
    line += ' ';
    line += level;
    line += ' ';
    // Line breaks become spaces, so each entry stays on one line.
    for (const char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    LogFile& file = log_file();
    std::lock_guard lock(file.mutex);
    write_all(STDERR_FILENO, line);
    write_to_file(file, line);
  } catch (...) {
    // Out of memory or a failed lock: the entry is lost, the caller carries on.
  }
}

}  // namespace

void log_info(std::string_view message) { write_entry("info", message); }
void log_warning(std::string_view message) { write_entry("warning", message); }
void log_error(std::string_view message) { write_entry("error", message); }

void set_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  try {
    LogFile& file = log_file();
    std::unique_lock lock(file.mutex);
    if (file.fd >= 0) ::close(file.fd);
    file.path = path;
    // Zero is taken as a cap of one byte.
    file.max_bytes = max_bytes ? max_bytes : 1;
    file.fd = open_log(path, file.size);
    // Saved at once, before later calls can change errno.
    const int error = errno;
    if (file.fd < 0) {
      // Unlocked first because log_warning takes the same non-recursive mutex.
      lock.unlock();
      log_warning("log file " + path.string() + " not opened: " + system_text(error));
    }
  } catch (...) {
  }
}

namespace detail {

void log_failure(std::string_view where, const char* what) noexcept {
  try {
    std::string message(where);
    message += " failed: ";
    message += what ? what : "unknown exception";
    log_error(message);
  } catch (...) {
    log_error("a task or callback failed");
  }
}

}  // namespace detail

}  // namespace ovmail
