// The new-mail watcher against a private Dovecot, at 0 ms and at 50 ms round trip (the shared
// latency proxy in between): from a message appended by another client to the watcher's
// "mail-changed", beside the bare IDLE wake-up the server sends for the same message. The
// watcher's figure includes the 400 ms pause it keeps after the server's data. And the rule
// matching over 1,000 summaries and 50 rules.
//
//   build/bench/watcher_bench [--benchmark_min_time=...]
// The proxy is OVMAIL_LATENCY_PROXY, else /work/shared/tools/latency_proxy.py.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/jobs.h"
#include "core/pool.h"
#include "imap/client.h"
#include "mail/engine.h"
#include "mail/job.h"
#include "mail/rules.h"
#include "mail/session.h"
#include "mail/watcher.h"
#include "platform/latest_events.h"
#include "support/test_account.h"

using namespace ovmail;
using Clock = std::chrono::steady_clock;

namespace {

// Counts "mail-changed" and lets a waiter see the next one.
class ChangeSink : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string) override {
    if (event != "mail-changed") return;
    {
      std::lock_guard lock(m_lock);
      ++m_count;
      m_at = Clock::now();
    }
    m_changed.notify_all();
  }
  void emit_to(std::string_view, std::string_view event, std::string payload) override {
    emit(event, std::move(payload));
  }
  int count() {
    std::lock_guard lock(m_lock);
    return m_count;
  }
  // The time of the change after `seen`, waiting at most 30 s.
  std::optional<Clock::time_point> next_after(int seen) {
    std::unique_lock lock(m_lock);
    if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_count > seen; })) {
      return std::nullopt;
    }
    return m_at;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_count = 0;
  Clock::time_point m_at;
};

struct World {
  World() {
    server = benchsupport::start_dovecot();
    account = testsupport::test_account(server->port(), "a1", "Bench");
    feeder = std::move(mail::imap_connect(account).value());
  }
  bool append(int i) {
    return static_cast<bool>(feeder->append(
        "INBOX", "",
        testsupport::simple_message("a@x.fr", "me@example.org", "Message " + std::to_string(i), "b",
                                    1'700'000'000)));
  }
  std::unique_ptr<testsupport::Dovecot> server;
  settings::Account account;
  std::unique_ptr<imap::Client> feeder;
};

World& world() {
  static World w;
  return w;
}

// The account, reached through a proxy that delays each way by `delay` ms (kept in `proxy`), or
// directly when `delay` is 0.
settings::Account through(std::optional<benchsupport::LatencyProxy>& proxy, int delay) {
  settings::Account account = world().account;
  if (delay > 0) account.imapPort = proxy.emplace(account.imapPort, delay).port();
  return account;
}

// From the append's answer to the server's IDLE wake-up, on a connection through the proxy.
void BM_BareIdleWake(benchmark::State& state) {
  std::optional<benchsupport::LatencyProxy> proxy;
  auto client = mail::imap_connect(through(proxy, static_cast<int>(state.range(0))));
  if (!client || !(*client)->select("INBOX")) return state.SkipWithError("no connection");
  int i = 0;
  for (auto _ : state) {
    if (!(*client)->idle_start()) return state.SkipWithError("IDLE refused");
    if (!world().append(++i)) return state.SkipWithError("append failed");
    const auto appended = Clock::now();
    auto woke = (*client)->idle_wait(std::chrono::seconds(30));
    const auto at = Clock::now();
    if (!woke || *woke != imap::IdleWake::Data || !(*client)->idle_done()) {
      return state.SkipWithError("no wake-up");
    }
    state.SetIterationTime(std::chrono::duration<double>(at - appended).count());
    // What the server still says about the message goes before the next round.
    (void)(*client)->noop();
  }
}

// From the append's answer to the watcher's "mail-changed".
void BM_WatcherMailChanged(benchmark::State& state) {
  std::optional<benchsupport::LatencyProxy> proxy;
  ChangeSink sink;
  platform::LatestEvents events(sink);
  mail::Engine engine;
  const settings::Account account = through(proxy, static_cast<int>(state.range(0)));
  engine.rebuild({account}, {});
  WorkerPool pool(4);
  Jobs jobs;
  mail::JobStarter starter(jobs, engine, pool, events);
  mail::WatcherServices services{{}, [](mail::Notice) {}};
  starter.start("watcher",
                [&](const mail::JobContext& job) { mail::watch_inbox(job, account, services); });
  // Until the watcher idles: its first cycle only records where the INBOX stands.
  int i = 0;
  while (sink.count() == 0) {
    if (!world().append(++i)) return state.SkipWithError("append failed");
    if (i > 30) return state.SkipWithError("the watcher never announced");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (auto _ : state) {
    const int seen = sink.count();
    if (!world().append(++i)) return state.SkipWithError("append failed");
    const auto appended = Clock::now();
    auto at = sink.next_after(seen);
    if (!at) return state.SkipWithError("no mail-changed");
    state.SetIterationTime(std::chrono::duration<double>(*at - appended).count());
    // The watcher is back in IDLE before the next message.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  jobs.stop();
  jobs.join(Clock::now() + Jobs::kGrace);
}

// The matching of apply_rules: 1,000 summaries through 50 rules of three conditions each, of
// which only the last takes anything.
void BM_MatchRules(benchmark::State& state) {
  settings::Settings settings;
  for (int r = 0; r < 50; ++r) {
    settings::Rule rule;
    rule.id = std::to_string(r);
    rule.matchAll = r % 2 == 0;
    rule.conditions = {{"FROM", "CONTAINS", "expediteur" + std::to_string(r) + ", autre"},
                       {"SUBJECT", "NOT_CONTAINS", "facture"},
                       {"OLDER_THAN", "", "3650"}};
    if (r == 49) rule.conditions = {{"FROM", "DOMAIN", "exemple.fr"}};
    settings.rules.push_back(rule);
  }
  std::vector<mail::Summary> summaries(1000);
  for (std::uint32_t i = 0; i < summaries.size(); ++i) {
    summaries[i].uid = i + 1;
    summaries[i].fromName = "Éloïse Dupont " + std::to_string(i);
    summaries[i].fromAddress = "eloise" + std::to_string(i) + "@exemple.fr";
    summaries[i].subject = "Réunion de rentrée n°" + std::to_string(i);
    summaries[i].date = 1'700'000'000'000;
  }
  for (auto _ : state) {
    auto batches = mail::match_rules(settings, {}, "a1", "INBOX", summaries, 1'700'000'000'000);
    benchmark::DoNotOptimize(batches);
  }
}

}  // namespace

BENCHMARK(BM_BareIdleWake)
    ->Arg(0)
    ->Arg(25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_WatcherMailChanged)
    ->Arg(0)
    ->Arg(25)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_MatchRules)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
