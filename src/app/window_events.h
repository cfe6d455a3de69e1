#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"

namespace ovmail::app {

// How the program behaves as a tray application. Every handler runs on the main thread and
// ends in one of two actions: bring "main" to the front, or end the program with code 0.

enum class WindowEvent { CloseRequested, Focused, Moved, Resized, Destroyed };
enum class CloseDecision { Allow, Veto };

// A close request of "main" hides it when `closeToTray` is on (read at each close), else ends
// the program; every other event, and every other window, is left to the default handling.
// Without a tray to bring it back, "main" is minimised instead of hidden.
CloseDecision on_main_window_event(platform::Host& host, std::string_view label, WindowEvent event);

// Releasing the left button shows "main"; every other pointer event does nothing.
void on_tray_icon_event(platform::Host& host, const platform::TrayIconEvent& event);
// "open" shows "main", "quit" ends the program; any other identifier does nothing.
void on_tray_menu_event(platform::Host& host, std::string_view id);
// A second start of the program, whatever its arguments, shows "main".
void on_second_instance(platform::Host& host, const std::vector<std::string>& args,
                        const std::string& cwd);

// Shows "main", restored from the minimised state and focused; never fails.
void show_main_window(platform::Windows& host);
// Puts "main" out of the way: hidden when a tray can bring it back, else minimised.
void put_main_away(platform::Windows& host);

}  // namespace ovmail::app
