#pragma once
// What the benchmarks against a private Dovecot share: the server in a HOME of their own, an
// inbox of numbered messages and the shared latency proxy.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/dovecot.h"
#include "support/process.h"
#include "support/test_ca.h"

extern char** environ;

namespace ovmail::benchsupport {

// A private Dovecot with `users` (password "secret"), its certificate trusted through the tests'
// CA, started in an empty HOME of the benchmark's own, so that the data folder starts empty.
inline std::unique_ptr<testsupport::Dovecot> start_dovecot(
    std::initializer_list<const char*> users = {"me"}) {
  testsupport::TestCa::shared();
  std::string pattern = (std::filesystem::temp_directory_path() / "ovmail-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  ::setenv("HOME", pattern.c_str(), 1);
  auto server = std::make_unique<testsupport::Dovecot>();
  for (const char* user : users) server->add_user(user, "secret");
  return server;
}

// `count` short messages to me@example.org a minute apart, two in three seen; the i-th is
// titled `subject(i)`.
inline std::vector<testsupport::MaildirMessage> numbered_inbox(
    int count, const std::function<std::string(int)>& subject = [](int i) {
      return "Message " + std::to_string(i);
    }) {
  std::vector<testsupport::MaildirMessage> inbox;
  for (int i = 0; i < count; ++i) {
    const std::int64_t date = 1'700'000'000 + i * 60;
    inbox.push_back({testsupport::simple_message("a@x.fr", "me@example.org", subject(i), "b", date),
                     date, i % 3 ? "S" : ""});
  }
  return inbox;
}

// The shared latency proxy (OVMAIL_LATENCY_PROXY, else /work/shared/tools/latency_proxy.py) as
// a child process from 127.0.0.1:port() to `target`, each way delayed by `delay_ms`; it accepts
// connections once constructed, and ends with the object.
class LatencyProxy {
 public:
  LatencyProxy(std::uint16_t target, int delay_ms) : m_port(testsupport::free_port()) {
    const char* script = std::getenv("OVMAIL_LATENCY_PROXY");
    std::vector<std::string> args = {
        "/usr/bin/python3", script ? script : "/work/shared/tools/latency_proxy.py",
        std::to_string(m_port), std::to_string(target), std::to_string(delay_ms)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
    for (int i = 0; i < 500; ++i) {
      if (testsupport::port_accepts(m_port)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::abort();
  }
  ~LatencyProxy() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
  }
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  std::uint16_t port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  std::uint16_t m_port;
};

}  // namespace ovmail::benchsupport
