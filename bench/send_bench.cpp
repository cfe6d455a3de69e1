// Sending a message with a 10 MB attachment (`send_mail`: the file read, the message built, SMTP,
// then the Sent copy) beside the bare exchange of the same bytes (SMTP DATA and one APPEND on a
// logged-in connection), against aiosmtpd (implicit TLS) and a private Dovecot on loopback.
// The counter peak_rss_MB is the process's peak resident memory during one send, from a reset
// of the high-water mark (/proc/self/clear_refs) just before it.
// Run: build/bench/send_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/pool.h"
#include "imap/client.h"
#include "mail/engine.h"
#include "mail/session.h"
#include "message/after_send.h"
#include "message/builder.h"
#include "message/send.h"
#include "message/transport.h"
#include "net/smtp.h"
#include "platform/event_sink.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/smtp_server.h"
#include "support/test_account.h"
#include "support/test_ca.h"

using namespace ovmail;

namespace {

constexpr std::size_t kAttachment = 10'000'000;

// Drops every event, giving send_mail a sink that costs nothing.
class NoEvents : public platform::EventSink {
 public:
  void emit(std::string_view, std::string) override {}
  void emit_to(std::string_view, std::string_view, std::string) override {}
};

struct Servers {
  // The account points at Dovecot and at the SMTP server in implicit TLS, matching smtpSecurity
  // "SSL"; the attachment is random with a fixed seed, so every run sends the same bytes.
  Servers() {
    testsupport::TestCa::shared();
    imap.add_user("me", "secret");
    imap.add_folder("me", "Sent");
    account = testsupport::test_account(imap.port());
    account.email = "me@example.org";
    account.smtpHost = "localhost";
    account.smtpPort = smtp.port();
    account.smtpSecurity = "SSL";
    folder = testsupport::make_temp_dir("ovmail-send-bench");
    file = folder / "annexe.bin";
    std::string bytes(kAttachment, '\0');
    std::mt19937 random(11);
    // Only the low byte of each 32-bit draw is kept.
    for (char& c : bytes) c = static_cast<char>(random());
    write_file_atomic(file, bytes);
  }
  // With the static instance, this removal runs at program exit.
  ~Servers() { testsupport::remove_temp_dir(folder); }

  testsupport::Dovecot imap;
  testsupport::SmtpServer smtp{{.mode = testsupport::SmtpServerOptions::Mode::Tls}};
  settings::Account account;
  std::filesystem::path folder;
  std::filesystem::path file;
};

Servers& servers() {
  static Servers instance;
  return instance;
}

message::Draft bench_draft(const std::filesystem::path& file) {
  message::Draft draft;
  draft.account = "a1";
  draft.to = {"Alice <alice@example.net>"};
  draft.subject = "Annexe";
  draft.html = "<p>Voici l'annexe.</p>";
  // The attachment is given by path, so send_mail reads the file itself; the bare exchange reads
  // it beforehand.
  draft.attachments = {{message::AttachSrc::Kind::File, file.string(), "", 0, 0}};
  draft.messageId = "<bench@orvelo-mail>";
  return draft;
}

// Returns the number after the first line starting with field, in kB as /proc reports it; "VmHWM:
// 123456 kB" gives 123456, since stol skips the spaces and stops at " kB". Returns 0 when no line
// matches.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Memory freed earlier is given back first, so that the peak counts what the send holds.
void reset_peak() {
  malloc_trim(0);
  // Writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_send_mail(benchmark::State& state) {
  Servers& s = servers();
  mail::Engine engine;
  engine.rebuild({s.account}, {});
  WorkerPool pool;
  NoEvents events;
  message::AfterSend after_send;
  double peak = 0;
  double before = 0;
  for (auto _ : state) {
    reset_peak();
    // Only the last iteration's value survives into the counter.
    before = static_cast<double>(status_kib("VmRSS:")) / 1024;
    std::promise<bool> done;
    message::send_mail(engine, pool, events, after_send, {}, bench_draft(s.file),
                       [&done](Settled<Json> result) {
                         try {
                           // A send counts as done only when the result is JSON null; an exception
                           // from result() counts as a failure.
                           done.set_value(result().is_null());
                         } catch (const std::exception&) {
                           done.set_value(false);
                         }
                       });
    if (!done.get_future().get()) state.SkipWithError("send failed");
    // Peak over all iterations, turned from KiB into MiB.
    peak = std::max(peak, static_cast<double>(status_kib("VmHWM:")) / 1024);
  }
  state.counters["rss_before_MB"] = before;
  state.counters["peak_rss_MB"] = peak;
  // The pool is stopped and joined here because events and after_send, declared after it, are
  // destroyed before it.
  pool.stop();
  pool.join();
}

void BM_bare_exchange(benchmark::State& state) {
  Servers& s = servers();
  // The message is built once, outside the loop, so the iterations time only SMTP and APPEND.
  std::string bytes = read_file(s.file).value();
  const message::OutgoingMessage message =
      message::build_message(s.account, bench_draft(s.file), {{"annexe.bin", std::move(bytes)}});
  auto client = mail::imap_connect(s.account);
  if (!client) {
    state.SkipWithError("no IMAP connection");
    return;
  }
  const net::SmtpServer server = message::smtp_server(s.account, message::kSendTimeout);
  for (auto _ : state) {
    // A truthy result from the transfer means failure.
    if (net::smtp_transfer(server, {message.from, message.recipients}, message.text)) {
      state.SkipWithError("SMTP failed");
    }
    // Each iteration stores another copy in Sent, flagged \Seen.
    if (!(*client)->append("Sent", "(\\Seen)", message.text)) state.SkipWithError("APPEND failed");
  }
  // Decimal megabytes, unlike the MiB of the memory counters.
  state.counters["message_MB"] = static_cast<double>(message.text.size()) / 1e6;
}

// A fixed six iterations in wall-clock time, since the send runs on pool workers.
BENCHMARK(BM_send_mail)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_bare_exchange)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
