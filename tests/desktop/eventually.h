#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ovmail::desktoptest {

// How long the desktop tests wait for anything that should come. It is long: a loaded machine
// takes its time, and a wait for a condition that holds ends at once.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Asks `condition` again and again until it holds; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kWaitLimit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace ovmail::desktoptest
