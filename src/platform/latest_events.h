#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/event_sink.h"

namespace ovmail::platform {

// The events of the jobs, in front of the host's sink. A progress-like event (each one carries
// the whole state so far: "ai-partial", "backup-progress") is sent through latest() with the key
// of what it describes; only the newest value of a key waits, and a key is sent at most once per
// interval, so a fast producer never floods the pages or the main loop, while its last value
// always arrives (within an interval). A value that is due at once leaves from the caller's
// thread. A value that changes far more often than it is sent (a
// streamed text) can be given as the function that makes it, called only when it is sent.
// Other events go through emit() and emit_to(), never
// dropped nor merged, after every value still waiting: what a job reported before an event
// arrives before it. Callable from any thread; nothing waits for the pages.
class LatestEvents final : public EventSink {
 public:
  static constexpr std::chrono::milliseconds kInterval{50};

  explicit LatestEvents(EventSink& out, std::chrono::milliseconds interval = kInterval);
  // Sends what still waits, then ends the sending thread.
  ~LatestEvents();
  LatestEvents(const LatestEvents&) = delete;
  LatestEvents& operator=(const LatestEvents&) = delete;

  using MakePayload = std::function<std::string()>;

  // The newest state of `key` for `event`, to every page; replaces one still waiting.
  void latest(std::string_view event, std::string key, std::string payload_json);
  // The same, its payload made by `make` on the sending thread when it leaves.
  void latest(std::string_view event, std::string key, MakePayload make);
  // Drops the value of `key` still waiting; once this returns, none of it is made or sent.
  void forget(std::string_view event, std::string_view key);
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view window_label, std::string_view event,
               std::string payload_json) override;
  // Sends every value still waiting now.
  void flush();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    MakePayload waiting;     // payload not sent yet
    Clock::time_point next;  // the key may be sent again from then on
  };
  using Key = std::pair<std::string, std::string>;  // event, key

  void put(std::string_view event, std::string key, MakePayload make);
  void run();
  // Sends the waiting values that are due (all of them with `all`); m_send held.
  void send_waiting(bool all);

  EventSink& m_out;
  const std::chrono::milliseconds m_interval;
  // Lock order: m_send (the order in which events leave) before m_lock (the waiting values).
  std::mutex m_send;
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::map<Key, Entry> m_entries;
  bool m_closing = false;
  std::thread m_thread;
};

}  // namespace ovmail::platform
