// A message's bytes streamed from a private Dovecot to a file, beside the bare read of the same
// `UID FETCH BODY.PEEK[]` into memory, on loopback; and APPEND from the file beside APPEND from
// memory. The message is 50 MB, under the cap of what is read into memory.
// Run: build/bench/imap_stream_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "imap/client.h"
#include "imap/tls.h"
#include "support/dovecot.h"
#include "support/test_ca.h"

using namespace ovmail;

namespace {

// 50,000,000 bytes; message() stops at the first size at or past this, so the real message can be
// up to 71 bytes longer, while the byte counters below use kSize as it stands.
constexpr std::size_t kSize = 50'000'000;

std::string message() {
  // The headers take 39 bytes, so the first body line is 70 copies of 'a' + 39 % 26 = 'n', then
  // 'a' + 111 % 26 = 'h'; each line adds 72 bytes.
  std::string text = "From: big@example.com\r\nSubject: Big\r\n\r\n";
  while (text.size() < kSize) text += std::string(70, 'a' + text.size() % 26) + "\r\n";
  return text;
}

struct Server {
  // The shared test CA is touched before the server is built; INBOX gets the one large message,
  // which the fetch benchmarks read as UID 1, and Copie receives the APPEND copies.
  Server() {
    testsupport::TestCa::shared();
    dovecot.emplace();
    dovecot->add_user("big", "pw");
    dovecot->add_folder("big", "Copie");
    dovecot->add_messages("big", "INBOX", {{message(), 1700000000, ""}});
  }
  // Returns nullptr if connecting, the greeting, LOGIN or SELECT fails; INBOX must be selected for
  // the UID FETCH calls.
  std::unique_ptr<imap::Client> login() {
    auto stream = imap::connect_tls("localhost", dovecot->port());
    if (!stream) return nullptr;
    auto client = std::make_unique<imap::Client>(std::move(stream.value()));
    if (!client->read_greeting() || !client->login("big", "pw") || !client->select("INBOX")) {
      return nullptr;
    }
    return client;
  }
  // Held in an optional so that it is constructed only after the CA call above.
  std::optional<testsupport::Dovecot> dovecot;
};

// One server for every benchmark in the process, started on first use, so the 50 MB message is
// built and delivered once.
Server& server() {
  static Server shared;
  return shared;
}

int temp_file() {
  char name[] = "/tmp/ovmail-bench-XXXXXX";
  // The name is removed at once, so the file lives only as long as the descriptor.
  int fd = ::mkstemp(name);
  ::unlink(name);
  return fd;
}

void BM_BareFetch(benchmark::State& state) {
  auto client = server().login();
  if (!client) return state.SkipWithError("no session");
  for (auto _ : state) {
    auto fetched = client->uid_fetch("1", "(UID BODY.PEEK[])");
    if (!fetched || fetched->empty()) return state.SkipWithError("fetch failed");
    // body("") gives the whole fetched body; its size is read so the fetch is not optimised away.
    benchmark::DoNotOptimize(fetched->front().body("")->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BareFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamedFetchToFile(benchmark::State& state) {
  auto client = server().login();
  if (!client) return state.SkipWithError("no session");
  int fd = temp_file();
  for (auto _ : state) {
    // Emptying and rewinding the file is left out of the timing, so each iteration writes the body
    // from offset 0 into an empty file.
    state.PauseTiming();
    ::ftruncate(fd, 0);
    ::lseek(fd, 0, SEEK_SET);
    state.ResumeTiming();
    auto size = client->uid_fetch_to_file(1, fd);
    // A fetch that writes zero bytes counts as a failure too.
    if (!size || !*size) return state.SkipWithError("fetch failed");
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_StreamedFetchToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AppendFromMemory(benchmark::State& state) {
  auto client = server().login();
  if (!client) return state.SkipWithError("no session");
  const std::string bytes = message();
  for (auto _ : state) {
    // Every iteration adds another copy to Copie, so the folder grows over the run.
    if (!client->append("Copie", "", bytes)) return state.SkipWithError("append failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AppendFromMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AppendFromFile(benchmark::State& state) {
  auto client = server().login();
  if (!client) return state.SkipWithError("no session");
  const std::string bytes = message();
  int fd = temp_file();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return state.SkipWithError("no file");
  }
  for (auto _ : state) {
    if (!client->append_file("Copie", "", fd)) return state.SkipWithError("append failed");
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AppendFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
