#include "app/window_events.h"

#include "platform/host.h"
#include "settings/store.h"

namespace ovmail::app {

namespace {
constexpr std::string_view kMain = "main";
}

void show_main_window(platform::Windows& host) {
  if (!host.window_exists(kMain)) return;
  host.show_window(kMain);
  host.unminimize_window(kMain);
  host.focus_window(kMain);
}

void put_main_away(platform::Windows& host) {
  // A hidden window with no tray icon to show it again would strand the user.
  if (host.tray_available()) {
    host.hide_window(kMain);
  } else {
    host.minimize_window(kMain);
  }
}

CloseDecision on_main_window_event(platform::Host& host, std::string_view label,
                                   WindowEvent event) {
  if (event != WindowEvent::CloseRequested || label != kMain) return CloseDecision::Allow;
  if (settings::load_settings().closeToTray) {
    put_main_away(host);
    return CloseDecision::Veto;
  }
  host.exit(0);
  return CloseDecision::Allow;
}

void on_tray_icon_event(platform::Host& host, const platform::TrayIconEvent& event) {
  using platform::TrayIconEvent;
  if (event.kind == TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
      event.state == platform::ButtonState::Up) {
    show_main_window(host);
  }
}

void on_tray_menu_event(platform::Host& host, std::string_view id) {
  if (id == "open") {
    show_main_window(host);
  } else if (id == "quit") {
    host.exit(0);
  }
}

void on_second_instance(platform::Host& host, const std::vector<std::string>&, const std::string&) {
  show_main_window(host);
}

}  // namespace ovmail::app
