#pragma once

// The partial texts of one request as the pages get them: the first at once, then at most one
// per interval, the newest one within an interval even when the stream pauses, and the last one
// always, before the answer. The reader only notes each piece; a sender thread of the request
// makes the text when it is due, so that a stream of many pieces is not copied whole for each.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ai/request.h"

namespace ovmail::ai {

class PartialThrottle {
 public:
  static constexpr std::chrono::milliseconds kInterval{50};

  // `send` runs on the sender thread, or on the caller's for the last text.
  explicit PartialThrottle(std::function<void(std::string text)> send,
                           std::chrono::milliseconds interval = kInterval);
  // Ends the sender; a text still waiting is dropped (the request failed).
  ~PartialThrottle();
  PartialThrottle(const PartialThrottle&) = delete;
  PartialThrottle& operator=(const PartialThrottle&) = delete;

  void operator()(const Partial& partial);

 private:
  using Clock = std::chrono::steady_clock;
  void run(std::stop_token stop);
  std::string text_locked() const;

  std::function<void(std::string)> m_send;
  const std::chrono::milliseconds m_interval;
  std::mutex m_lock;
  std::condition_variable_any m_wake;
  std::string m_answer;  // a copy of the answer, grown by each piece
  bool m_local = false;
  bool m_waiting = false;      // a piece came after the last text sent
  Clock::time_point m_next{};  // the next text may go from then on
  std::jthread m_sender;       // last: it uses the members above
};

}  // namespace ovmail::ai
