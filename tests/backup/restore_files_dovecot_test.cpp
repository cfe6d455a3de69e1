// A restore reads only the regular files of its backup folder: a pipe, a device and a link that
// leaves the folder are named as folders that could not be read, the others are restored, the
// run ends at once after its last message, and the user's cancel ends it while it reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backup/export.h"
#include "backup/progress.h"
#include "backup/restore.h"
#include "mail/session.h"
#include "support/dovecot.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/wait_limit.h"

namespace ovmail::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ample for the work left after the last message (one LOGOUT to a server on this machine),
// short enough that a run waiting on a file is caught at once.
constexpr auto kPromptly = 1s;

// `count` messages as a backup holds them.
std::string mbox_of(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    text +=
        "From MAILER-DAEMON Tue Mar 05 13:07:09 2024 +0000\nStatus: RO\nX-Status: \n"
        "X-Keywords: \nMessage-ID: <" +
        n + "@x.fr>\nSubject: n" + n + "\n\ncorps\n\n";
  }
  return text;
}

// A restore on a thread of its own, its events handed over as they come: `marked` once
// `mark` says so of a progress event (or at the end, whichever comes first), then the end.
class RestoreRun {
 public:
  RestoreRun(const settings::Account& account, const fs::path& dir, const fs::path& spool,
             std::function<bool(const BackupProgress&)> mark)
      : m_mark(std::move(mark)) {
    m_marked_future = m_marked.get_future();
    m_end_future = m_end.get_future();
    m_thread = std::jthread([this, account, dir, spool] {
      restore_backup(
          account, dir, spool, m_cancel.get_token(),
          [this](const BackupProgress& p) {
            if (!m_was_marked && (p.finished || m_mark(p))) {
              m_was_marked = true;
              m_marked.set_value();
            }
            if (p.finished) m_end.set_value(p);
          },
          [] {});
    });
  }
  ~RestoreRun() {
    m_cancel.request_stop();
    testsupport::within("the restore's thread", [&] { m_thread.join(); });
  }
  RestoreRun(const RestoreRun&) = delete;
  RestoreRun& operator=(const RestoreRun&) = delete;

  void wait_marked(const std::string& what) { testsupport::get_within(what, m_marked_future); }
  BackupProgress end(const std::string& what, std::chrono::milliseconds limit) {
    return testsupport::get_within(what, m_end_future, limit);
  }
  void cancel() { m_cancel.request_stop(); }

 private:
  std::function<bool(const BackupProgress&)> m_mark;
  bool m_was_marked = false;  // on the restore's thread only
  std::promise<void> m_marked;
  std::future<void> m_marked_future;
  std::promise<BackupProgress> m_end;
  std::future<BackupProgress> m_end_future;
  std::stop_source m_cancel;
  std::jthread m_thread;
};

// How far this process has read the file at `path`, once it has it open.
std::optional<std::uint64_t> read_offset(const fs::path& path) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path(), unreadable) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string field;
    std::uint64_t offset = 0;
    if (info >> field >> offset && field == "pos:") return offset;
  }
  return std::nullopt;
}

class RestoreFiles : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    server.add_user("me", "secret");
    account = testsupport::test_account(server.port(), "a1");
    dir = home / "sauvegarde" / "me@x.fr";
    fs::create_directories(dir);
  }

  // The folders of the account and how many messages each holds.
  std::map<std::string, std::uint32_t> folders() {
    auto client = mail::imap_connect(account);
    EXPECT_TRUE(client) << (client ? "" : client.error());
    std::map<std::string, std::uint32_t> counts;
    if (!client) return counts;
    const std::vector<std::string> names = list_folder_names(**client).value();
    for (const std::string& name : names) {
      auto examined = (*client)->examine(name);
      counts[name] = examined ? examined->exists : 0;
    }
    return counts;
  }

  testsupport::Dovecot server;
  settings::Account account;
  fs::path dir;
};

TEST_F(RestoreFiles, APipeADeviceAndLinksOutOfTheFolderAreNamedAndTheRestRestored) {
  std::ofstream(dir / "Boite.mbox", std::ios::binary) << mbox_of(10);
  // Links that stay inside the folder are followed, written relative or absolute.
  fs::create_symlink(dir / "Boite.mbox", dir / "Copie.mbox");
  fs::create_symlink("Boite.mbox", dir / "Double.mbox");
  std::ofstream(home / "ailleurs.mbox", std::ios::binary) << mbox_of(1);
  fs::create_symlink(home / "ailleurs.mbox", dir / "Lien-dehors.mbox");
  ASSERT_EQ(::mknod((dir / "Peripherique.mbox").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0)
      << "a device as /dev/zero is";
  ASSERT_EQ(::mkfifo((dir / "Tube.mbox").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "Zero.mbox");
  // No writer: the names come from the files.
  ASSERT_EQ(::mkfifo((dir / "dossiers.properties").c_str(), 0600), 0);

  // The last message restored is the 30th; a pipe or a device opened after it holds the run.
  RestoreRun run(account, dir, home / "spool",
                 [](const BackupProgress& p) { return p.done == 30; });
  run.wait_marked("the last message restored");
  const BackupProgress end = run.end("the final event after the last message", kPromptly);
  EXPECT_EQ(end.finished,
            "30 message(s) restauré(s), 0 déjà présent(s) ; "
            "Lecture de « Lien-dehors » : lien hors du dossier de la sauvegarde ; "
            "Lecture de « Peripherique » : pas un fichier ordinaire ; "
            "Lecture de « Tube » : pas un fichier ordinaire ; "
            "Lecture de « Zero » : lien hors du dossier de la sauvegarde");
  EXPECT_TRUE(end.error);
  // Nothing is made on the server for a file not read.
  EXPECT_EQ(folders(), (std::map<std::string, std::uint32_t>{
                           {"Boite", 10}, {"Copie", 10}, {"Double", 10}, {"INBOX", 0}}));
}

// A regular file that holds no message for a terabyte (a sparse file reads as zeros): the
// user's cancel ends the run while it reads, and the pipe after it is never reached.
TEST_F(RestoreFiles, ACancelEndsARestoreWhileItReadsAFile) {
  std::ofstream(dir / "Boite.mbox", std::ios::binary) << mbox_of(1);
  const fs::path endless = dir / "Infini.mbox";
  std::ofstream(endless, std::ios::binary).close();
  fs::resize_file(endless, std::uintmax_t{1} << 40);
  ASSERT_EQ(::mkfifo((dir / "Tube.mbox").c_str(), 0600), 0);

  RestoreRun run(account, dir, home / "spool", [](const BackupProgress&) { return false; });
  // Seen reading it: 64 MiB in, far past any buffer.
  testsupport::within("the restore reading the endless file", [&] {
    while (read_offset(endless).value_or(0) < (64u << 20)) std::this_thread::sleep_for(1ms);
  });
  run.cancel();
  const BackupProgress end = run.end("the final event after the cancel", kPromptly);
  EXPECT_EQ(end.finished, "Interrompue : 1 message(s) restauré(s), 0 déjà présent(s)");
  EXPECT_FALSE(end.error);
  EXPECT_EQ(folders()["Boite"], 1u);
}

}  // namespace
}  // namespace ovmail::backup
