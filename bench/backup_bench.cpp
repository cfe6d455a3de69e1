// A backup and a restore of 2,000 messages (about 200 MB, sizes from 2 KB to 2 MB) against a
// private Dovecot on loopback, each beside the bare exchange of the same bytes:
// - export (`backup_export` into mbox files) beside one `UID FETCH 1:* (UID BODY.PEEK[])`
//   streamed into a file;
// - restore (`restore_backup` of that backup into an empty account) beside one APPEND per
//   message from its file, into another empty account.
// Each run also gives the process's peak resident memory above what it held before, from a
// reset of the high-water mark (/proc/self/clear_refs). Prints the median of the runs; the
// machine's load moves single runs a lot, so take at least 5 on a shared machine.
// Run: build/bench/backup_bench [RUNS (default 5)]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "backup/export.h"
#include "backup/progress.h"
#include "backup/restore.h"
#include "imap/client.h"
#include "mail/session.h"
#include "support/dovecot.h"
#include "support/memory.h"
#include "support/test_account.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;
using namespace ovmail;

namespace {

constexpr int kMessages = 2000;
constexpr std::size_t kTotal = 200'000'000;

// Sizes spread evenly on a log scale from 2 KB to 2 MB, scaled to the total.
std::vector<std::size_t> message_sizes() {
  std::mt19937 random(29);
  std::uniform_real_distribution<double> exponent(std::log(2e3), std::log(2e6));
  std::vector<double> raw(kMessages);
  double sum = 0;
  for (double& size : raw) sum += size = std::exp(exponent(random));
  std::vector<std::size_t> sizes;
  for (double size : raw) sizes.push_back(static_cast<std::size_t>(size * kTotal / sum));
  return sizes;
}

// A text message of about `size` bytes; now and then a line that the mbox flavour quotes.
std::string message(int index, std::size_t size) {
  std::string text = "From: sender" + std::to_string(index % 37) +
                     "@example.org\r\nTo: me@example.org\r\nSubject: Message " +
                     std::to_string(index) + "\r\nMessage-ID: <bench." + std::to_string(index) +
                     "@example.org>\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int line = 0; text.size() < size; ++line) {
    if (line % 40 == 39) {
      text += "From the desk of the sender, line " + std::to_string(line) + "\r\n";
    } else {
      text += std::string(74, static_cast<char>('a' + (index + line) % 26)) + "\r\n";
    }
  }
  return text;
}

struct Figures {
  double seconds = 0;
  double peak_mb = 0;  // above the resident size before the run
};

Figures measure(const std::function<bool()>& run) {
  malloc_trim(0);
  const std::size_t before = testsupport::reset_peak_kib();
  const auto start = std::chrono::steady_clock::now();
  if (!run()) throw std::runtime_error("a run failed");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const std::size_t peak = testsupport::status_kib("VmHWM");
  return {took.count(), static_cast<double>(peak - std::min(peak, before)) / 1024};
}

std::unique_ptr<imap::Client> login(const settings::Account& account) {
  auto connected = mail::imap_connect(account);
  if (!connected) throw std::runtime_error(connected.error());
  return std::move(*connected);
}

// Message bodies written to a file as they arrive, through a buffer like the export's.
class FileSink : public imap::BodySink {
 public:
  explicit FileSink(std::FILE* file) : m_file(file) {}
  imap::Status begin(std::uint32_t, std::uint64_t) override { return {}; }
  imap::Status write(std::string_view piece) override {
    if (std::fwrite(piece.data(), 1, piece.size(), m_file) != piece.size()) {
      return imap::fail(imap::io_error("write"));
    }
    return {};
  }

 private:
  std::FILE* m_file;
};

bool bare_export(const settings::Account& account, const fs::path& file) {
  auto client = login(account);
  if (!client->examine("INBOX")) return false;
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) return false;
  std::setvbuf(out, nullptr, _IOFBF, 64 * 1024);
  FileSink sink(out);
  auto fetched = client->uid_fetch_streamed("1:*", "(UID BODY.PEEK[])", sink);
  const bool flushed = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  std::fclose(out);
  (void)client->logout();
  return fetched && fetched->size() == kMessages && flushed;
}

bool bare_restore(const settings::Account& account, const std::vector<fs::path>& files) {
  auto client = login(account);
  // With the folder open, the server keeps it open between the APPENDs.
  if (!client->examine("INBOX")) return false;
  for (const fs::path& path : files) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The same flags as the restore gives: they choose where the server files a message.
    const bool seen = path.filename().string().ends_with(",S");
    const bool appended = client->append_file("INBOX", seen ? "(\\Seen)" : "()", fd).has_value();
    ::close(fd);
    if (!appended) return false;
  }
  (void)client->logout();
  return true;
}

bool finished_well(const std::vector<backup::BackupProgress>& events, const std::string& text) {
  if (events.empty() || events.back().error || events.back().finished != text) {
    std::fprintf(stderr, "%s\n",
                 events.empty() ? "no event" : events.back().finished.value_or("").c_str());
    return false;
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Throws what failed; the server and the files go with the stack.
void bench(int runs) {
  testsupport::TestCa::shared();
  std::string pattern = (fs::temp_directory_path() / "ovmail-backup-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder");
  const fs::path work = pattern;
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove_all(path); }
  } remove{work};

  testsupport::Dovecot server;
  server.add_user("me", "secret");
  const std::vector<std::size_t> sizes = message_sizes();
  std::size_t total = 0;
  for (int first = 0; first < kMessages; first += 100) {
    std::vector<testsupport::MaildirMessage> batch;
    for (int i = first; i < first + 100; ++i) {
      batch.push_back({message(i, sizes[static_cast<std::size_t>(i)]), 1'700'000'000 + i * 60,
                       i % 3 ? "S" : ""});
      total += batch.back().raw.size();
    }
    server.add_messages("me", "INBOX", batch);
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(server.maildir("me", "INBOX") / "cur")) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::printf("%d messages, %.1f MB\n", kMessages, static_cast<double>(total) / 1e6);

  settings::Account source = testsupport::test_account(server.port(), "a1");
  source.email = "me@example.org";
  const auto target = [&](const std::string& user) {
    server.add_user(user, "secret");
    settings::Account account = testsupport::test_account(server.port(), user);
    account.username = user;
    return account;
  };
  const auto drop_user = [&](const std::string& user) {
    fs::remove_all(server.dir() / "home" / user);
    fs::remove(server.dir() / "passwd.d" / user);
  };

  std::vector<double> bare_export_s, export_s, bare_restore_s, restore_s;
  std::vector<double> bare_export_mb, export_mb, bare_restore_mb, restore_mb;
  for (int run = 0; run < runs; ++run) {
    const fs::path backup = work / "backup";

    std::vector<backup::BackupProgress> events;
    const backup::ProgressSink record = [&](const backup::BackupProgress& p) {
      if (p.finished) events.push_back(p);
    };
    // Which goes first changes from run to run, so that neither gains from the other's traces
    // in the server or the page cache.
    const auto in_turn = [&](const std::function<bool()>& bare_run,
                             const std::function<bool()>& our_run) {
      std::pair<Figures, Figures> figures;
      if (run % 2 == 0) {
        figures.first = measure(bare_run);
        figures.second = measure(our_run);
      } else {
        figures.second = measure(our_run);
        figures.first = measure(bare_run);
      }
      return figures;
    };
    auto [bare, ours] = in_turn(
        [&] {
          const bool ok = bare_export(source, work / "bare.bin");
          fs::remove(work / "bare.bin");
          return ok;
        },
        [&] {
          events.clear();
          backup::backup_export(source, backup, {}, record);
          return finished_well(events, std::to_string(kMessages) + " message(s) dans 1 dossier(s)");
        });
    bare_export_s.push_back(bare.seconds);
    export_s.push_back(ours.seconds);
    bare_export_mb.push_back(bare.peak_mb);
    export_mb.push_back(ours.peak_mb);

    const std::string bare_user = "bare" + std::to_string(run);
    const std::string user = "restore" + std::to_string(run);
    const settings::Account bare_target = target(bare_user);
    const settings::Account restore_target = target(user);
    std::tie(bare, ours) =
        in_turn([&] { return bare_restore(bare_target, files); },
                [&] {
                  events.clear();
                  backup::restore_backup(restore_target, backup / "me@example.org", work / "spool",
                                         {}, record, [] {});
                  return finished_well(events, std::to_string(kMessages) +
                                                   " message(s) restauré(s), 0 déjà présent(s)");
                });
    bare_restore_s.push_back(bare.seconds);
    restore_s.push_back(ours.seconds);
    bare_restore_mb.push_back(bare.peak_mb);
    restore_mb.push_back(ours.peak_mb);
    drop_user(bare_user);
    drop_user(user);
    fs::remove_all(backup);
    std::printf("run %d: export %.2f s (bare %.2f s), restore %.2f s (bare %.2f s)\n", run + 1,
                export_s.back(), bare_export_s.back(), restore_s.back(), bare_restore_s.back());
  }

  const double mb = static_cast<double>(total) / 1e6;
  // The speed is the median of each run's ratio: a run's two sides share the machine's load.
  const auto line = [&](const char* name, const std::vector<double>& seconds,
                        const std::vector<double>& bare_seconds, const std::vector<double>& peak,
                        const std::vector<double>& bare_peak) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < seconds.size(); ++i) ratios.push_back(bare_seconds[i] / seconds[i]);
    std::printf(
        "%-8s %6.2f s %6.1f MB/s | bare %6.2f s %6.1f MB/s | speed %.2fx bare | peak +%.1f MB "
        "(bare +%.1f MB)\n",
        name, median(seconds), mb / median(seconds), median(bare_seconds),
        mb / median(bare_seconds), median(ratios), median(peak), median(bare_peak));
  };
  std::printf("median of %d run(s):\n", runs);
  line("export", export_s, bare_export_s, export_mb, bare_export_mb);
  line("restore", restore_s, bare_restore_s, restore_mb, bare_restore_mb);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    bench(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
