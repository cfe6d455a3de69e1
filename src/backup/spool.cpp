#include "backup/spool.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/files.h"

namespace ovmail::backup {
namespace {

[[noreturn]] void fail() { throw Error(std::strerror(errno)); }

}  // namespace

Spool::Spool(const std::filesystem::path& folder) {
  std::string temporary;
  m_fd = create_temporary_beside(folder / ".spool", temporary);
  ::unlink(temporary.c_str());
}

Spool::~Spool() {
  if (m_fd >= 0) ::close(m_fd);
}

void Spool::write(std::string_view bytes) {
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
  if (::ftruncate(m_fd, 0) != 0) fail();
  m_size = 0;
}

void Spool::read(std::uint64_t offset, std::uint64_t length,
                 const std::function<void(std::string_view)>& piece) const {
  std::vector<char> buffer(64 * 1024);
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t got = ::pread(m_fd, buffer.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    if (got == 0) throw Error(std::strerror(EIO));
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
}

void Spool::rewind() const {
  if (::lseek(m_fd, 0, SEEK_SET) != 0) fail();
}

}  // namespace ovmail::backup
