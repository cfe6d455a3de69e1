#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/main_loop.h"

namespace ovmail::host {

// The host of the unit tests: a main loop on a thread of its own, and a set of open windows
// (labels) whose pages record every event they receive.
class FakeHost : public Host {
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
  bool autostart_enabled() override;
  void set_autostart(bool on) override;
  // Reading or changing the start-with-session entry fails with `error`.
  void set_autostart_failure(std::optional<std::string> error);

  // Runs `task` on the main thread and waits for it.
  void run_on_main(const std::function<void()>& task);
  std::thread::id main_thread_id() const { return m_main_id; }

  std::vector<Delivery> deliveries() const;
  // Waits until at least `count` deliveries were recorded; false on time-out.
  bool wait_for_deliveries(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void deliver(const std::string& window, std::string_view event, const std::string& payload);

  MainLoop m_loop;
  std::thread m_main;
  std::thread::id m_main_id;
  std::vector<std::string> m_windows;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_delivered;
  std::vector<Delivery> m_deliveries;
  bool m_autostart = false;
  std::optional<std::string> m_autostart_failure;
};

}  // namespace ovmail::host
