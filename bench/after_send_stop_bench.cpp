// How long the program's stop takes when it comes right after "Message envoyé", the Sent copy,
// answered mark and draft removal still to do: against a private Dovecot reached through a link
// delayed 0 or 50 ms each way (/0, /50) and aiosmtpd, for a short mail and one of 8 MB (/1).
// The time is that of stop_background alone, the stop that both programs make once their main
// loop has returned; every iteration ends with one Sent copy and no draft, or fails.
// Run: build/bench/after_send_stop_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "app/dispatcher.h"
#include "app/shutdown.h"
#include "bench_support.h"
#include "core/files.h"
#include "core/pool.h"
#include "support/call_command.h"
#include "support/delay_proxy.h"
#include "support/fake_host.h"
#include "support/smtp_server.h"
#include "support/test_account.h"

using namespace ovmail;
namespace fs = std::filesystem;

namespace {

std::size_t stored(const testsupport::Dovecot& server, const std::string& folder) {
  std::size_t count = 0;
  for (const char* sub : {"new", "cur"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(server.maildir("me", folder) / sub, error)) {
      (void)entry;
      ++count;
    }
  }
  return count;
}

void BM_StopRightAfterTheAnswer(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  const bool big = state.range(1) != 0;
  auto server = benchsupport::start_dovecot();
  testsupport::SmtpServer smtp({.mode = testsupport::SmtpServerOptions::Mode::Plain});
  testsupport::DelayProxy link(server->port(), delay);
  const fs::path annexe = fs::path(std::getenv("HOME")) / "annexe.bin";
  if (big) {
    std::string bytes(6'000'000, '\0');
    std::mt19937 random(3);
    for (char& c : bytes) c = static_cast<char>(random());
    write_file_atomic(annexe, bytes);
  }
  settings::Account account = testsupport::test_account(link.port());
  account.email = "me@example.org";
  account.smtpHost = "localhost";
  account.smtpPort = smtp.port();
  account.smtpSecurity = "NONE";
  int n = 0;
  server->add_folder("me", "Sent");
  server->add_folder("me", "Drafts");
  for (auto _ : state) {
    testsupport::FakeHost host{{"main"}};
    WorkerPool pool;
    app::App app{host, pool};
    app.engine.rebuild({account}, {});
    Json draft = {{"account", "a1"},
                  {"to", {"a@example.net"}},
                  {"cc", Json::array()},
                  {"bcc", Json::array()},
                  {"subject", "Objet"},
                  {"html", "<p>Bonjour</p>"},
                  {"attachments", Json::array()},
                  {"messageId", "<stop-" + std::to_string(++n) + "@orvelo-mail>"}};
    if (big) draft["attachments"] = {{{"kind", "file"}, {"path", annexe.string()}}};
    if (!testsupport::call_command(host, app, "save_draft", {{"draft", draft}}).ok ||
        !testsupport::call_command(host, app, "send_mail", {{"draft", draft}}).ok) {
      state.SkipWithError("send failed");
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    app::stop_background(app, 0);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (stored(*server, "Sent") != static_cast<std::size_t>(n) || stored(*server, "Drafts") != 0) {
      state.SkipWithError("the follow-up was not done by the stop");
      return;
    }
  }
}

BENCHMARK(BM_StopRightAfterTheAnswer)
    ->Args({0, 0})
    ->Args({50, 0})
    ->Args({0, 1})
    ->Args({50, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
