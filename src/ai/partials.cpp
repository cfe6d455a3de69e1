#include "ai/partials.h"

namespace ovmail::ai {

void PartialThrottle::operator()(const Partial& partial) {
  const Clock::time_point now = Clock::now();
  if (partial.ended) {
    if (m_waiting) m_send(partial.text());
    m_waiting = false;
    return;
  }
  if (!m_sent_any || now - m_last >= m_interval) {
    m_send(partial.text());
    m_sent_any = true;
    m_last = now;
    m_waiting = false;
  } else {
    m_waiting = true;
  }
}

}  // namespace ovmail::ai
