#include "ai/partials.h"

namespace ovmail::ai {

PartialThrottle::PartialThrottle(std::function<void(std::string text)> send,
                                 std::chrono::milliseconds interval)
    : m_send(std::move(send)), m_interval(interval) {
  m_sender = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

PartialThrottle::~PartialThrottle() {
  m_sender.request_stop();
  m_wake.notify_all();
}

std::string PartialThrottle::text_locked() const {
  return m_local ? strip_think(m_answer) : m_answer;
}

void PartialThrottle::operator()(const Partial& partial) {
  if (partial.ended) {
    // The sender ends first, so that nothing older follows the last text.
    m_sender.request_stop();
    m_wake.notify_all();
    if (m_sender.joinable()) m_sender.join();
    std::string last;
    {
      std::lock_guard lock(m_lock);
      if (!m_waiting) return;
      m_answer.append(partial.answer, m_answer.size());
      m_local = partial.local;
      m_waiting = false;
      last = text_locked();
    }
    m_send(std::move(last));
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(m_lock);
    // Only what is new is copied.
    m_answer.append(partial.answer, m_answer.size());
    m_local = partial.local;
    // A sender already told waits for its time: waking it again per piece costs more than
    // the pieces.
    wake = !m_waiting;
    m_waiting = true;
  }
  if (wake) m_wake.notify_all();
}

void PartialThrottle::run(std::stop_token stop) {
  std::unique_lock lock(m_lock);
  while (!stop.stop_requested()) {
    if (!m_wake.wait(lock, stop, [&] { return m_waiting; })) break;
    if (Clock::now() < m_next) {
      m_wake.wait_until(lock, stop, m_next, [] { return false; });
      if (stop.stop_requested()) break;
    }
    std::string text = text_locked();
    m_waiting = false;
    m_next = Clock::now() + m_interval;
    lock.unlock();
    m_send(std::move(text));
    lock.lock();
  }
}

}  // namespace ovmail::ai
