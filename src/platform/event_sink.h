#pragma once

#include <string>
#include <string_view>

namespace ovmail::platform {

// Events to the pages. Each subsystem declares the events it raises (name and payload) next to
// its code and sends them through this slice.
class EventSink {
 public:
  // Delivers an event to every page (`emit`) or to the pages of one window (`emit_to`).
  // `payload_json` is the payload already written as JSON. Callable from any thread; does not
  // wait for the pages.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view window_label, std::string_view event,
                       std::string payload_json) = 0;

 protected:
  ~EventSink() = default;
};

// Event names: 1 to 64 ASCII letters, digits and "-_:/", for the back-end's and the pages' events.
inline bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ovmail::platform
