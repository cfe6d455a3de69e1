#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/main_loop.h"
#include "platform/host.h"

namespace ovmail::testsupport {

// The host of the unit tests: a main loop on a thread of its own, and a set of open windows
// (labels) whose pages record every event they receive, with the state of each window, of the
// tray and of the desktop requests, which the tests read and steer.
using platform::MessageBoxSpec;
using platform::Notification;
using platform::TrayIconEvent;
using platform::TrayItem;
using platform::WindowSpec;

class FakeHost : public platform::Host {
 public:
  struct Delivery {
    std::string window;
    std::string event;
    std::string payload;
    bool operator==(const Delivery&) const = default;
  };

  explicit FakeHost(std::vector<std::string> windows = {"main"});
  ~FakeHost() override;

  void post_to_main(std::function<void()> task) override;
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view window_label, std::string_view event,
               std::string payload_json) override;

  // Runs `task` on the main thread and waits for it.
  void run_on_main(const std::function<void()>& task);
  std::thread::id main_thread_id() const { return m_main_id; }

  // Windows, by label.
  bool window_exists(std::string_view label) override;
  void create_window(const WindowSpec& spec, const platform::Caller& opener) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool minimize_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  void print_window(std::string_view label) override;
  bool set_badge(std::string_view label, std::uint32_t count,
                 std::span<const std::uint8_t> pixels) override;
  void create_tray(std::string tooltip, std::vector<TrayItem> items,
                   std::function<void(std::string_view id)> on_item,
                   std::function<void(const TrayIconEvent&)> on_pointer) override;
  bool set_tray_tooltip(std::string_view text) override;
  bool tray_available() override;
  std::optional<std::filesystem::path> pick_folder(
      std::string_view title, const std::optional<std::filesystem::path>& start) override;
  std::string message_box(const MessageBoxSpec& box) override;
  std::optional<std::filesystem::path> pick_save_file(std::string_view file_name) override;
  std::vector<std::filesystem::path> pick_open_files(std::string_view title) override;
  void open_with_system(std::string_view target) override;
  void notify(Notification notification) override;
  void register_app_identity(std::string_view display_name,
                             const std::filesystem::path& icon) override;
  void exit(int code) override;
  bool autostart_enabled() override;
  void set_autostart(bool on) override;
  bool legacy_autostart_exists() override;
  void remove_legacy_autostart() override;

  struct WindowState {
    std::string label;
    bool visible = true;
    bool minimized = false;
    bool focused = false;
    int prints = 0;
    std::uint32_t badge_count = 0;
    std::vector<std::uint8_t> badge;  // empty: no badge
    WindowSpec spec;                  // as created (label only for the initial windows)
    // The page that asked for it: its label and instance.
    std::string opener;
    std::string opener_instance;
  };
  struct TrayState {
    std::string tooltip;
    std::vector<TrayItem> items;
  };
  struct FolderDialog {
    std::string title;
    std::optional<std::filesystem::path> start;
  };

  std::optional<WindowState> window(std::string_view label) const;
  // The user closes a window: it goes away with its page, and `on_closed` hears it as the
  // application hears it from the real hosts.
  void close_window(std::string_view label);
  void on_window_closed(std::function<void(std::string_view label)> on_closed);
  std::optional<TrayState> tray() const;
  // The user chooses a tray menu item, or points at the icon; runs the handler on the main
  // thread and waits.
  void choose_tray_item(std::string_view id);
  void point_at_tray(const TrayIconEvent& event);
  std::optional<int> exit_code() const;
  std::vector<std::string> opened() const;
  std::vector<Notification> notifications() const;
  std::vector<FolderDialog> folder_dialogs() const;
  // The proposed names of the save dialogs and the titles of the open dialogs shown.
  std::vector<std::string> save_dialogs() const;
  std::vector<std::string> open_files_dialogs() const;
  std::optional<std::pair<std::string, std::filesystem::path>> identity() const;

  // What the desktop does next: a tray that cannot be made or is not shown, the folder the
  // user picks, the system refusing to open something, printing failing.
  void set_tray_failure(std::optional<std::string> error);
  void set_tray_shown(bool shown);
  void set_folder_answer(std::optional<std::filesystem::path> folder);
  // What the user picks in the next save dialogs (nothing: cancel) and open dialogs (none:
  // cancel).
  void set_save_answer(std::optional<std::filesystem::path> path);
  void set_open_files_answer(std::vector<std::filesystem::path> paths);
  void set_open_failure(std::optional<std::string> error);
  void set_print_failure(std::optional<std::string> error);
  // Reading or changing the start-with-session entry fails with `error`.
  void set_autostart_failure(std::optional<std::string> error);
  // The older program's autostart entry is there (or not).
  void set_legacy_autostart(bool present);
  bool legacy_autostart() const;

  std::vector<Delivery> deliveries() const;
  // Waits until at least `count` deliveries were recorded; false on time-out.
  bool wait_for_deliveries(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void deliver(const std::string& window, std::string_view event, const std::string& payload);
  WindowState* find_window(std::string_view label);
  std::vector<std::string> labels() const;

  host::MainLoop m_loop;
  std::thread m_main;
  std::thread::id m_main_id;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_delivered;
  std::vector<WindowState> m_windows;
  std::vector<Delivery> m_deliveries;
  std::optional<TrayState> m_tray;
  std::function<void(std::string_view)> m_on_tray_item;
  std::function<void(std::string_view)> m_on_window_closed;
  std::function<void(const TrayIconEvent&)> m_on_tray_pointer;
  std::optional<std::string> m_tray_failure;
  bool m_tray_shown = true;
  std::optional<int> m_exit_code;
  std::vector<std::string> m_opened;
  std::optional<std::string> m_open_failure;
  std::optional<std::string> m_print_failure;
  std::vector<Notification> m_notifications;
  std::optional<std::filesystem::path> m_folder_answer;
  std::vector<FolderDialog> m_folder_dialogs;
  std::optional<std::filesystem::path> m_save_answer;
  std::vector<std::string> m_save_dialogs;
  std::vector<std::filesystem::path> m_open_files_answer;
  std::vector<std::string> m_open_files_dialogs;
  std::optional<std::pair<std::string, std::filesystem::path>> m_identity;
  bool m_autostart = false;
  std::optional<std::string> m_autostart_failure;
  bool m_legacy_autostart = false;
};

}  // namespace ovmail::testsupport
