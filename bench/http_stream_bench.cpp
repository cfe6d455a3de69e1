// The HTTP client's streamed read of a server-sent event stream from the fake server on the
// loopback, against a bare socket read of the same bytes from the same server:
//   build/bench/http_stream_bench --benchmark_min_time=2s
// Bytes per second are the figures to compare (plain HTTP on both sides, so that only the
// client's own work differs).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/framers.h"
#include "net/http.h"
#include "support/fake_http_server.h"

namespace {

using namespace ovmail;
using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpServer;

// The stream grows in whole events until it reaches 32 MiB (33,554,432 bytes), so its final size
// is slightly above this.
constexpr std::size_t kStreamBytes = 32u << 20;

// A stream of events like a model's answer: short JSON deltas, sent in 16 KiB writes.
const std::string& stream() {
  // Built on the first call only; every later call returns the same string.
  static const std::string bytes = [] {
    std::string out;
    const std::string event =
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":"
        "{\"type\":\"text_delta\",\"text\":\" mot\"}}\n\n";
    while (out.size() < kStreamBytes) out += event;
    return out;
  }();
  return bytes;
}

FakeHttpServer& server() {
  // A function-local static, so one server starts on first use and all three benchmarks read from
  // it.
  static FakeHttpServer instance(
      [](const testsupport::RecordedRequest&) {
        FakeHttpAnswer answer;
        answer.headers = {{"Content-Type", "text/event-stream"}};
        answer.framing = FakeHttpAnswer::Framing::Length;
        // The body is cut into 16,384-byte writes. A stream just over 32 MiB gives 2,048 full
        // writes plus a shorter last one.
        for (std::size_t at = 0; at < stream().size(); at += 16384) {
          answer.body.push_back({stream().substr(at, 16384), {}});
        }
        return answer;
      },
      {.tls = false});
  return instance;
}

void BM_ClientStreamedEvents(benchmark::State& state) {
  const net::HttpRequest request{"GET", server().url("/"), {}, {}};
  net::HttpOptions options;
  // Both client benchmarks use the same request and options, so only their body handlers differ.
  options.max_body = 0;
  for (auto _ : state) {
    // A new framer each iteration, so no partial event carries over from the previous read.
    net::SseFramer framer(64 * 1024);
    std::size_t events = 0;
    net::HttpStreamHandlers handlers;
    handlers.body = [&](std::string_view bytes) {
      // Each complete event is counted. Returning an empty optional reports no error to the
      // framer.
      return framer.feed(bytes, [&](const net::SseEvent&) {
        ++events;
        return std::optional<net::HttpError>();
      });
    };
    // A result that tests true here is treated as a failed stream.
    if (net::http_stream(request, options, handlers)) state.SkipWithError("stream failed");
    benchmark::DoNotOptimize(events);
  }
  // Every benchmark reports the same byte count per iteration, so their bytes-per-second figures
  // can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}
BENCHMARK(BM_ClientStreamedEvents)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts bytes without framing, so the gap from the events benchmark is the framer's own cost.
void BM_ClientStreamedBytes(benchmark::State& state) {
  const net::HttpRequest request{"GET", server().url("/"), {}, {}};
  net::HttpOptions options;
  options.max_body = 0;
  for (auto _ : state) {
    std::size_t bytes_seen = 0;
    net::HttpStreamHandlers handlers;
    handlers.body = [&](std::string_view bytes) {
      bytes_seen += bytes.size();
      return std::optional<net::HttpError>();
    };
    if (net::http_stream(request, options, handlers)) state.SkipWithError("stream failed");
    benchmark::DoNotOptimize(bytes_seen);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}
BENCHMARK(BM_ClientStreamedBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSocketRead(benchmark::State& state) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server().port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      state.SkipWithError("connect failed");
    }
    char buffer[16384];
    std::size_t total = 0;
    // Reads until recv returns 0 (the peer closed) or -1 (an error).
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      total += static_cast<std::size_t>(n);
    ::close(fd);
    // The total also includes the response headers, so a complete read is at least the stream's
    // size.
    if (total < stream().size()) state.SkipWithError("short read");
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream().size()));
}
BENCHMARK(BM_BareSocketRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
