// The folder tree and the message list against a private Dovecot, each beside the bare IMAP
// exchange it is made of on the same connection. Cold: the session is dropped before each
// call, so the time includes connecting, TLS and LOGIN.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "imap/client.h"
#include "mail/account_queue.h"
#include "mail/engine.h"
#include "mail/folders.h"
#include "mail/list_commands.h"
#include "mail/session.h"
#include "mail/slot.h"
#include "mail/summary.h"
#include "support/test_account.h"

using namespace ovmail;

namespace {

struct World {
  World() {
    server = benchsupport::start_dovecot();
    for (int i = 0; i < 20; ++i) server->add_folder("me", "Dossier " + std::to_string(i));
    server->add_messages("me", "INBOX", benchsupport::numbered_inbox(1000));
    account = testsupport::test_account(server->port(), "a1", "Bench");
    engine.rebuild({account}, {});
  }
  mail::AccountSlot& slot() { return *engine.slot("a1"); }

  std::unique_ptr<testsupport::Dovecot> server;
  settings::Account account;
  mail::Engine engine;
  WorkerPool pool;
};

World& world() {
  static World w;
  return w;
}

// Runs a command's work as the dispatcher does: on the account's queue, on a pool worker.
Json on_queue(std::function<Json(mail::AccountSlot&, std::stop_token)> work) {
  std::promise<Json> answer;
  mail::run_on_account<Json>(world().engine, world().pool, "a1", {}, std::move(work),
                             [&](Settled<Json> result) { answer.set_value(result()); });
  return answer.get_future().get();
}

void BM_Folders(benchmark::State& state) {
  bool cold = state.range(0);
  for (auto _ : state) {
    if (cold) mail::reset_session(world().slot());
    benchmark::DoNotOptimize(on_queue([](mail::AccountSlot& slot, std::stop_token stop) {
      return mail::folders(slot, "a1", stop);
    }));
  }
}
BENCHMARK(BM_Folders)->Arg(0)->Arg(1)->ArgName("cold")->Unit(benchmark::kMillisecond);

void BM_BareListAndStatus(benchmark::State& state) {
  auto client = mail::ensure_session(world().slot());
  for (auto _ : state) {
    auto listing = (*client)->list("", "*");
    std::vector<std::string> paths;
    for (const auto& entry : *listing) paths.push_back(entry.name);
    benchmark::DoNotOptimize((*client)->status_many(paths, "(UNSEEN)"));
  }
}
BENCHMARK(BM_BareListAndStatus)->Unit(benchmark::kMillisecond);

void BM_BareListAndStatusOneByOne(benchmark::State& state) {
  auto client = mail::ensure_session(world().slot());
  for (auto _ : state) {
    auto listing = (*client)->list("", "*");
    for (const auto& entry : *listing)
      benchmark::DoNotOptimize((*client)->status(entry.name, "(UNSEEN)"));
  }
}
BENCHMARK(BM_BareListAndStatusOneByOne)->Unit(benchmark::kMillisecond);

void BM_Messages(benchmark::State& state) {
  bool cold = state.range(0);
  for (auto _ : state) {
    if (cold) mail::reset_session(world().slot());
    benchmark::DoNotOptimize(on_queue([](mail::AccountSlot& slot, std::stop_token stop) {
      return mail::messages(slot, "a1", "INBOX", std::nullopt, stop);
    }));
  }
}
BENCHMARK(BM_Messages)->Arg(0)->Arg(1)->ArgName("cold")->Unit(benchmark::kMillisecond);

void BM_BareSelectAndFetch(benchmark::State& state) {
  auto client = mail::ensure_session(world().slot());
  for (auto _ : state) {
    auto info = (*client)->select("INBOX");
    benchmark::DoNotOptimize((*client)->fetch("851:1000", mail::kSummaryFetchItems));
  }
  mail::reset_session(world().slot());
}
BENCHMARK(BM_BareSelectAndFetch)->Unit(benchmark::kMillisecond);

// The two above in turns, so that a machine whose speed drifts (other work on it) slows both
// alike: `ratio` is the median of each pair's messages time over its bare exchange time.
void BM_MessagesOverBare(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(on_queue([](mail::AccountSlot& slot, std::stop_token stop) {
      return mail::messages(slot, "a1", "INBOX", std::nullopt, stop);
    }));
    const auto answered = Clock::now();
    auto session = mail::ensure_session(world().slot());
    if (!session) {
      state.SkipWithError("no session");
      break;
    }
    auto info = (*session)->select("INBOX");
    benchmark::DoNotOptimize((*session)->fetch("851:1000", mail::kSummaryFetchItems));
    const auto bare = Clock::now();
    ratios.push_back(std::chrono::duration<double>(answered - start) /
                     std::chrono::duration<double>(bare - answered));
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_MessagesOverBare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
