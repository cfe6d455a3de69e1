// `search` and `search_all` against a private Dovecot (two accounts of 50 folders, 1,000
// messages in INBOX), at 0 and 50 ms round-trip time through /work/shared/tools/latency_proxy.py
// (or OVMAIL_LATENCY_PROXY), each beside the same exchange sent one command after another.
// Run: build/bench/search_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "imap/client.h"
#include "mail/engine.h"
#include "mail/folders.h"
#include "mail/search.h"
#include "mail/session.h"
#include "mail/slot.h"
#include "mail/summary.h"
#include "support/queued.h"

using namespace ovmail;

namespace {

const std::string kText = "facture";
constexpr int kFolders = 50;

struct World {
  World() {
    server = benchsupport::start_dovecot({"me", "you"});
    for (const char* user : {"me", "you"}) {
      for (int i = 0; i < kFolders; ++i) {
        // Every fifth folder holds two matches among ten messages.
        std::vector<testsupport::MaildirMessage> messages;
        if (i % 5 == 0) {
          for (int m = 0; m < 10; ++m) {
            std::int64_t date = 1'690'000'000 + i * 1000 + m;
            messages.push_back(
                {testsupport::simple_message("a@x.fr", "me@example.org",
                                             (m % 5 ? "Message " : "Facture ") + std::to_string(m),
                                             "b", date),
                 date, "S"});
          }
          server->add_messages(user, "Dossier " + std::to_string(i), messages);
        } else {
          server->add_folder(user, "Dossier " + std::to_string(i));
        }
      }
      server->add_messages(user, "INBOX", benchsupport::numbered_inbox(1000, [](int i) {
                             return (i % 20 ? "Message " : "Facture ") + std::to_string(i);
                           }));
    }
    proxy = std::make_unique<benchsupport::LatencyProxy>(server->port(), 25);
  }

  // An engine with both accounts, reached directly (rtt 0) or through the proxy, folders listed.
  mail::Engine& engine(int rtt) {
    auto& made = rtt ? slow : fast;
    if (!made) {
      made = std::make_unique<mail::Engine>();
      std::vector<settings::Account> accounts;
      for (const char* user : {"me", "you"}) {
        settings::Account account;
        account.id = user;
        account.name = user;
        account.username = user;
        account.password = "secret";
        account.imapHost = "localhost";
        account.imapPort = rtt ? proxy->port() : server->port();
        account.imapSsl = true;
        accounts.push_back(account);
      }
      made->rebuild(accounts, {});
      for (const auto& account : accounts) {
        mail::with_session(*made->slot(account.id), {},
                           [](mail::AccountSlot& slot) { return mail::list_folders(slot); });
      }
    }
    return *made;
  }

  std::unique_ptr<testsupport::Dovecot> server;
  std::unique_ptr<benchsupport::LatencyProxy> proxy;
  std::unique_ptr<mail::Engine> fast, slow;
};

World& world() {
  static World w;
  return w;
}

// The pool the commands' queues run on, as in the program.
WorkerPool& pool() {
  static WorkerPool p;
  return p;
}

void BM_Search(benchmark::State& state) {
  auto& engine = world().engine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        testsupport::on_account(engine, pool(), "me", [](mail::AccountSlot& slot, auto stop) {
          return mail::search(slot, "INBOX", kText, stop);
        }));
  }
}
BENCHMARK(BM_Search)->Arg(0)->Arg(50)->ArgName("rtt_ms")->Unit(benchmark::kMillisecond);

// SELECT, UID SEARCH and UID FETCH of the newest `limit` matches straight on the client, each
// command waiting for the answer of the one before.
std::vector<mail::Summary> search_one_by_one(imap::Client& client, const std::string& folder,
                                             std::size_t limit) {
  (void)client.select(folder);
  auto uids = client.uid_search(mail::search_criteria(kText));
  std::sort(uids->begin(), uids->end(), std::greater<>());
  if (uids->size() > limit) uids->resize(limit);
  if (uids->empty()) return {};
  auto fetched = client.uid_fetch(mail::uid_set_string(*uids), mail::kSummaryFetchItems);
  std::vector<mail::Summary> summaries;
  for (const auto& answer : *fetched) summaries.push_back(*mail::summary_from_fetch(answer));
  mail::sort_newest_first(summaries);
  return summaries;
}

void BM_BareSearchOneByOne(benchmark::State& state) {
  auto& slot = *world().engine(static_cast<int>(state.range(0))).slot("me");
  auto client = mail::ensure_session(slot);
  for (auto _ : state) benchmark::DoNotOptimize(search_one_by_one(**client, "INBOX", 300));
  mail::reset_session(slot);
}
BENCHMARK(BM_BareSearchOneByOne)->Arg(0)->Arg(50)->ArgName("rtt_ms")->Unit(benchmark::kMillisecond);

void BM_SearchAll(benchmark::State& state) {
  auto& engine = world().engine(static_cast<int>(state.range(0)));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto answer = testsupport::outcome_of<Json>([&](Done<Json> done) {
      mail::search_all(engine, pool(), pool().stop_token(), kText, std::move(done));
    });
    hits = answer.size();
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchAll)->Arg(0)->Arg(50)->ArgName("rtt_ms")->Unit(benchmark::kMillisecond);

// The same hits, account after account and folder after folder, each command waiting for the
// answer of the one before.
void BM_SearchAllOneByOne(benchmark::State& state) {
  auto& engine = world().engine(static_cast<int>(state.range(0)));
  std::size_t hits = 0;
  for (auto _ : state) {
    std::vector<mail::SearchHit> found;
    for (const auto& account : engine.accounts()) {
      auto& slot = *engine.slot(account.id);
      auto client = mail::ensure_session(slot);
      for (const auto& folder : mail::searchable_folders(slot.folders)) {
        for (auto& summary : search_one_by_one(**client, folder, 60)) {
          found.push_back({account.id, folder, std::move(summary)});
        }
      }
      mail::reset_session(slot);
    }
    mail::sort_search_results(found);
    hits = found.size();
    benchmark::DoNotOptimize(mail::search_hits_to_json(found));
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchAllOneByOne)->Arg(0)->Arg(50)->ArgName("rtt_ms")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
