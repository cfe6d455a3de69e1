#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace ovmail::platform {

// The program's place in the desktop session: its main loop, its identity, starting with the
// session, and its end.
class Session {
 public:
  // Runs `task` on the host's main thread, later; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Records the name and icon under which the notifications and the launcher show the program.
  virtual void register_app_identity(std::string_view display_name,
                                     const std::filesystem::path& icon) = 0;

  // Start with the session, the program then starting hidden ("--minimized"). Both throw
  // ovmail::Error with the system's text when the entry cannot be read or changed.
  virtual bool autostart_enabled() = 0;
  virtual void set_autostart(bool on) = 0;
  // The older program's autostart entry, "OVMail": whether it is there; its removal, failures
  // ignored.
  virtual bool legacy_autostart_exists() = 0;
  virtual void remove_legacy_autostart() = 0;

  // Ends the main loop; the process ends with `code`. Callable from any thread.
  virtual void exit(int code) = 0;

 protected:
  ~Session() = default;
};

}  // namespace ovmail::platform
