#pragma once

// A message parked on disk between an mbox file and its upload, so that none is held whole in
// memory: an unnamed file that goes away when closed. Writes gather in a buffer, so
// that the many short pieces of a message (a line, its line end) cost few system calls.

#include <cstdint>
#include <filesystem>
#include <string>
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
  std::uint64_t size() const { return m_size + m_buffer.size(); }
  // Appends; throws ovmail::Error with the system's text.
  void write(std::string_view bytes);
  // Empties the file.
  void clear();
  // Writes out what is buffered and puts the file's position back at its start, for a reader
  // of the whole file through fd(); throws ovmail::Error with the system's text.
  void rewind();

 private:
  void flush();
  void put(std::string_view bytes);

  int m_fd = -1;
  std::uint64_t m_size = 0;  // written to the file
  std::string m_buffer;
};

}  // namespace ovmail::backup
