/*
 * Announces a saved settings section by emitting its name, serialized as a JSON string, as the
 * event payload.
 */
#include "settings/events.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace ovmail::settings {

void emit_settings_changed(platform::EventSink& events, std::string_view section) {
  events.emit("settings-changed", dump_json(Json(std::string(section))));
}

}  // namespace ovmail::settings
