#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/autostart.h"
#include "host/main_loop.h"
#include "platform/host.h"

namespace ovmail::app {
struct App;
}

namespace ovmail::host {

// Time and size limits of the web host's connections.
struct WebHostLimits {
  // Waiting for a request's header, from the moment the connection is ready for one (also
  // between requests of a kept-alive connection): a connection idle this long is closed.
  std::chrono::milliseconds idle{30'000};
  // Reading one request's body once its header was accepted.
  std::chrono::milliseconds body{60'000};
  // Each write to a client, the frames of an event stream included.
  std::chrono::milliseconds write{30'000};
  // The windows whose events a closed stream carried wait this long for another stream of
  // their browser to take them over before they count as closed.
  std::chrono::milliseconds handover{5'000};
  // Open connections at most; 0 takes it from the descriptor limit.
  std::size_t max_connections = 0;
};

// The back-end and the page served over HTTP on 127.0.0.1, for browser tests and work on the
// page. Every call carries the secret token; foreign Host and Origin headers are refused.
class WebHost : public platform::Host {
 public:
  explicit WebHost(std::string token, WebHostLimits limits = {});
  ~WebHost() override;

  void post_to_main(std::function<void()> task) override;
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view window_label, std::string_view event,
               std::string payload_json) override;

  // The browser owns the windows: a window exists while a stream carries its events (the page
  // says so, or the stream was opened for it) and until its page says it went; the back-end
  // opens one by sending "open-window" to the page that asked, or, when no stream carries that
  // page any more, to one page of its label. Dialogs, the tray, the badge, printing and the
  // system's opener do not exist here.
  bool window_exists(std::string_view label) override;
  // The labels of the windows whose pages a stream carries now; callable from any thread.
  std::vector<std::string> window_labels();
  void create_window(const platform::WindowSpec& spec, const platform::Caller& opener) override;
  bool show_window(std::string_view label) override { return window_exists(label); }
  bool hide_window(std::string_view) override { return false; }
  bool minimize_window(std::string_view) override { return false; }
  bool unminimize_window(std::string_view label) override { return window_exists(label); }
  bool focus_window(std::string_view label) override { return window_exists(label); }
  void print_window(std::string_view label) override;
  bool set_badge(std::string_view, std::uint32_t, std::span<const std::uint8_t>) override {
    return false;
  }
  void create_tray(std::string, std::vector<platform::TrayItem>,
                   std::function<void(std::string_view)>,
                   std::function<void(const platform::TrayIconEvent&)>) override {}
  bool set_tray_tooltip(std::string_view) override { return false; }
  bool tray_available() override { return false; }
  std::optional<std::filesystem::path> pick_folder(
      std::string_view, const std::optional<std::filesystem::path>&) override {
    return std::nullopt;
  }
  std::string message_box(const platform::MessageBoxSpec& box) override { return box.cancel_label; }
  // No file dialog in a browser tab: the user is taken to have cancelled.
  std::optional<std::filesystem::path> pick_save_file(std::string_view) override {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> pick_open_files(std::string_view) override { return {}; }
  void open_with_system(std::string_view target) override;
  void notify(platform::Notification) override {}
  void register_app_identity(std::string_view, const std::filesystem::path&) override {}
  void exit(int code) override { quit(code); }
  // Start with the session: the desktop program's autostart entry.
  bool autostart_enabled() override { return autostart_entry_enabled(); }
  void set_autostart(bool on) override { set_autostart_entry(on, desktop_program()); }
  // The set-up that moves the older entry runs in the desktop program only.
  bool legacy_autostart_exists() override { return false; }
  void remove_legacy_autostart() override {}

  // Listens on 127.0.0.1:`port` (0: any free port), and on a free port for the message frames'
  // origin; answers the port taken. Throws on failure.
  std::uint16_t listen(std::uint16_t port);
  // Serves `app` until quit(): the connections are served on one thread of their own, the main
  // loop runs here. On return nothing is accepted or served any more; commands already handed to
  // the pool may still answer, into nothing, until the caller stops the pool.
  int run(app::App& app);
  void quit(int code = 0) { m_loop.quit(code); }

 private:
  struct Impl;
  struct Subscriber;
  struct WindowEntry;
  void publish(const std::string* window_label, std::string_view event, const std::string& payload);
  void accept_next(bool frames);
  // The windows' pages as the streams carry them; on the I/O thread. open_window answers
  // whether the stream named `stream` is there to carry it.
  bool open_window(std::string_view stream, WindowEntry entry);
  void window_gone(const WindowEntry& entry);
  void stream_ended(Subscriber& subscriber);
  void expire_handovers();
  // Under m_subscribers_mutex.
  bool window_shown_locked(std::string_view label) const;
  // The stream and the page that get a window operation of `caller`: the caller's own page
  // while a stream carries it, else the page of its label that the newest stream took on last;
  // no stream when none carries the label, or while the caller's page waits for its next one.
  std::pair<Subscriber*, WindowEntry> operated_page_locked(const platform::Caller& caller) const;
  // Past the bound on what all the streams hold, the longest queues drop their oldest frames.
  void trim_queues_locked();

  std::string m_token;
  // Declared before the main loop: tasks left in the loop may hold connections, which must go
  // while the connections' I/O context still exists.
  std::unique_ptr<Impl> m_impl;
  MainLoop m_loop;
  std::mutex m_subscribers_mutex;
  std::vector<std::shared_ptr<Subscriber>> m_subscribers;
  friend class Connection;
};

}  // namespace ovmail::host
