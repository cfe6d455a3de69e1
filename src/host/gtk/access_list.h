#pragma once

#include <string_view>

namespace ovmail::host::gtk {

// What the pages may ask of the desktop besides the back-end's commands (which every window may
// call): window, event, dialog and opener operations, granted by the label of the calling window.

// "*" stands for any run of characters; every other character matches itself, case included.
bool glob_match(std::string_view pattern, std::string_view text);

// The windows of the program: "main", "settings", "calendar", "compose-*", "message-*",
// "print-*".
bool window_has_grants(std::string_view label);

// The system's opener takes mailto:, tel:, http:// and https:// addresses, nothing else.
bool opener_allows(std::string_view url);

// A click on a link of a page.
struct LinkClick {
  bool new_window = false;  // the link opens in a new window (target "_blank")
  unsigned button = 1;      // 1: the main button
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  std::string_view url;
};

// Whether the click goes to the system's default handler instead of the window: a main-button
// click without Alt on a link to a new window, or with Ctrl or Shift held, to an http, https,
// mailto or tel address.
bool link_goes_to_system(const LinkClick& click);

}  // namespace ovmail::host::gtk
