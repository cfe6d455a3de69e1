// The web host with two jobs of its own, for webhost_jobs_test.sh: once a page of the window
// "main" listens, one job streams 10,000 progress values for one key in about a second, then
// reports "stream-ended" with the milliseconds it took and waits for the program's stop; the
// other only waits for the stop. Both are still running when SIGTERM comes. With
// OVMAIL_TEST_STUCK_IN naming a folder, a third job writes a temporary file there and never
// heeds the stop, as work blocked where no stop reaches.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "core/files.h"
#include "host/web/program.h"
#include "platform/host.h"

namespace {

using namespace std::chrono_literals;

void start_jobs(ovmail::app::App& app) {
  app.job_starter.start("stream", [&host = app.host](const ovmail::mail::JobContext& job) {
    for (int i = 0; i < 6000 && !host.window_exists("main"); ++i) {
      if (job.stop.stop_requested()) return;
      std::this_thread::sleep_for(10ms);
    }
    const auto began = std::chrono::steady_clock::now();
    for (int done = 1; done <= 10'000 && !job.stop.stop_requested(); ++done) {
      job.events.latest("backup-progress", "a",
                        "{\"account\":\"a\",\"folder\":\"INBOX\",\"done\":" + std::to_string(done) +
                            ",\"total\":10000,\"finished\":null,\"error\":false}");
      if (done % 10 == 0) std::this_thread::sleep_for(1ms);
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    job.events.emit("stream-ended", std::to_string(spent.count()));
    ovmail::wait_until_stopped(job.stop);
  });
  app.job_starter.start(
      "idle", [](const ovmail::mail::JobContext& job) { ovmail::wait_until_stopped(job.stop); });
  if (const char* folder = std::getenv("OVMAIL_TEST_STUCK_IN")) {
    app.job_starter.start("stuck", [folder = std::string(folder)](const ovmail::mail::JobContext&) {
      std::string temporary;
      const int fd =
          ovmail::create_temporary_beside(std::filesystem::path(folder) / "INBOX.mbox", temporary);
      ovmail::track_unfinished(temporary);
      (void)::write(fd, "From ", 5);
      std::this_thread::sleep_for(60s);
      ::close(fd);
    });
  }
}

}  // namespace

int main(int argc, char** argv) { return ovmail::host::run_web_host(argc, argv, start_jobs); }
