/*
 * Stands in for the desktop host in tests. A thread of its own runs the event loop as the main
 * thread, and events emitted to windows are recorded instead of sent. deliver appends each event
 * under m_mutex and wakes wait_for_deliveries, so a test can wait for a count of events and then
 * read deliveries(). The autostart setting is kept in memory, and set_autostart_failure makes both
 * its getter and its setter throw.
 */
#include "host/fake_host.h"

#include <future>

#include "core/error.h"

namespace ovmail::host {

FakeHost::FakeHost(std::vector<std::string> windows) : m_windows(std::move(windows)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  // started lives in the constructor's frame; the constructor waits on its future below, so the
  // reference stays valid while the thread sets it.
  m_main = std::thread([this, &started] {
    started.set_value(std::this_thread::get_id());
    m_loop.run();
  });
  // Blocks until the loop thread has started, so m_main_id holds its id once construction ends.
  m_main_id = id.get();
}

FakeHost::~FakeHost() {
  // Quit comes before join: the thread returns only when m_loop.run does.
  m_loop.quit();
  m_main.join();
}

void FakeHost::post_to_main(std::function<void()> task) { m_loop.post(std::move(task)); }

void FakeHost::run_on_main(const std::function<void()>& task) {
  std::promise<void> done;
  // Capturing by reference holds because the caller waits below until the task has run.
  m_loop.post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeHost::deliver(const std::string& window, std::string_view event,
                       const std::string& payload) {
  {
    std::lock_guard lock(m_mutex);
    m_deliveries.push_back({window, std::string(event), payload});
  }
  m_delivered.notify_all();
}

void FakeHost::emit(std::string_view event, std::string payload_json) {
  // A window listed twice in m_windows gets the event twice.
  for (const auto& window : m_windows) deliver(window, event, payload_json);
}

void FakeHost::emit_to(std::string_view window_label, std::string_view event,
                       std::string payload_json) {
  for (const auto& window : m_windows) {
    if (window == window_label) deliver(window, event, payload_json);
  }
}

std::vector<FakeHost::Delivery> FakeHost::deliveries() const {
  std::lock_guard lock(m_mutex);
  return m_deliveries;
}

bool FakeHost::wait_for_deliveries(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // Counts every delivery so far, not only those made since the call.
  return m_delivered.wait_for(lock, timeout, [&] { return m_deliveries.size() >= count; });
}

bool FakeHost::autostart_enabled() {
  std::lock_guard lock(m_mutex);
  if (m_autostart_failure) throw Error(*m_autostart_failure);
  return m_autostart;
}

void FakeHost::set_autostart(bool on) {
  std::lock_guard lock(m_mutex);
  if (m_autostart_failure) throw Error(*m_autostart_failure);
  m_autostart = on;
}

void FakeHost::set_autostart_failure(std::optional<std::string> error) {
  std::lock_guard lock(m_mutex);
  m_autostart_failure = std::move(error);
}

}  // namespace ovmail::host
