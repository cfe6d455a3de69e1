// build_message_view against GMime's bare parse of the same bytes: the price of everything the
// view adds (part sorting, decoding, charset conversion, inline images, attachment sizes).
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "message/view.h"
#include "mime/gmime_setup.h"
#include "mime/headers.h"

namespace {

std::vector<std::string> fixture_messages() {
  std::vector<std::string> messages;
  for (const auto& entry : std::filesystem::directory_iterator(OVMAIL_MIME_FIXTURES)) {
    if (entry.path().extension() != ".eml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    messages.push_back(bytes.str());
  }
  return messages;
}

// About 10 MB: an HTML body with an inline picture and five base64 attachments.
std::vector<std::string> large_message() {
  std::mt19937 random(1);
  const auto base64 = [&](std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size / 3; ++i) {
      for (int j = 0; j < 4; ++j) out += kAlphabet[random() % 64];
      if (i % 19 == 18) out += "\r\n";
    }
    return out + "\r\n";
  };
  std::string raw =
      "From: \"Bench\" <bench@example.org>\r\nTo: a@example.org\r\nSubject: large\r\n"
      "Date: Mon, 3 Mar 2025 09:05:00 +0100\r\nContent-Type: multipart/mixed; boundary=big\r\n\r\n"
      "--big\r\nContent-Type: multipart/related; boundary=rel\r\n\r\n--rel\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><img src=\"cid:pic\">";
  for (int i = 0; i < 4000; ++i)
    raw += "<p>Ligne de texte numéro " + std::to_string(i) + "</p>\r\n";
  raw +=
      "</body></html>\r\n--rel\r\nContent-Type: image/png\r\nContent-ID: <pic>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      base64(200000) + "--rel--\r\n";
  for (int i = 0; i < 5; ++i) {
    raw +=
        "--big\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
        "filename=\"f" +
        std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64(1500000);
  }
  return {raw + "--big--\r\n"};
}

// A body of 20,000 parts, texts and small pictures by turns, as a hostile mail may send: every
// part is read into the view.
std::vector<std::string> many_parts() {
  std::string raw =
      "From: bench@example.org\r\nSubject: parts\r\nContent-Type: multipart/mixed; "
      "boundary=p\r\n\r\n";
  for (int i = 0; i < 10000; ++i) {
    raw +=
        "--p\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nTexte numéro " + std::to_string(i) +
        " <suite>\r\n--p\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: "
        "base64\r\n\r\niVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9"
        "awAAAABJRU5ErkJggg==\r\n";
  }
  return {raw + "--p--\r\n"};
}

const std::vector<std::string>& corpus(int which) {
  static const std::vector<std::string> fixtures = fixture_messages();
  static const std::vector<std::string> large = large_message();
  static const std::vector<std::string> parts = many_parts();
  // One view of each message first, as a running program has done: the charset modules are
  // then loaded for both sides, and neither pays for loading them.
  static const bool warm = [] {
    for (const auto& raw : fixtures) ovmail::message::build_message_view(raw);
    return true;
  }();
  (void)warm;
  return which == 0 ? fixtures : which == 1 ? large : parts;
}

std::int64_t total_bytes(const std::vector<std::string>& messages) {
  std::int64_t total = 0;
  for (const auto& message : messages) total += static_cast<std::int64_t>(message.size());
  return total;
}

void BM_GMimeParse(benchmark::State& state) {
  // The parser options the view itself uses.
  GMimeParserOptions* options = ovmail::mime::parser_options();
  const auto& messages = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& raw : messages) {
      GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
      GMimeParser* parser = g_mime_parser_new_with_stream(stream);
      GMimeMessage* message = g_mime_parser_construct_message(parser, options);
      benchmark::DoNotOptimize(message);
      if (message) g_object_unref(message);
      g_object_unref(parser);
      g_object_unref(stream);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(messages));
}

void BM_MessageView(benchmark::State& state) {
  const auto& messages = corpus(static_cast<int>(state.range(0)));
  // The command hands the view the fetched bytes as shared bytes, so does the benchmark.
  std::vector<std::shared_ptr<const std::string>> shared;
  for (const auto& raw : messages) shared.push_back(std::make_shared<const std::string>(raw));
  for (auto _ : state) {
    for (const auto& raw : shared) {
      benchmark::DoNotOptimize(ovmail::message::build_message_view(raw));
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(messages));
}

// Arguments: 0 = the fixture corpus, 1 = the large message, 2 = the body of many parts.
BENCHMARK(BM_GMimeParse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageView)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The fields one hostile mail may carry, each read as a sender, as recipients and as text:
// 0 = a 70 KB comment, 1 = 100,000 nested comments, 2 = 5,800 mailboxes, 3 = 10,000 starts of
// encoded words that never close.
std::string hostile_field(int which) {
  std::string field;
  if (which == 0) return "Dan <dan@example.org> (" + std::string(70000, 'x') + ")";
  if (which == 1) {
    field = std::string(100000, '(') + "dan@example.org" + std::string(100000, ')');
  } else if (which == 2) {
    for (int i = 0; i < 5800; ++i) field += "Nom " + std::to_string(i) + " <a@example.org>, ";
  } else {
    for (int i = 0; i < 10000; ++i) field += "=?x?b?AAAA";
  }
  return field;
}

void BM_ReadHostileField(benchmark::State& state) {
  const std::string field = hostile_field(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ovmail::mime::read_senders({field}));
    benchmark::DoNotOptimize(ovmail::mime::read_recipients(field));
    benchmark::DoNotOptimize(ovmail::mime::decode_header_text(field));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(field.size()));
}

BENCHMARK(BM_ReadHostileField)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Prints the view's speed as a share of the bare parse's after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) m_rates[name] = rate->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* arg : {"/0", "/1", "/2"}) {
      const double parse = m_rates["BM_GMimeParse" + std::string(arg)];
      const double view = m_rates["BM_MessageView" + std::string(arg)];
      if (parse > 0 && view > 0) {
        std::printf("%s: GMime parse %.1f MB/s, message view %.1f MB/s, view/parse %.2f\n",
                    arg[1] == '0'   ? "fixtures"
                    : arg[1] == '1' ? "large message"
                                    : "many parts",
                    parse / 1e6, view / 1e6, view / parse);
      }
    }
  }

 private:
  std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
