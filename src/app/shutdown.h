#pragma once

#include <chrono>

#include "core/jobs.h"

namespace ovmail::app {

struct App;

// The end of both programs, once their main loop has returned: asks every job to stop, drops
// the queued commands and interrupts the running ones, then waits for all of them, at most
// `grace` in all, so that nothing they use is destroyed under them. When something still runs
// at the end of the grace period (work blocked where no stop reaches), it is logged, the
// temporary files still being written are removed, and the process ends at once with
// `exit_code`, destroying nothing else.
void stop_background(App& app, int exit_code,
                     std::chrono::milliseconds grace = std::chrono::milliseconds(Jobs::kGrace));

}  // namespace ovmail::app
