// A star, "marquer comme lu", a move and a deletion of a message that came after the account's
// session selected the INBOX, beside the same action on a message the session had been told of,
// against a private Dovecot behind the shared latency proxy (50 ms each way: 100 ms a round
// trip). The difference is what bringing the session up to date first costs; the counter
// `round_trips` is the action's time in round trips of the link.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "bench_support.h"
#include "imap/client.h"
#include "imap/command.h"
#include "mail/account_queue.h"
#include "mail/changes.h"
#include "mail/engine.h"
#include "mail/list_commands.h"
#include "mail/session.h"
#include "support/test_account.h"

using namespace ovmail;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDelayMs = 50;
constexpr double kRoundTrip = 2 * kDelayMs / 1000.0;

struct World {
  World() {
    server = benchsupport::start_dovecot();
    server->add_folder("me", "Archives");
    server->add_folder("me", "Trash");
    server->add_messages("me", "INBOX", benchsupport::numbered_inbox(100));
    proxy.emplace(server->port(), kDelayMs);
    engine.rebuild({testsupport::test_account(proxy->port(), "a1", "Bench")}, {});
    // The other client delivers straight to the server.
    other = std::move(mail::imap_connect(testsupport::test_account(server->port())).value());
  }
  // A new message in the INBOX, and its UID.
  std::optional<std::uint32_t> deliver() {
    if (!other->append(
            "INBOX", "",
            testsupport::simple_message("new@x.fr", "me", "Nouveau", "b", 1'700'000'000)) ||
        !other->examine("INBOX")) {
      return std::nullopt;
    }
    auto uids = other->uid_search(imap::Arguments().atom("ALL"));
    if (!uids || uids->empty()) return std::nullopt;
    return uids->back();
  }

  std::unique_ptr<testsupport::Dovecot> server;
  std::optional<benchsupport::LatencyProxy> proxy;
  mail::Engine engine;
  WorkerPool pool;
  std::unique_ptr<imap::Client> other;
};

World& world() {
  static World w;
  return w;
}

// A command's work as the dispatcher runs it: on the account's queue, on a pool worker.
bool on_queue(std::function<Json(mail::AccountSlot&, std::stop_token)> work) {
  std::promise<bool> answer;
  mail::run_on_account<Json>(world().engine, world().pool, "a1", {}, std::move(work),
                             [&](Settled<Json> result) {
                               try {
                                 result();
                                 answer.set_value(true);
                               } catch (...) {
                                 answer.set_value(false);
                               }
                             });
  return answer.get_future().get();
}

bool read_inbox() {
  return on_queue([](mail::AccountSlot& slot, std::stop_token stop) {
    return mail::messages(slot, "a1", "INBOX", 50, stop);
  });
}

Json act(int action, mail::AccountSlot& slot, std::uint32_t uid, std::stop_token stop) {
  const std::vector<std::uint32_t> uids{uid};
  switch (action) {
    case 0:
      return mail::set_flags(slot, "INBOX", uids, "\\Flagged", true, stop);
    case 1:
      return mail::set_flags(slot, "INBOX", uids, "\\Seen", true, stop);
    case 2:
      return mail::move_messages(slot, "INBOX", uids, "Archives", stop);
    default:
      return mail::delete_messages(slot, "INBOX", uids, stop);
  }
}

// Arguments: the action (0 star, 1 read, 2 move, 3 deletion); whether the message came after the
// session's selection (1) or before it (0).
void BM_ActionOnMessage(benchmark::State& state) {
  const int action = static_cast<int>(state.range(0));
  const bool came_after = state.range(1) != 0;
  // The trash is known by the folder list.
  if (!on_queue([](mail::AccountSlot& slot, std::stop_token stop) {
        return mail::folders(slot, "a1", stop);
      })) {
    return state.SkipWithError("no folder list");
  }
  double round_trips = 0;
  for (auto _ : state) {
    // The page reads the INBOX on the account's session; the message comes before or after.
    std::optional<std::uint32_t> uid;
    if (came_after) {
      if (!read_inbox() || !(uid = world().deliver())) return state.SkipWithError("set-up");
    } else {
      if (!(uid = world().deliver()) || !read_inbox()) return state.SkipWithError("set-up");
    }
    const auto start = Clock::now();
    const bool done = on_queue([&](mail::AccountSlot& slot, std::stop_token stop) {
      return act(action, slot, *uid, stop);
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!done) return state.SkipWithError("the action failed");
    state.SetIterationTime(seconds);
    round_trips += seconds / kRoundTrip;
  }
  state.counters["round_trips"] =
      benchmark::Counter(round_trips, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ActionOnMessage)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"action", "came_after"})
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
