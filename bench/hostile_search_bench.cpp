// The search of every account beside hostile servers, on scripted IMAP servers: a healthy
// account with one hit, one whose server floods the search with untagged data and one whose
// server drips its answer a byte at a time, each with the product's connection limits. Figures:
// when `search_all` answers and how many hits it holds, and when a `search` of
// the flooding account, posted right behind it, answers.
//   build/bench/hostile_search_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/pool.h"
#include "mail/account_queue.h"
#include "mail/engine.h"
#include "mail/search.h"
#include "support/fake_imap_server.h"
#include "support/test_account.h"

using namespace ovmail;
using testsupport::Conversation;
using testsupport::FakeImapServer;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kCriteria =
    "C: A3 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"";

Conversation logged_in(Conversation rest) {
  Conversation script = {testsupport::greeting(), "C: A1 LOGIN \"me\" \"secret\"",
                         "S: A1 OK Logged in", "C: A2 SELECT \"INBOX\"", kCriteria};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

const Conversation kHealthy = logged_in(
    {"S: * 1 EXISTS", "S: A2 OK Select completed", "S: * SEARCH 1", "S: A3 OK done",
     "C: A4 UID FETCH 1 *",
     "S: * 1 FETCH (UID 1 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 10 "
     "ENVELOPE (NIL \"x\" ((\"A\" NIL \"a\" \"x.fr\")) NIL NIL NIL NIL NIL NIL NIL) "
     "BODY[HEADER.FIELDS (CONTENT-TYPE)] {2}",
     "S: ", "S: )", "S: A4 OK Fetch completed"});
const Conversation kNothing =
    logged_in({"S: * 0 EXISTS", "S: A2 OK Select completed", "S: * SEARCH", "S: A3 OK done"});

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SearchAllBesideHostileServers(benchmark::State& state) {
  for (auto _ : state) {
    FakeImapServer healthy({kHealthy});
    FakeImapServer flooding(
        {logged_in({"S: * 0 EXISTS", "S: A2 OK Select completed", "FLOOD: 2 * SEARCH 1 2 3 4 5"}),
         kNothing});
    FakeImapServer dripping({logged_in({"DRIP: 20 * OK searching"})});
    mail::Engine engine;
    engine.rebuild({testsupport::test_account(healthy.port(), "healthy", "Sain"),
                    testsupport::test_account(flooding.port(), "flooding", "Bavard"),
                    testsupport::test_account(dripping.port(), "dripping", "Goutte")},
                   {});
    for (const char* id : {"healthy", "flooding", "dripping"}) {
      engine.slot(id)->folders = {{"INBOX", "inbox"}};
    }
    WorkerPool pool;
    const Clock::time_point start = Clock::now();
    std::promise<double> all_answered;
    std::string all_answer;
    mail::search_all(engine, pool, pool.stop_token(), "x", [&](Settled<Json> result) {
      try {
        all_answer = dump_json(result());
      } catch (const std::exception& e) {
        all_answer = e.what();
      }
      all_answered.set_value(seconds_since(start));
    });
    std::promise<double> search_answered;
    mail::run_on_account<Json>(
        engine, pool, "flooding", pool.stop_token(),
        [](mail::AccountSlot& slot, std::stop_token stop) {
          return mail::search(slot, "INBOX", "x", stop);
        },
        [&](Settled<Json>) { search_answered.set_value(seconds_since(start)); });
    state.counters["search_all_s"] = all_answered.get_future().get();
    state.counters["queued_search_s"] = search_answered.get_future().get();
    const Json hits = parse_json(all_answer).value_or(Json());
    state.counters["hits"] = hits.is_array() ? static_cast<double>(hits.size()) : -1;
    pool.stop();
  }
}
BENCHMARK(BM_SearchAllBesideHostileServers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
