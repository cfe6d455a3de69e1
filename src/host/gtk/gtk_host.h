#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;

namespace ovmail::app {
struct App;
}

namespace ovmail::host::gtk {

struct PageWindow;
class Tray;
class Notifier;

// The desktop program's host: one GtkApplication (a single instance over D-Bus), the page in a
// WebKitWebView per window, on the program's own scheme with one persistent website-data store,
// the bridge, the tray, notifications, dialogs and the system's opener. Every GTK and WebKit
// call happens on the thread that calls run(); other threads go through post_to_main().
class GtkHost final : public platform::Host {
 public:
  struct Options {
    std::string application_id;
    // A second start hands over to the first; off for tests that run several hosts.
    bool single_instance = true;
    // Where the bridge module for WebKit's web processes lies.
    std::filesystem::path extension_dir;
    // The website-data store (page-local storage) shared by every window.
    std::filesystem::path web_data_dir;
  };
  // Called once in the first instance, when "main" exists; a throw ends the start.
  using Setup = std::function<void(const std::vector<std::string>& args)>;
  // The program's stop, once its windows are gone, on a thread of its own; the single-instance
  // name is held until it returns. May end the process.
  using Stop = std::function<void(int exit_code)>;
  // What a start answers a later one while it stops: that one starts again once the name is
  // free.
  static constexpr int kStartAgain = 75;

  explicit GtkHost(Options options);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Runs the program on this thread and answers its exit code. A second instance hands its
  // arguments to the first and answers 0; when the first is stopping, it waits until the first
  // has ended and starts then, unless asked to exit meanwhile. The first creates "main" from the
  // configuration, runs `setup` with `args` and then the loop until exit(). Asked to exit, it has
  // its composers save what was typed, closes its windows, runs `stop` and only then ends the loop
  // and gives up the name; a failing set-up prints its message and answers 1.
  int run(app::App& app, const std::vector<std::string>& args, Setup setup, Stop stop = {});

  void post_to_main(std::function<void()> task) override;
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view window_label, std::string_view event,
               std::string payload_json) override;

  bool window_exists(std::string_view label) override;
  void create_window(const platform::WindowSpec& spec, const platform::Caller& opener) override;
  bool show_window(std::string_view label) override;
  bool hide_window(std::string_view label) override;
  bool minimize_window(std::string_view label) override;
  bool unminimize_window(std::string_view label) override;
  bool focus_window(std::string_view label) override;
  void print_window(std::string_view label) override;
  bool set_badge(std::string_view label, std::uint32_t count,
                 std::span<const std::uint8_t> pixels) override;

  void create_tray(std::string tooltip, std::vector<platform::TrayItem> items,
                   std::function<void(std::string_view id)> on_item,
                   std::function<void(const platform::TrayIconEvent&)> on_pointer) override;
  bool set_tray_tooltip(std::string_view text) override;
  bool tray_available() override;

  std::optional<std::filesystem::path> pick_folder(
      std::string_view title, const std::optional<std::filesystem::path>& start) override;
  std::string message_box(const platform::MessageBoxSpec& box) override;
  std::optional<std::filesystem::path> pick_save_file(std::string_view file_name) override;
  std::vector<std::filesystem::path> pick_open_files(std::string_view title) override;
  void open_with_system(std::string_view target) override;
  void notify(platform::Notification notification) override;
  void register_app_identity(std::string_view display_name,
                             const std::filesystem::path& icon) override;
  bool autostart_enabled() override;
  void set_autostart(bool on) override;
  bool legacy_autostart_exists() override;
  void remove_legacy_autostart() override;
  void exit(int code) override;

  // Runs `body` as the body of an async function in the page of the window and answers its
  // value as JSON text, or the error. For the desktop tests.
  void run_page_function(std::string_view label, std::string body,
                         std::function<void(bool ok, std::string json)> done);

  // A start of the program: the first one in this process starts it, later ones (second
  // starts handed over through D-Bus) bring "main" to the front, or, while the program stops,
  // are told to start again once it has ended. Answers the exit code of that start.
  int command_line(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& startup_id);

  // The bridge's side of the host (bridge.cpp, page_window.cpp).
  PageWindow* find(std::string_view label) const;
  app::App& app() const { return *m_app; }
  GtkWindow* parent_for_dialogs() const;
  void window_destroyed(PageWindow* window);
  // Delivers the event to one window's page; main thread.
  void deliver(PageWindow& window, std::string_view event, const std::string& payload_json);

 private:
  void start(const std::vector<std::string>& args);
  void quit(int code);
  // The stop asked by quit(), on m_stopping: the composers' save, the windows, then m_stop.
  void stop_in_background(std::vector<std::string> windows);
  void close_all_windows();
  bool on_main_thread() const;
  // Runs `work` on the main thread and waits for its answer; for the dialogs asked by jobs.
  // Once the loop has ended, throws Stopped instead of waiting for an answer that cannot come.
  template <class T>
  T wait_on_main(std::function<void(std::function<void(T)>)> work);
  // Answers every wait_on_main still waiting, and every later one, with Stopped.
  void end_waits();

  Options m_options;
  GtkApplication* m_application = nullptr;
  WebKitWebContext* m_context = nullptr;
  app::App* m_app = nullptr;
  Setup m_setup;
  Stop m_stop;
  std::thread m_stopping;
  bool m_started = false;
  bool m_quitting = false;
  int m_exit_code = 0;
  std::vector<std::unique_ptr<PageWindow>> m_windows;
  std::unique_ptr<Tray> m_tray;
  // A window minimised while the tray's presence was still unknown (at start): it goes to the
  // tray instead once a tray turns out to be there, unless shown meanwhile.
  std::string m_away_until_tray_known;
  std::filesystem::path m_icon_path;
  // Made at the first notification; touched on the main thread only.
  std::unique_ptr<Notifier> m_notifier;
  // The dialogs' waits, each answered as stopped by end_waits(); a leaf lock.
  std::mutex m_waits_lock;
  bool m_waits_ended = false;
  std::uint64_t m_last_wait = 0;
  std::map<std::uint64_t, std::function<void()>> m_waits;
};

}  // namespace ovmail::host::gtk
