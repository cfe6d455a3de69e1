#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/autostart.h"
#include "host/host.h"
#include "host/main_loop.h"

namespace ovmail::app {
struct App;
}

namespace ovmail::host {

// The back-end and the page served over HTTP on 127.0.0.1, for browser tests and work on the
// page. Every call carries the secret token; foreign Host and Origin headers are refused.
class WebHost : public Host {
 public:
  explicit WebHost(std::string token);
  ~WebHost() override;

  void post_to_main(std::function<void()> task) override;
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view window_label, std::string_view event,
               std::string payload_json) override;

  // Start with the session: the desktop program's autostart entry.
  bool autostart_enabled() override { return autostart_entry_enabled(); }
  void set_autostart(bool on) override { set_autostart_entry(on, desktop_program()); }

  // Listens on 127.0.0.1:`port` (0: any free port); answers the port taken. Throws on failure.
  std::uint16_t listen(std::uint16_t port);
  // Serves `app` until quit(): accepts on a thread of its own, runs the main loop here.
  int run(app::App& app);
  void quit(int code = 0) { m_loop.quit(code); }

 private:
  struct Impl;
  struct Subscriber;
  void publish(const std::string* window_label, std::string_view event,
               const std::string& payload);

  std::string m_token;
  MainLoop m_loop;
  std::unique_ptr<Impl> m_impl;
  std::mutex m_subscribers_mutex;
  std::vector<std::shared_ptr<Subscriber>> m_subscribers;
  friend struct Connection;
};

}  // namespace ovmail::host
