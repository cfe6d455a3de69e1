/*
 * Keeps a message in an unnamed file. The constructor gets a descriptor from
 * create_temporary_beside and unlinks its path at once, so closing it in the destructor frees the
 * file. Writes gather in a buffer of up to 256 KiB, and put writes with pwrite at offset m_size,
 * so only rewind, after a flush, moves the file position.
 */
#include "backup/spool.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/files.h"

namespace ovmail::backup {
namespace {

constexpr std::size_t kBuffer = 256 * 1024;

[[noreturn]] void fail() { throw Error(system_text(errno)); }

}  // namespace

Spool::Spool(const std::filesystem::path& folder) {
  std::string temporary;
  m_fd = create_temporary_beside(folder / ".spool", temporary);
  ::unlink(temporary.c_str());
  m_buffer.reserve(kBuffer);
}

Spool::~Spool() {
  if (m_fd >= 0) ::close(m_fd);
}

void Spool::write(std::string_view bytes) {
  if (m_buffer.size() + bytes.size() <= kBuffer) {
    m_buffer += bytes;
    return;
  }
  flush();
  // A piece that overflows the buffer starts a new buffer when it is smaller than one, and
  // otherwise goes straight to the file.
  if (bytes.size() < kBuffer) {
    m_buffer = bytes;
  } else {
    put(bytes);
  }
}

void Spool::flush() {
  put(m_buffer);
  m_buffer.clear();
}

void Spool::put(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(m_size));
    if (written < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    m_size += static_cast<std::uint64_t>(written);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void Spool::clear() {
  m_buffer.clear();
  if (::ftruncate(m_fd, 0) != 0) fail();
  m_size = 0;
}

void Spool::rewind() {
  flush();
  if (::lseek(m_fd, 0, SEEK_SET) != 0) fail();
}

}  // namespace ovmail::backup
