#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "platform/host.h"

typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace ovmail::host::gtk {

// What the program asks of the desktop session besides windows and the tray.

// Opens a URL, or an absolute path, with the system's default handler. Throws ovmail::Error
// with the system's text.
void open_with_default_handler(std::string_view target);

// Runs `task` on the loop of `context` (nullptr: the main loop), from any thread; a failure
// is logged as that of `where`.
void post_to_context(GMainContext* context, const char* where, std::function<void()> task);

// Shows notifications under the program's desktop entry, from a thread of its own: libnotify
// waits for the notification service's answers, which must never hold the main loop. Failures
// are dropped (no notification service, for one). A click runs the notification's action
// through `to_main`.
class Notifier {
 public:
  using ToMain = std::function<void(std::function<void()>)>;
  Notifier(std::string app_id, std::string app_name, ToMain to_main);
  // Ends the thread once the call it is in, if any, has ended.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void show(const std::filesystem::path& icon, platform::Notification notification);

 private:
  void post(std::function<void()> task);
  void show_now(const std::filesystem::path& icon, platform::Notification notification);

  std::string m_app_id;
  std::string m_app_name;
  ToMain m_to_main;
  GMainContext* m_context;
  GMainLoop* m_loop;
  std::thread m_thread;
};

// The desktop entry that gives the notifications and the launcher the program's name and
// icon: $XDG_DATA_HOME/applications/<app_id>.desktop (else ~/.local/share/...), rewritten at
// every start; failures are ignored.
void write_desktop_entry(const std::string& app_id, std::string_view display_name,
                         const std::filesystem::path& icon);

// The unread count on the launcher (com.canonical.Unity.LauncherEntry), 0 hiding it.
void send_launcher_count(const std::string& app_id, std::uint32_t count);

// The application icon with the badge drawn over its lower right quarter (nothing: the plain
// icon). The caller owns the answer.
GdkPixbuf* badged_icon(std::span<const std::uint8_t> badge_pixels);

// The older program's autostart entry: "OVMail.desktop" beside ours.
std::filesystem::path legacy_autostart_path();

}  // namespace ovmail::host::gtk
