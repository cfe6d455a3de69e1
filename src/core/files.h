#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ovmail {

// Owns one open descriptor (none is -1) and closes it when it goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return m_fd; }
  // Hands the descriptor over; this one owns none after.
  int release() { return std::exchange(m_fd, -1); }
  // Closes the descriptor owned, if any, and owns `fd` instead.
  void reset(int fd = -1);

 private:
  int m_fd;
};

// Replaces `path` with `bytes` so that a reader sees the old or the new content, never a mix:
// a unique temporary file in the same folder, flushed to disk, then renamed over the target.
// Throws ovmail::Error with the system's text on failure; the old file is then untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       mode_t mode = 0600);

// A file put in place by write_file_atomic_sync_later whose bytes may not be on the disk yet.
// sync() (or the destructor) forces the file, then its folder, to the disk; failures there
// are logged, the file being one the program can rebuild.
class UnsyncedFile {
 public:
  UnsyncedFile(int fd, std::filesystem::path folder) : m_fd(fd), m_folder(std::move(folder)) {}
  UnsyncedFile(UnsyncedFile&& other) noexcept
      : m_fd(std::exchange(other.m_fd, -1)), m_folder(std::move(other.m_folder)) {}
  UnsyncedFile& operator=(UnsyncedFile&& other) noexcept;
  UnsyncedFile(const UnsyncedFile&) = delete;
  UnsyncedFile& operator=(const UnsyncedFile&) = delete;
  ~UnsyncedFile() { sync(); }
  void sync() noexcept;

 private:
  int m_fd = -1;
  std::filesystem::path m_folder;
};

// write_file_atomic for files the program can rebuild from elsewhere (the caches of server
// data): every reader sees the old or the new content at once, and the caller may answer before
// the bytes reach the disk. A crash before sync() may leave the old content or, on some file
// systems, an unreadable file, which readers of a cache take as no cache.
UnsyncedFile write_file_atomic_sync_later(const std::filesystem::path& path, std::string_view bytes,
                                          mode_t mode = 0600);

// A new, unique temporary file beside `path` (".<name>.tmp-XXXXXX"), open for writing, mode
// 0600, close-on-exec; `temporary` receives its path. Throws ovmail::Error on failure.
int create_temporary_beside(const std::filesystem::path& path, std::string& temporary);

// Temporary files being written, which the program removes when it must end without waiting
// for their writer (remove_unfinished, on its way out after the grace period).
void track_unfinished(const std::string& temporary);
void forget_unfinished(const std::string& temporary) noexcept;
void remove_unfinished() noexcept;

// Whether a file name is one that create_temporary_beside gives: such a file outlives its
// write only when the process was killed in between, and is removed at the next start.
bool is_temporary_name(std::string_view file_name);

// Removes the regular files in `folder` (and in its sub-folders when `recursive`) whose name
// `stale` picks, each logged by name only; symbolic links and folders are left alone. Silent:
// a file that cannot be removed stays for the next sweep.
void remove_stale_files(const std::filesystem::path& folder,
                        const std::function<bool(std::string_view)>& stale, bool recursive = false);

// The whole file, or nothing when it cannot be read (`error` gets the system's text).
// `between_reads`, when given, runs before each piece of the file is read and may throw: a
// reader that must stop gives up within a piece, whatever the file's size.
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::string* error = nullptr,
                                     const std::function<void()>& between_reads = {});

// The file when it is a regular file of at most `limit` bytes, read with no more than that held;
// nothing otherwise (`error` gets the system's text, "File too large" past the limit). A pipe or
// a device in its place is not waited on.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit,
                                           std::string* error = nullptr);
// The same for a file open already: what is left of it from its offset.
std::optional<std::string> read_small_file(const FileDescriptor& fd, std::size_t limit,
                                           std::string* error = nullptr);

// The start of a regular file, at most `limit` bytes of it, and the file's whole size; nothing
// when it cannot be read, as read_small_file.
struct FileStart {
  std::string bytes;
  std::uint64_t size = 0;
};
std::optional<FileStart> read_file_start(const std::filesystem::path& path, std::size_t limit,
                                         std::string* error = nullptr);

// Creates the folder and its parents, new ones private to the user (0700).
// Throws ovmail::Error with the system's text on failure.
void create_private_dirs(const std::filesystem::path& path);

}  // namespace ovmail
