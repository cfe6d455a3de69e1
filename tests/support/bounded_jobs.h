#pragma once

// Jobs whose end, which stops every job and then waits for them without a limit of its own,
// fails the test after a limit instead of hanging when the stop no longer reaches a job. The
// limit is a base before Jobs: it is armed by this destructor and outlives the wait in Jobs'
// own.

#include <chrono>
#include <optional>

#include "core/jobs.h"
#include "support/wait_limit.h"

namespace ovmail::testsupport {

struct JobsEndLimit {
  std::optional<WaitLimit> limit;
};

struct BoundedJobs : JobsEndLimit, Jobs {
  explicit BoundedJobs(std::chrono::milliseconds end_limit = kWaitLimit) : m_end_limit(end_limit) {}
  ~BoundedJobs() {
    limit.emplace("the jobs' owner stopping and joining them as it ends", m_end_limit);
  }

 private:
  std::chrono::milliseconds m_end_limit;
};

}  // namespace ovmail::testsupport
