#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovmail::desktoptest {

using namespace std::chrono_literals;

// The desktop around the program under test, in the session of with_session.sh.

// A StatusNotifierItem host as a desktop shell offers it: the watcher that tray icons register
// with. While it lives, the session has a tray.
class TrayWatcher {
 public:
  TrayWatcher();
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // The bus name and object path of the first icon that registers, waiting for it.
  std::optional<std::pair<std::string, std::string>> wait_for_item(
      std::chrono::milliseconds limit = 20s);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

// Chooses the entry with this label in the icon's menu, as a click in the shell's menu does:
// through the menu the icon exports over D-Bus. False when there is no such entry.
bool choose_tray_entry(const std::string& service, const std::string& item_path,
                       const std::string& label);

// A top-level X window by its title.
struct XWindow {
  unsigned long id = 0;
  bool viewable = false;
  int width = 0;
  int height = 0;
};
std::optional<XWindow> find_window(const std::string& title);
// Waits until the window with this title is (or is not) viewable.
bool wait_for_viewable(const std::string& title, bool viewable,
                       std::chrono::milliseconds limit = 20s);
// Asks the window to close, as a click on its title bar's close button does.
bool request_close(unsigned long id);
// The window's pixels as a PNG file; answers how many distinct colours it holds.
int capture_window(unsigned long id, const std::filesystem::path& png);

// The program, started with its own HOME; killed if still running when dropped.
class Program {
 public:
  Program(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& home);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit code once it has ended within `limit`; nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit = 20s);

 private:
  pid_t m_pid = -1;
  std::optional<int> m_code;
};

}  // namespace ovmail::desktoptest
