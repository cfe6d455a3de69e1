#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovmail::platform {

inline constexpr int kBadgeSide = 32;

// A window of the page: label, address relative to the page, title, inner and minimum inner
// size in logical pixels; `file_drop`: the host reports files dropped on it to the page.
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool file_drop = false;
};

// The page whose call asked for a window operation: its window's label and, where one label may
// show in several pages (the web host's browser windows), the instance that the page drew when
// it loaded ("" when not known).
struct Caller {
  std::string_view label;
  std::string_view instance;
};

struct TrayItem {
  std::string id;
  std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
// A pointer event on the tray icon.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// The program's windows, its badge, its tray icon and printing. Called on the main thread only.
class Windows {
 public:
  // The operations answer false when no window has the label, and ignore any other failure.
  virtual bool window_exists(std::string_view label) = 0;
  // Opens a window showing the page at `spec.url`; `opener` is the page whose call asked for it.
  // Throws ovmail::Error with the reason when it cannot be created.
  virtual void create_window(const WindowSpec& spec, const Caller& opener) = 0;
  virtual bool show_window(std::string_view label) = 0;
  virtual bool hide_window(std::string_view label) = 0;
  virtual bool minimize_window(std::string_view label) = 0;
  virtual bool unminimize_window(std::string_view label) = 0;
  virtual bool focus_window(std::string_view label) = 0;
  // Shows the print dialog for the window's page. Throws ovmail::Error on failure.
  virtual void print_window(std::string_view label) = 0;
  // Sets the window's unread badge (`pixels`: kBadgeSide x kBadgeSide RGBA), or removes it when
  // `count` is 0.
  virtual bool set_badge(std::string_view label, std::uint32_t count,
                         std::span<const std::uint8_t> pixels) = 0;

  // The tray icon with its menu, which opens on the right button. `on_item` gets the
  // identifier of the chosen item, `on_pointer` the pointer events on the icon that the
  // desktop reports, both on the main thread. Throws ovmail::Error when the icon or its menu
  // cannot be made.
  virtual void create_tray(std::string tooltip, std::vector<TrayItem> items,
                           std::function<void(std::string_view id)> on_item,
                           std::function<void(const TrayIconEvent&)> on_pointer) = 0;
  // False when there is no tray icon.
  virtual bool set_tray_tooltip(std::string_view text) = 0;
  // Whether the desktop shows the tray icon now: without one, a hidden window could not be
  // brought back. Answers from what the host last learnt, without asking the desktop.
  virtual bool tray_available() = 0;

 protected:
  ~Windows() = default;
};

}  // namespace ovmail::platform
