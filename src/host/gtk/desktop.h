#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/host.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace ovmail::host::gtk {

// What the program asks of the desktop session besides windows and the tray.

// Opens a URL, or an absolute path, with the system's default handler. Throws ovmail::Error
// with the system's text.
void open_with_default_handler(std::string_view target);

// Shows a notification under the program's desktop entry; failures are dropped (no
// notification service, for one).
void show_notification(const std::string& app_id, const std::string& app_name,
                       const std::filesystem::path& icon, platform::Notification notification);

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
