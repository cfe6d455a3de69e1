#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ovmail::host {

// Everything the back-end asks of the desktop: the main loop, events to the pages, and later
// windows, tray, dialogs and the system's opener. Plain C++ so that it stays cheap to include;
// the GTK host, the loopback web host and the fake host of the tests implement it.
class Host {
 public:
  virtual ~Host() = default;

  // Runs `task` on the host's main thread, later; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Delivers an event to every page (`emit`) or to the pages of one window (`emit_to`).
  // `payload_json` is the payload already written as JSON. Callable from any thread; does not
  // wait for the pages.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view window_label, std::string_view event,
                       std::string payload_json) = 0;

  // Start with the session, the program then starting hidden ("--minimized"). Both throw
  // ovmail::Error with the system's text when the entry cannot be read or changed.
  virtual bool autostart_enabled() = 0;
  virtual void set_autostart(bool on) = 0;
};

}  // namespace ovmail::host
