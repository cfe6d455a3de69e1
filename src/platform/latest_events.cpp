#include "platform/latest_events.h"

#include <vector>

#include "core/guard.h"

namespace ovmail::platform {

LatestEvents::LatestEvents(EventSink& out, std::chrono::milliseconds interval)
    : m_out(out), m_interval(interval), m_thread([this] { run(); }) {}

LatestEvents::~LatestEvents() {
  {
    std::lock_guard lock(m_lock);
    m_closing = true;
  }
  m_wake.notify_all();
  m_thread.join();
  flush();
}

void LatestEvents::latest(std::string_view event, std::string key, std::string payload_json) {
  put(event, std::move(key),
      [payload = std::move(payload_json)]() mutable { return std::move(payload); });
}

void LatestEvents::latest(std::string_view event, std::string key, MakePayload make) {
  put(event, std::move(key), std::move(make));
}

void LatestEvents::put(std::string_view event, std::string key, MakePayload make) {
  {
    std::lock_guard lock(m_lock);
    Entry& entry = m_entries[Key(event, std::move(key))];
    entry.waiting = std::move(make);
    if (entry.next > Clock::now()) {
      m_wake.notify_all();
      return;
    }
  }
  // Due now (a first value, or one after a quiet interval): it leaves from this thread, without
  // waiting for the sending thread to wake, unless that thread is sending already.
  std::unique_lock send(m_send, std::try_to_lock);
  if (send.owns_lock()) {
    send_waiting(false);
  } else {
    m_wake.notify_all();
  }
}

void LatestEvents::forget(std::string_view event, std::string_view key) {
  // Under m_send: a value taken out to be made and sent is gone before this returns.
  std::lock_guard send(m_send);
  std::lock_guard lock(m_lock);
  m_entries.erase(Key(event, key));
}

void LatestEvents::emit(std::string_view event, std::string payload_json) {
  std::lock_guard send(m_send);
  send_waiting(true);
  guarded("event", [&] { m_out.emit(event, std::move(payload_json)); });
}

void LatestEvents::emit_to(std::string_view window_label, std::string_view event,
                           std::string payload_json) {
  std::lock_guard send(m_send);
  send_waiting(true);
  guarded("event", [&] { m_out.emit_to(window_label, event, std::move(payload_json)); });
}

void LatestEvents::flush() {
  std::lock_guard send(m_send);
  send_waiting(true);
}

void LatestEvents::send_waiting(bool all) {
  std::vector<std::pair<std::string, MakePayload>> due;
  {
    std::lock_guard lock(m_lock);
    const auto now = Clock::now();
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      Entry& entry = it->second;
      if (entry.waiting && (all || entry.next <= now)) {
        due.emplace_back(it->first.first, std::move(entry.waiting));
        entry.waiting = nullptr;
        entry.next = now + m_interval;
      } else if (!entry.waiting && entry.next <= now) {
        // A key that went quiet is forgotten: the keys of a long run do not pile up.
        it = m_entries.erase(it);
        continue;
      }
      ++it;
    }
  }
  // Not a structured binding: clang 14 (the fuzz builds) cannot capture one in a lambda.
  for (auto& item : due) {
    guarded("event", [&] { m_out.emit(item.first, item.second()); });
  }
}

void LatestEvents::run() {
  std::unique_lock lock(m_lock);
  while (!m_closing) {
    std::optional<Clock::time_point> due;
    for (const auto& [key, entry] : m_entries) {
      if (entry.waiting && (!due || entry.next < *due)) due = entry.next;
    }
    if (!due) {
      m_wake.wait(lock);
      continue;
    }
    if (*due > Clock::now()) {
      m_wake.wait_until(lock, *due);
      continue;
    }
    lock.unlock();
    {
      std::lock_guard send(m_send);
      send_waiting(false);
    }
    lock.lock();
  }
}

}  // namespace ovmail::platform
