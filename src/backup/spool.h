#pragma once

// Message bodies parked on disk between the server and an mbox file, so that none is held
// whole in memory: an unnamed file that goes away when closed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace ovmail::backup {

class Spool {
 public:
  // A new, empty spool file in `folder` (never listed: its name is removed at once). Throws
  // ovmail::Error with the system's text.
  explicit Spool(const std::filesystem::path& folder);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  int fd() const { return m_fd; }
  std::uint64_t size() const { return m_size; }
  // Appends; throws ovmail::Error with the system's text.
  void write(std::string_view bytes);
  // Empties the file.
  void clear();
  // Reads [offset, offset + length) in pieces; throws ovmail::Error with the system's text.
  void read(std::uint64_t offset, std::uint64_t length,
            const std::function<void(std::string_view)>& piece) const;
  // Puts the file's position back at its start (for a reader of the whole file).
  void rewind() const;

 private:
  int m_fd = -1;
  std::uint64_t m_size = 0;
};

}  // namespace ovmail::backup
