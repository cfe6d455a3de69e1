#pragma once

// File faults that hold for root too, as the tests run in CI: root passes file modes unless
// its thread gives up the capabilities that let it, and no user passes a file-size limit.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>

namespace ovmail::testsupport {

// While it lives, the calling thread is held to file modes as any user is: the effective
// capabilities that pass them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER) are dropped,
// and given back at the end. Capabilities are a thread's own: other threads keep theirs.
class HeldToFileModes {
 public:
  HeldToFileModes() {
    if (::syscall(SYS_capget, &m_header, m_saved) != 0) {
      ADD_FAILURE() << "capget failed";
      return;
    }
    __user_cap_data_struct held[2] = {m_saved[0], m_saved[1]};
    held[0].effective &=
        ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    m_dropped = ::syscall(SYS_capset, &m_header, held) == 0;
    if (!m_dropped) ADD_FAILURE() << "capset failed: the file modes cannot be made to hold";
  }
  ~HeldToFileModes() {
    if (m_dropped) ::syscall(SYS_capset, &m_header, m_saved);
  }
  HeldToFileModes(const HeldToFileModes&) = delete;
  HeldToFileModes& operator=(const HeldToFileModes&) = delete;

 private:
  __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct m_saved[2]{};
  bool m_dropped = false;
};

// While it lives, no file of the process grows past `bytes`: a write past it fails with EFBIG
// (SIGXFSZ, which would end the program, is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    m_signal = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit(RLIMIT_FSIZE) failed";
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_signal);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit m_saved{};
  void (*m_signal)(int) = SIG_DFL;
};

}  // namespace ovmail::testsupport
