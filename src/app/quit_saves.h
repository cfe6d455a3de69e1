#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ovmail::platform {
class EventSink;
}

namespace ovmail::app {

// How long a stop waits for the composers still open to save what was typed since their last
// autosave: a page that does not answer holds the stop no longer than this.
inline constexpr std::chrono::milliseconds kQuitSaveBound{3000};

// "save-before-quit", no payload, to each composer window when the program is about to stop:
// the page saves what was typed as its autosave does, then calls `quit_saved`.
inline constexpr std::string_view kSaveBeforeQuitEvent = "save-before-quit";

// The composers' last save before a stop.
class QuitSaves {
 public:
  // Asks each composer among `windows` (the labels of the windows open) to save, and waits for
  // their answers until `deadline`. Never on the host's main thread, which carries the answers.
  void save_composers(platform::EventSink& pages, const std::vector<std::string>& windows,
                      std::chrono::steady_clock::time_point deadline);
  // The answer of the page of `window`.
  void saved(std::string_view window);

 private:
  std::mutex m_lock;
  std::condition_variable m_answered;
  std::set<std::string, std::less<>> m_waiting;
};

}  // namespace ovmail::app
