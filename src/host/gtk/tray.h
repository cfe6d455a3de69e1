#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace ovmail::host::gtk {

// The tray icon: a StatusNotifierItem with its menu over D-Bus where the desktop has a
// StatusNotifierItem host; else an icon in the XEmbed system tray, which reports the pointer
// and opens the menu on the right button.
class Tray {
 public:
  Tray(const std::string& id, const std::filesystem::path& icon, std::string tooltip,
       const std::vector<platform::TrayItem>& items, std::function<void(std::string_view)> on_item,
       std::function<void(const platform::TrayIconEvent&)> on_pointer);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_tooltip(std::string_view text);

  // Whether the desktop shows tray icons now: a StatusNotifierItem host is registered, or an
  // XEmbed system tray runs on the screen.
  static bool desktop_has_tray();

  // Used by the icon of the XEmbed tray.
  GtkStatusIcon* make_status_icon();
  void pointer(const platform::TrayIconEvent& event) const;
  void popup_menu() const;

 private:
  AppIndicator* m_indicator = nullptr;
  GtkWidget* m_menu = nullptr;
  GtkStatusIcon* m_status_icon = nullptr;
  std::filesystem::path m_icon;
  std::string m_tooltip;
  std::function<void(std::string_view)> m_on_item;
  std::function<void(const platform::TrayIconEvent&)> m_on_pointer;
};

}  // namespace ovmail::host::gtk
