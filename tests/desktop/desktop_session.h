#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "eventually.h"

namespace ovmail::desktoptest {

using namespace std::chrono_literals;

// The program under test as the X server sees it, in the session of with_session.sh.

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
                       std::chrono::milliseconds limit = kWaitLimit);
// Asks the window to close, as a click on its title bar's close button does.
bool request_close(unsigned long id);
// The window's pixels as a PNG file; answers how many distinct colours it holds.
int capture_window(unsigned long id, const std::filesystem::path& png);

// The program, started with its own HOME in a process group of its own, which its web view's
// processes share. When dropped, the program is killed if still running, and the group is
// waited for (killed past a bound), so that nothing of it still writes in HOME.
class Program {
 public:
  Program(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& home);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit code once it has ended within `limit`; nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit = kWaitLimit);
  // Sends it the signal.
  void signal(int number) const;

 private:
  // Whether a process of the group is still running (ended ones not yet reaped aside).
  bool group_running() const;

  pid_t m_pid = -1;
  std::optional<int> m_code;
};

}  // namespace ovmail::desktoptest
