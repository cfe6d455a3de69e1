#pragma once

// The partial texts of one request as the pages get them: the first at once, then at most one
// per interval, and the last one always, before the answer. A fast stream costs the pages (and
// the copy of the text) a bounded number of events, whatever its number of pieces.

#include <chrono>
#include <functional>
#include <string>

#include "ai/request.h"

namespace ovmail::ai {

class PartialThrottle {
 public:
  static constexpr std::chrono::milliseconds kInterval{50};

  explicit PartialThrottle(std::function<void(std::string text)> send,
                           std::chrono::milliseconds interval = kInterval)
      : m_send(std::move(send)), m_interval(interval) {}

  void operator()(const Partial& partial);

 private:
  using Clock = std::chrono::steady_clock;
  std::function<void(std::string)> m_send;
  std::chrono::milliseconds m_interval;
  Clock::time_point m_last{};
  bool m_sent_any = false;
  bool m_waiting = false;  // a text came after the last one sent
};

}  // namespace ovmail::ai
