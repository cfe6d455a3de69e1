#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GCancellable GCancellable;
typedef struct _GDBusConnection GDBusConnection;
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
  // XEmbed system tray runs on the screen. The first is followed on the session bus as it
  // changes, so asking never waits for the bus.
  bool desktop_has_tray() const;
  // Whether the bus has told yet if a StatusNotifierItem host is there; `changed` runs on the
  // main loop each time it tells.
  bool presence_known() const { return m_presence_known; }
  void on_presence(std::function<void()> changed) { m_on_presence = std::move(changed); }

  // Used by the icon of the XEmbed tray.
  GtkStatusIcon* make_status_icon();
  void pointer(const platform::TrayIconEvent& event) const;
  void popup_menu() const;

  // The StatusNotifierWatcher's name got an owner, or lost it; a host registered with it.
  void watcher_appeared(GDBusConnection* bus, const char* owner);
  void watcher_vanished();
  void ask_host_registered();
  void set_host_registered(bool registered);

 private:
  void stop_following();

  AppIndicator* m_indicator = nullptr;
  GtkWidget* m_menu = nullptr;
  GtkStatusIcon* m_status_icon = nullptr;
  std::filesystem::path m_icon;
  std::string m_tooltip;
  std::function<void(std::string_view)> m_on_item;
  std::function<void(const platform::TrayIconEvent&)> m_on_pointer;
  // Following the StatusNotifierWatcher: the name watch, the owner's connection and its signal,
  // and the cancellable of the question in flight.
  unsigned m_watch = 0;
  GDBusConnection* m_bus = nullptr;
  unsigned m_host_signal = 0;
  Tray** m_signal_target = nullptr;  // what the signal's callback reaches; cleared on the way out
  GCancellable* m_asking = nullptr;
  bool m_host_registered = false;
  bool m_presence_known = false;
  std::function<void()> m_on_presence;
};

}  // namespace ovmail::host::gtk
