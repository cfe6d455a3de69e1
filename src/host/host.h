#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovmail::host {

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

struct MessageBoxSpec {
  std::string message;
  std::string title;
  std::string kind;  // "warning", "info" or ""
  std::string ok_label;
  std::string cancel_label;
  std::string window;  // the window the box belongs to
};

struct Notification {
  std::string title;
  std::string body;
  bool sound = true;
  std::function<void()> on_activate;  // on the main thread, when the user clicks it
};

// Event names: 1 to 64 ASCII letters, digits and "-_:/", for the back-end's and the pages' events.
bool valid_event_name(std::string_view name);

// Everything the back-end asks of the desktop: the main loop, events to the pages, windows,
// tray, badge, dialogs, notifications, the system's opener and the exit. Plain C++ so that it
// stays cheap to include; the GTK host, the loopback web host and the fake host of the tests
// implement it.
class Host {
 public:
  virtual ~Host() = default;

  // Runs `task` on the host's main thread, later; callable from any thread.
  virtual void post_to_main(std::function<void()> task) = 0;

  // Delivers an event to every page (`emit`) or to the pages of one window (`emit_to`).
  // `payload_json` is the payload already written as JSON. Callable from any thread; does not
  // wait for the pages.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  virtual void emit_to(std::string_view window_label, std::string_view event,
                       std::string payload_json) = 0;

  // Windows, by label. Called on the main thread only. The operations answer false when no
  // window has the label, and ignore any other failure.
  virtual bool window_exists(std::string_view label) = 0;
  // Opens a window showing the page at `spec.url`; `opener` is the label of the window whose
  // call asked for it. Throws ovmail::Error with the reason when it cannot be created.
  virtual void create_window(const WindowSpec& spec, std::string_view opener) = 0;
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
  // brought back.
  virtual bool tray_available() = 0;

  // Native dialogs. They wait for the user, so they are called from a worker thread, never
  // from the main thread. pick_folder answers the chosen folder, nothing when cancelled;
  // message_box answers the label of the pressed button (`cancel_label` when dismissed).
  virtual std::optional<std::filesystem::path> pick_folder(
      std::string_view title, const std::optional<std::filesystem::path>& start) = 0;
  virtual std::string message_box(const MessageBoxSpec& box) = 0;
  // A save-file dialog proposing `file_name`: the chosen path, nothing when cancelled. Throws
  // ovmail::Error when the chosen place is no local path.
  virtual std::optional<std::filesystem::path> pick_save_file(std::string_view file_name) = 0;
  // An open dialog for several existing files: the chosen local files in the dialog's order,
  // none when cancelled.
  virtual std::vector<std::filesystem::path> pick_open_files(std::string_view title) = 0;

  // Opens a URL or a path with the system's default handler. Throws ovmail::Error with the
  // system's text when it refuses.
  virtual void open_with_system(std::string_view target) = 0;

  // A desktop notification; texts are plain (the host escapes them for markup).
  virtual void notify(Notification notification) = 0;
  // Records the name and icon under which the notifications and the launcher show the program.
  virtual void register_app_identity(std::string_view display_name,
                                     const std::filesystem::path& icon) = 0;

  // Start with the session, the program then starting hidden ("--minimized"). Both throw
  // ovmail::Error with the system's text when the entry cannot be read or changed.
  virtual bool autostart_enabled() = 0;
  virtual void set_autostart(bool on) = 0;
  // The older program's autostart entry, "OVMail": whether it is there; its removal, failures
  // ignored.
  virtual bool legacy_autostart_exists() = 0;
  virtual void remove_legacy_autostart() = 0;

  // Ends the main loop; the process ends with `code`. Callable from any thread.
  virtual void exit(int code) = 0;
};

}  // namespace ovmail::host
