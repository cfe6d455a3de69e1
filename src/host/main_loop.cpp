/*
 * Runs posted tasks one at a time, in posting order, on the thread that calls run(); quit() ends
 * it with its code.
 */
#include "host/main_loop.h"

#include "core/guard.h"

namespace ovmail::host {

void MainLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  m_wake.notify_one();
}

int MainLoop::run() {
  m_thread = std::this_thread::get_id();
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_quit || !m_tasks.empty(); });
    // Tasks still queued when quit() is called are never run.
    if (m_quit) return m_code;
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    // Unlocked while the task runs, so the task itself can post or quit without deadlock.
    lock.unlock();
    guarded("main-loop task", task);
    task = nullptr;
    lock.lock();
  }
}

void MainLoop::quit(int code) {
  {
    std::lock_guard lock(m_mutex);
    m_quit = true;
    m_code = code;
  }
  m_wake.notify_all();
}

}  // namespace ovmail::host
