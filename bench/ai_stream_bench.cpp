// A 20,000-token answer of the local model server streamed from the fake server in pieces of
// 1 byte to 4 KiB: the delay to the first character shown and to the last, through
// run_ai_request and the latest-value events that hand the texts to the pages, against a bare
// socket read of the same stream and the HTTP client's read of it without framing; the number of
// partial texts handed on, and the growth of the process's peak memory while streaming.
//   build/bench/ai_stream_bench
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "ai/partials.h"
#include "ai/request.h"
#include "net/http.h"
#include "platform/latest_events.h"
#include "support/fake_http_server.h"

namespace {

using namespace ovmail;
using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpServer;
using Clock = std::chrono::steady_clock;

constexpr int kTokens = 20000;

const std::string& stream() {
  static const std::string bytes = [] {
    std::string out;
    for (int i = 0; i < kTokens; ++i) {
      out += "{\"model\":\"llama3.2\",\"message\":{\"role\":\"assistant\",\"content\":\" mot" +
             std::to_string(i % 10) + "\"},\"done\":false}\n";
    }
    return out + "{\"done\":true}\n";
  }();
  return bytes;
}

FakeHttpAnswer answer_in(std::size_t piece) {
  FakeHttpAnswer answer;
  answer.headers = {{"Content-Type", "application/x-ndjson"}};
  answer.framing = FakeHttpAnswer::Framing::Length;
  for (std::size_t at = 0; at < stream().size(); at += piece) {
    answer.body.push_back({stream().substr(at, piece), {}});
  }
  return answer;
}

// The process's resident memory now.
long resident_kib() {
  long pages = 0;
  long resident = 0;
  if (FILE* file = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(file);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The pages: notes when the first text came, how many came, and the memory meanwhile.
class Pages : public platform::EventSink {
 public:
  explicit Pages(long& resident_most) : m_resident_most(resident_most) {}
  void emit(std::string_view, std::string payload_json) override {
    if (m_count++ == 0) m_first = Clock::now();
    m_resident_most = std::max(m_resident_most, resident_kib());
    benchmark::DoNotOptimize(payload_json);
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  Clock::time_point first() const { return m_first; }
  std::size_t count() const { return m_count; }

 private:
  long& m_resident_most;
  Clock::time_point m_first{};
  std::size_t m_count = 0;
};

void BM_AiStream(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  FakeHttpServer server(answer_in(piece), {.tls = false});
  ai::AiConfig config;
  config.provider = "ollama";
  config.ollamaUrl = server.url("/");
  double first = 0;
  double last = 0;
  double partials = 0;
  long growth = 0;
  for (auto _ : state) {
    const long resident_before = resident_kib();
    long resident_most = resident_before;
    Pages pages(resident_most);
    platform::LatestEvents events(pages);
    const Clock::time_point start = Clock::now();
    std::string answer;
    {
      // As the commands hand the texts to the pages.
      ai::PartialTexts texts(events, "r");
      answer = ai::run_ai_request(config, "S", "U", std::ref(texts));
      events.flush();
    }
    last += ms(Clock::now() - start);
    first += ms(pages.first() - start);
    partials += static_cast<double>(pages.count());
    growth = std::max(growth, std::max(resident_most, resident_kib()) - resident_before);
    benchmark::DoNotOptimize(answer);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["first_ms"] = first / runs;
  state.counters["last_ms"] = last / runs;
  state.counters["partials"] = partials / runs;
  // The server of the test runs in this process too: its copy of the answer counts here.
  state.counters["resident_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_AiStream)->Arg(4096)->Arg(64)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareStream(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  FakeHttpServer server(answer_in(piece), {.tls = false});
  const std::string request =
      "POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  double first = 0;
  double last = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(server.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      state.SkipWithError("connect failed");
    }
    // The first character is there once the head and the first line are in.
    std::string seen;
    Clock::time_point first_line{};
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      if (first_line == Clock::time_point{}) {
        seen.append(buffer, static_cast<std::size_t>(n));
        const std::size_t body = seen.find("\r\n\r\n");
        if (body != std::string::npos && seen.find('\n', body + 4) != std::string::npos) {
          first_line = Clock::now();
        }
      }
    }
    ::close(fd);
    last += ms(Clock::now() - start);
    first += ms(first_line - start);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["first_ms"] = first / runs;
  state.counters["last_ms"] = last / runs;
}
BENCHMARK(BM_BareStream)->Arg(4096)->Arg(64)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same stream through the HTTP client, each piece only counted: what the client costs before
// any framing or parsing.
void BM_HttpStream(benchmark::State& state) {
  const auto piece = static_cast<std::size_t>(state.range(0));
  FakeHttpServer server(answer_in(piece), {.tls = false});
  const net::HttpRequest request{"POST", server.url("/api/chat"), {}, "{}"};
  double first = 0;
  double last = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    Clock::time_point first_line{};
    net::HttpStreamHandlers handlers;
    handlers.body = [&](std::string_view bytes) {
      if (first_line == Clock::time_point{} && bytes.find('\n') != std::string_view::npos) {
        first_line = Clock::now();
      }
      return std::optional<net::HttpError>();
    };
    if (net::http_stream(request, {}, handlers)) state.SkipWithError("stream failed");
    last += ms(Clock::now() - start);
    first += ms(first_line - start);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["first_ms"] = first / runs;
  state.counters["last_ms"] = last / runs;
}
BENCHMARK(BM_HttpStream)->Arg(4096)->Arg(64)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
