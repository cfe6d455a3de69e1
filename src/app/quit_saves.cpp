/*
 * Coordinates the composers' last save at a stop. save_composers asks each composer window to save
 * and waits on a condition variable. saved, called on the host's main thread as each page answers,
 * removes the window from the waiting set.
 */
#include "app/quit_saves.h"

#include "core/log.h"
#include "platform/event_sink.h"

namespace ovmail::app {

namespace {

// The page names its composer windows so.
bool is_composer(std::string_view label) { return label.starts_with("compose-"); }

}  // namespace

void QuitSaves::save_composers(platform::EventSink& pages, const std::vector<std::string>& windows,
                               std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_lock);
  for (const std::string& label : windows) {
    if (is_composer(label)) m_waiting.insert(label);
  }
  if (m_waiting.empty()) return;
  // A copy is taken because the events go out with the lock released, while saved may erase from
  // m_waiting.
  const std::set<std::string, std::less<>> asked = m_waiting;
  lock.unlock();
  for (const std::string& label : asked) pages.emit_to(label, kSaveBeforeQuitEvent, "null");
  lock.lock();
  // On timeout the set is cleared, so any answer that comes later is ignored by saved.
  if (!m_answered.wait_until(lock, deadline, [this] { return m_waiting.empty(); })) {
    log_warning(std::to_string(m_waiting.size()) +
                " composer(s) did not save before the stop; leaving them");
    m_waiting.clear();
  }
}

void QuitSaves::saved(std::string_view window) {
  std::lock_guard lock(m_lock);
  auto found = m_waiting.find(window);
  // An answer from a window that was not asked, or a second answer, is ignored.
  if (found == m_waiting.end()) return;
  m_waiting.erase(found);
  if (m_waiting.empty()) m_answered.notify_all();
}

}  // namespace ovmail::app
