// The loopback web host's program, shared by orvelo-mail-webhost and the tests' builds of it.
#include "host/web/program.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "core/guard.h"
#include "core/log.h"
#include "core/pool.h"
#include "host/web/web_host.h"

namespace {

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char* digits = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

// The tests shorten the idle limit of the connections and the windows' handover between
// streams (milliseconds); nothing else sets them.
void limit_from_environment(const char* name, std::chrono::milliseconds& limit) {
  const char* value = std::getenv(name);
  if (!value) return;
  char* end = nullptr;
  long ms = std::strtol(value, &end, 10);
  if (*value && !*end && ms > 0) limit = std::chrono::milliseconds(ms);
}

ovmail::host::WebHostLimits limits_from_environment() {
  ovmail::host::WebHostLimits limits;
  limit_from_environment("OVMAIL_WEBHOST_IDLE_MS", limits.idle);
  limit_from_environment("OVMAIL_WEBHOST_HANDOVER_MS", limits.handover);
  return limits;
}

int usage() {
  std::fprintf(stderr, "usage: orvelo-mail-webhost [--port N] [--token T]\n");
  return 2;
}

}  // namespace

namespace ovmail::host {

int run_web_host(int argc, char** argv, const std::function<void(app::App&)>& started) {
  long port = 0;
  std::string token;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end || port < 0 || port > 65535) return usage();
    } else if (arg == "--token" && i + 1 < argc) {
      token = argv[++i];
      if (token.empty()) return usage();
    } else {
      return usage();
    }
  }
  if (token.empty()) token = random_token();
  if (token.empty()) {
    std::fprintf(stderr, "orvelo-mail-webhost: no random source\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM are taken by a thread of their own, before any other thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The same size-capped log file in the data folder as the desktop program's.
  ovmail::app::open_log_file();
  ovmail::host::WebHost host(token, limits_from_environment());
  std::uint16_t bound = 0;
  try {
    bound = host.listen(static_cast<std::uint16_t>(port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvelo-mail-webhost: %s\n", e.what());
    return 1;
  }
  ovmail::WorkerPool pool;
  ovmail::app::App app(host, pool);
  // The accounts stored by an earlier run are there from the first call.
  ovmail::app::start_backend(app);
  ovmail::app::start_reminders(app);
  if (started) started(app);

  std::thread([&host, &app, stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // What the composers hold since their last autosave is kept while the pages still hear us.
    ovmail::guarded("saving the composers", [&] {
      app.quit_saves.save_composers(host, host.window_labels(),
                                    std::chrono::steady_clock::now() + ovmail::app::kQuitSaveBound);
    });
    host.quit(0);
  }).detach();

  std::printf("http://127.0.0.1:%u/?token=%s\n", bound, token.c_str());
  std::fflush(stdout);
  int code = host.run(app);
  ovmail::app::stop_background(app, code);
  return code;
}

}  // namespace ovmail::host
