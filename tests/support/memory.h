#pragma once

// The process's resident memory, as the kernel counts it, for tests that bound it.

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

namespace ovmail::testsupport {

// A field of /proc/self/status in KiB: "VmRSS" now, "VmHWM" the peak since the last reset.
inline std::size_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoul(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Starts the peak resident size again from the present one; answers the present one.
inline std::size_t reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS");
}

}  // namespace ovmail::testsupport
