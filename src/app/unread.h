#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/json.h"
#include "platform/host.h"

namespace ovmail::app {

// The unread badge: 32 x 32 pixels, 4 bytes each (red, green, blue, alpha), rows from the top.
using BadgePixels = std::array<std::uint8_t, platform::kBadgeSide * platform::kBadgeSide * 4>;

// A red disc with the count in white in a 3 x 5 pixel font: one digit at scale 4, two at
// scale 3, "99+" at scale 2 from 100 on. Drawn without a font or image file.
BadgePixels draw_badge(std::uint32_t count);

// "ORVELO Mail", then the count with the middle dot: "... · 1 message non lu",
// "... · {} messages non lus".
std::string unread_tooltip(std::uint32_t count);

// `set_unread`: the badge on the main window (removed at 0) and the tray's tooltip. Window and
// tray may be missing; the answer is null whatever happens. Main thread.
Json set_unread(platform::Windows& host, std::uint32_t count);

}  // namespace ovmail::app
