#include "app/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "app/dispatcher.h"
#include "core/files.h"
#include "core/log.h"

namespace ovmail::app {

void stop_background(App& app, int exit_code, std::chrono::milliseconds grace,
                     std::chrono::milliseconds after_send_grace) {
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + grace;
  app.jobs.stop();
  app.pool.stop();
  bool ended = app.jobs.join(deadline);
  if (ended) {
    // The pool joins on a thread of its own, so that the wait has a limit; that thread is let
    // go only when the process ends here and now.
    auto joined = std::make_shared<std::promise<void>>();
    auto pool_ended = joined->get_future();
    std::thread([&pool = app.pool, joined] {
      pool.join();
      joined->set_value();
    }).detach();
    ended = pool_ended.wait_until(deadline) == std::future_status::ready;
  }
  // No command runs now: the follow-ups of sent mail that the stop cut short have the accounts'
  // sessions to themselves.
  const bool finished = ended && app.after_send.finish(app.engine, started + after_send_grace);
  if (finished) {
    // What the jobs reported last leaves before the program goes.
    app.events.flush();
    return;
  }
  if (ended) {
    log_warning("follow-ups of sent mail still running " +
                std::to_string(after_send_grace.count()) +
                " ms after the stop; leaving without waiting for them");
  } else {
    log_warning("work still running " + std::to_string(grace.count()) +
                " ms after the stop; leaving without waiting for it");
  }
  // What it was writing would outlive it as a hidden file beside its final name.
  remove_unfinished();
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

}  // namespace ovmail::app
