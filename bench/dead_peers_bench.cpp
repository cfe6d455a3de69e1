// A healthy account's folder tree and message list through the command table, against a
// private Dovecot: alone (/0), and beside 40 accounts whose servers never answer, 40 sends to an
// SMTP server that never answers and 40 account tests, all waiting on their peers (/1). The
// two figures should be the same: waiting peers take no worker the healthy account needs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "bench_support.h"
#include "core/pool.h"
#include "support/fake_host.h"
#include "support/fake_imap_server.h"
#include "support/test_account.h"

using namespace ovmail;

namespace {

constexpr int kEach = 40;

struct World {
  World() {
    server = benchsupport::start_dovecot();
    for (int i = 0; i < 10; ++i) server->add_folder("me", "Dossier " + std::to_string(i));
    server->add_messages("me", "INBOX", benchsupport::numbered_inbox(300));
    std::vector<settings::Account> accounts;
    for (int i = 0; i < kEach; ++i) {
      accounts.push_back(testsupport::test_account(silent.port(), "dead" + std::to_string(i)));
    }
    settings::Account sender = testsupport::test_account(silent.port(), "sender");
    sender.email = "me@example.org";
    sender.smtpHost = "127.0.0.1";
    sender.smtpPort = silent.port();
    sender.smtpSecurity = "SSL";
    accounts.push_back(sender);
    accounts.push_back(testsupport::test_account(server->port(), "healthy"));
    app.engine.rebuild(accounts, {});
  }
  ~World() {
    pool.stop();
    pool.join();
  }

  std::future<std::string> call(std::string command, std::string args) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    host.post_to_main([this, command = std::move(command), args = std::move(args), answer] {
      app::dispatch(app, app::Call{command, args, false, "main",
                                   [answer](bool, std::string json) { answer->set_value(json); }});
    });
    return future;
  }

  // The silent peers' commands, left waiting on their deadlines.
  void start_silent_work() {
    const std::string draft =
        R"({"draft":{"account":"sender","to":["a@example.net"],"cc":[],"bcc":[],)"
        R"("subject":"Objet","html":"<p>Bonjour</p>","attachments":[],"messageId":"<m@x>"}})";
    const std::string port = std::to_string(silent.port());
    const std::string form =
        R"({"account":{"id":"","name":"Muet","email":"m@example.org","displayName":"",)"
        R"("username":"m","password":"x","imapHost":"127.0.0.1","imapPort":)" +
        port + R"(,"imapSsl":true,"smtpHost":"127.0.0.1","smtpPort":)" + port +
        R"(,"smtpSecurity":"SSL","signature":"","colorIndex":0}})";
    for (int i = 0; i < kEach; ++i) {
      stuck.push_back(call("folders", R"({"account":"dead)" + std::to_string(i) + R"("})"));
      stuck.push_back(call("send_mail", draft));
      stuck.push_back(call("account_test", form));
    }
    host.run_on_main([] {});
  }

  testsupport::SilentPort silent;
  std::unique_ptr<testsupport::Dovecot> server;
  testsupport::FakeHost host;
  WorkerPool pool;
  app::App app{host, pool};
  std::vector<std::future<std::string>> stuck;
};

void BM_HealthyReads(benchmark::State& state) {
  World world;
  if (state.range(0)) world.start_silent_work();
  world.call("folders", R"({"account":"healthy"})").get();  // connected before the timing
  for (auto _ : state) {
    auto folders = world.call("folders", R"({"account":"healthy"})");
    auto messages = world.call("messages", R"({"account":"healthy","folder":"INBOX"})");
    benchmark::DoNotOptimize(folders.get());
    benchmark::DoNotOptimize(messages.get());
  }
  state.counters["threads"] = static_cast<double>(world.pool.thread_count());
}
// Well inside the silent peers' 20 s connect deadline.
BENCHMARK(BM_HealthyReads)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
