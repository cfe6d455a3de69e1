#pragma once

#include <string_view>

#include "platform/event_sink.h"

namespace ovmail::settings {

// "settings-changed", payload the changed section as a JSON string: "accounts", "prefs", "ai"
// or "rules". Sent after the change was saved (and, for accounts, the Engine rebuilt).
void emit_settings_changed(platform::EventSink& events, std::string_view section);

}  // namespace ovmail::settings
