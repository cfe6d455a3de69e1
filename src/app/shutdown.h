#pragma once

#include <chrono>

#include "core/jobs.h"

namespace ovmail::app {

struct App;

// How long from the stop's start the follow-ups of accepted mails (their Sent copy, answered
// mark and draft removal) have to end; what is left then is done at the next start.
inline constexpr std::chrono::seconds kAfterSendGrace{20};

// The end of both programs, once their main loop has returned: asks every job to stop, drops
// the queued commands and interrupts the running ones, then waits for all of them, at most
// `grace` in all, so that nothing they use is destroyed under them. Then the follow-ups of
// accepted mails that the stop cut short, or that had not begun, are done, until
// `after_send_grace` from the stop's start. When something still runs at the end of either
// (work blocked where no stop reaches), it is logged, the temporary files still being written
// are removed, and the process ends at once with `exit_code`, destroying nothing else.
void stop_background(App& app, int exit_code,
                     std::chrono::milliseconds grace = std::chrono::milliseconds(Jobs::kGrace),
                     std::chrono::milliseconds after_send_grace = kAfterSendGrace);

}  // namespace ovmail::app
