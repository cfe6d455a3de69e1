#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/host.h"

namespace ovmail::app {

struct App;

// The one window of the configuration, created before the set-up runs.
platform::WindowSpec main_window_spec();

// The application's icon, 128 x 128 RGBA PNG: the notification icon, the windows' and the tray's.
std::span<const unsigned char> app_icon_png();

// The developer's log also goes to "ovmail.log" in the data folder, at most 1 MiB, with one
// older copy "ovmail.log.1". Called once by each program at start.
void open_log_file();

// True when one of the arguments is exactly "--minimized".
bool started_minimized(const std::vector<std::string>& args);

// The set-up hook, run once on the main thread once "main" exists: the older autostart entry
// moved to ours, the notification identity with its icon file, the tray icon and its menu,
// the hidden start, then start_backend. Throws ovmail::Error when the tray cannot be made; the
// start then fails.
void setup_app(App& app, const std::vector<std::string>& args);

// The start every host makes before the first command: what killed saves left behind and the
// caches named the older way go, the stored accounts reach the Engine with their watchers, the
// follow-ups of sent mail that the last run left go on their accounts' queues, and the private
// folder's old entries go in the background.
void start_backend(App& app);
// The reminders of calendar events, as desktop notifications: a job until the program stops.
void start_reminders(App& app);

}  // namespace ovmail::app
