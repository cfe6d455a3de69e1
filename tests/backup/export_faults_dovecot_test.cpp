// An export against a real Dovecot when the world moves under it: a full disk, a folder that
// loses mail, a second backup of the same folder, the leftovers of killed backups, the program
// stopped or the user's cancel in the middle.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backup/commands.h"
#include "backup/export.h"
#include "backup/folder_claim.h"
#include "backup/incomplete.h"
#include "backup/naming.h"
#include "backup/progress.h"
#include "backup/restore.h"
#include "core/files.h"
#include "mail/session.h"
#include "support/dovecot.h"
#include "support/fake_imap_server.h"
#include "support/memory.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/wait_limit.h"

namespace ovmail::backup {
namespace {

namespace fs = std::filesystem;

struct Recorder {
  std::mutex lock;
  std::vector<BackupProgress> events;
  void operator()(const BackupProgress& p) {
    std::lock_guard guard(lock);
    events.push_back(p);
  }
  BackupProgress last() {
    std::lock_guard guard(lock);
    return events.empty() ? BackupProgress{"", "", 0, 0, "no event", true} : events.back();
  }
};

BackupProgress run_export(const settings::Account& account, const fs::path& backup,
                          const std::function<void(const BackupProgress&)>& also = {},
                          const std::stop_token& stop = {}) {
  Recorder recorder;
  backup_export(account, backup, stop, [&](const BackupProgress& p) {
    recorder(p);
    if (also) also(p);
  });
  return recorder.last();
}

// A backup cancelled once the first chunk of `folder` is written; answers its last event.
BackupProgress cancelled_in(const settings::Account& account, const fs::path& backup,
                            const std::string& folder) {
  std::stop_source cancel;
  return run_export(
      account, backup,
      [&](const BackupProgress& p) {
        if (!p.finished && p.folder == folder) cancel.request_stop();
      },
      cancel.get_token());
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The messages of an mbox file as our backups write them: one separator line each.
std::size_t messages_in(const fs::path& file) {
  const std::string text = contents(file);
  std::size_t count = text.starts_with("From ") ? 1 : 0;
  for (std::size_t at = text.find("\nFrom "); at != std::string::npos;
       at = text.find("\nFrom ", at + 1)) {
    ++count;
  }
  return count;
}

std::vector<std::string> temporary_files_in(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (is_temporary_name(it->path().filename().string())) found.push_back(it->path().string());
  }
  return found;
}

std::vector<testsupport::MaildirMessage> messages(int count, std::size_t body_size,
                                                  const std::string& subject) {
  std::vector<testsupport::MaildirMessage> made;
  for (int i = 0; i < count; ++i) {
    const std::int64_t date = 1709647629 + i;
    made.push_back({testsupport::simple_message("a@x.fr", "me@x.fr", subject + std::to_string(i),
                                                std::string(body_size, 'x'), date),
                    date, ""});
  }
  return made;
}

class ExportFaults : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    server.add_user("me", "secret");
    account = testsupport::test_account(server.port(), "a1");
    account.email = "me@x.fr";
  }

  // Expunges the folder's messages from `first` on, from a session of its own.
  static void expunge_from(const settings::Account& owner, const std::string& folder,
                           std::uint32_t first) {
    auto client = mail::imap_connect(owner);
    ASSERT_TRUE(client) << client.error();
    auto selected = (*client)->select(folder);
    ASSERT_TRUE(selected);
    ASSERT_GE(selected->exists, first);
    ASSERT_TRUE((*client)->store(std::to_string(first) + ":*", "+FLAGS.SILENT (\\Deleted)"));
    ASSERT_TRUE((*client)->expunge());
  }

  testsupport::Dovecot server;
  settings::Account account;
};

// A file system that fills up: a small tmpfs where this process may mount one, else a limit on
// the size of the files this process writes (EFBIG instead of ENOSPC, the same paths).
class FullFileSystem {
 public:
  enum class Kind { Tmpfs, SizeLimit };

  FullFileSystem(Kind kind, const fs::path& folder, std::size_t bytes) : m_kind(kind) {
    fs::create_directories(folder);
    if (kind == Kind::Tmpfs) {
      const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
      m_mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
      if (m_mounted) m_folder = folder;
      return;
    }
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    m_saved_signal = std::signal(SIGXFSZ, SIG_IGN);
    m_limit = bytes;
  }
  ~FullFileSystem() {
    if (m_mounted) ::umount2(m_folder.c_str(), MNT_DETACH);
    if (m_kind == Kind::SizeLimit) {
      ::setrlimit(RLIMIT_FSIZE, &m_saved);
      std::signal(SIGXFSZ, m_saved_signal);
    }
  }
  bool usable() const { return m_kind == Kind::SizeLimit || m_mounted; }
  // From here on, writes fail once the file system is full. A tmpfs is full as it is.
  void fill() {
    if (m_kind != Kind::SizeLimit) return;
    rlimit limit = m_saved;
    limit.rlim_cur = m_limit;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }

 private:
  Kind m_kind;
  fs::path m_folder;
  bool m_mounted = false;
  rlimit m_saved{};
  void (*m_saved_signal)(int) = SIG_DFL;
  std::size_t m_limit = 0;
};

TEST_F(ExportFaults, AFullDiskEndsTheBackupWithTheSystemsTextAndKeepsTheEarlierOne) {
  struct Case {
    std::string name;
    std::string user;
    FullFileSystem::Kind kind;
    std::size_t bytes;
    int messages;  // of the new folder
    std::size_t size;
    std::string error;
  };
  // Room for the earlier backup and a little more. A new folder of about 45 KiB waits in the
  // write buffer to the end, so its last flush is what fails; one of 120 KiB fails within its
  // first chunk, before a message of it is whole; one of 90 KiB within its second chunk, the
  // first one's bytes handed over but not all on the disk.
  const Case cases[] = {
      {"a full tmpfs", "tmpfs", FullFileSystem::Kind::Tmpfs, 40 * 1024, 10, 4000,
       "No space left on device"},
      {"a file size limit", "limite", FullFileSystem::Kind::SizeLimit, 30'000, 10, 4000,
       "File too large"},
      {"a full tmpfs within a chunk", "tmpfs2", FullFileSystem::Kind::Tmpfs, 40 * 1024, 30, 4000,
       "Écriture impossible : No space left on device"},
      {"a file size limit within a chunk", "limite2", FullFileSystem::Kind::SizeLimit, 30'000, 30,
       4000, "Écriture impossible : File too large"},
      {"a full tmpfs within the second chunk", "tmpfs3", FullFileSystem::Kind::Tmpfs, 40 * 1024, 60,
       1500, "Écriture impossible : No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path backup = home / c.user / "backup";
    FullFileSystem disk(c.kind, home / c.user, c.bytes);
    if (!disk.usable()) {
      // Mounting needs privileges that CI's root has; the size limit works everywhere.
      std::cerr << "skipped " << c.name << ": this process cannot mount a tmpfs\n";
      continue;
    }
    server.add_user(c.user, "secret");
    server.add_messages(c.user, "INBOX", messages(1, 4000, "ancien "));
    settings::Account mine = account;
    mine.username = c.user;
    const BackupProgress earlier = run_export(mine, backup);
    ASSERT_FALSE(earlier.error) << *earlier.finished;
    const fs::path folder = backup / "me@x.fr";
    const std::string inbox = contents(folder / "INBOX.mbox");
    ASSERT_EQ(messages_in(folder / "INBOX.mbox"), 1u);

    // No earlier copy of the new folder to fall back on, and nothing of it to keep.
    server.add_messages(c.user, "Nouveau", messages(c.messages, c.size, "nouveau "));
    disk.fill();
    const BackupProgress failed = run_export(mine, backup);
    EXPECT_TRUE(failed.error);
    EXPECT_EQ(failed.finished, c.error);
    EXPECT_EQ(temporary_files_in(backup), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(folder / "Nouveau.mbox"));
    EXPECT_TRUE(contents(folder / "INBOX.mbox") == inbox);
  }
}

// The program stopped at several points of a backup: a file is whole or stays what it was, and
// every folder whose file this run did not put in place is listed as incomplete; the next
// backup leaves no temporary file and nothing listed.
TEST_F(ExportFaults, AStopOfTheProgramNeverPutsPartOfAFolderInPlace) {
  const std::map<std::string, std::size_t> sizes = {{"Archives", 60}, {"INBOX", 80}};
  for (const auto& [folder, count] : sizes) {
    server.add_messages("me", folder, messages(static_cast<int>(count), 300, folder));
  }
  struct Case {
    std::string name;
    bool earlier;  // a whole backup of the same folder before
    // Stops once this many messages are written (the chunks of 25, folder after folder).
    std::uint32_t after;
  };
  const Case cases[] = {
      {"within the first folder", false, 25},
      {"within the first folder, over an earlier backup", true, 50},
      {"within the second folder", false, 90},
      {"within the second folder, over an earlier backup", true, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path backup = home / ("stop-" + std::to_string(c.after) + (c.earlier ? "e" : ""));
    const fs::path folder = backup / "me@x.fr";
    std::map<std::string, std::string> before;
    if (c.earlier) {
      ASSERT_FALSE(run_export(account, backup).error);
      for (const auto& [name, count] : sizes) before[name] = contents(folder / (name + ".mbox"));
    }
    std::stop_source exit;
    std::stop_source stop;
    // As the jobs do: the program's end is requested before the job's own stop.
    std::stop_callback chained(exit.get_token(), [&] { stop.request_stop(); });
    Recorder recorder;
    backup_export(
        account, backup, stop.get_token(),
        [&](const BackupProgress& p) {
          recorder(p);
          if (!p.finished && p.done >= c.after) exit.request_stop();
        },
        exit.get_token());
    const BackupProgress end = recorder.last();
    ASSERT_TRUE(exit.stop_requested());
    EXPECT_FALSE(end.error) << *end.finished;
    EXPECT_TRUE(end.finished->starts_with(kInterrupted)) << *end.finished;
    std::size_t placed = 0;
    for (const auto& [name, count] : sizes) {
      const fs::path file = folder / (name + ".mbox");
      if (c.earlier) {
        EXPECT_TRUE(contents(file) == before[name]) << name;
      } else if (fs::exists(file)) {
        EXPECT_EQ(messages_in(file), count) << name;
        placed += count;
      }
    }
    // The folder finished before the stop is in place and counted; the other is not.
    if (!c.earlier) {
      EXPECT_EQ(placed > 0, c.after > 80);
      EXPECT_TRUE(end.finished->starts_with(std::string(kInterrupted) + std::to_string(placed) +
                                            " message(s)"))
          << *end.finished;
    }
    EXPECT_EQ(temporary_files_in(backup), std::vector<std::string>{});
    // The server lists the archives first: they are whole once the stop falls past their 60.
    const std::vector<std::string> not_saved = c.after > 60
                                                   ? std::vector<std::string>{"INBOX"}
                                                   : std::vector<std::string>{"Archives", "INBOX"};
    EXPECT_EQ(incomplete_folders(folder), not_saved);
    for (const Json& entry : backup_list(backup / "me@x.fr")) {
      EXPECT_EQ(entry["incomplete"], Json(not_saved));
    }

    EXPECT_FALSE(run_export(account, backup).error);
    EXPECT_EQ(temporary_files_in(backup), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(folder / "incomplets.properties"));
  }
}

// A cancel keeps the part it wrote of a folder that no earlier backup holds: the list of
// backups and a restore say which folder is incomplete, until a whole backup replaces it.
TEST_F(ExportFaults, APartKeptByACancelIsNamedByTheListAndTheRestore) {
  server.add_messages("me", "INBOX", messages(60, 300, "n"));
  server.add_messages("me", "Archives", messages(3, 300, "a"));
  const fs::path backup = home / "backup";
  const fs::path folder = backup / "me@x.fr";
  cancelled_in(account, backup, "INBOX");
  const std::uint32_t kept = static_cast<std::uint32_t>(messages_in(folder / "INBOX.mbox"));
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 60u);
  const Json listed = backup_list(folder);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["incomplete"], Json::array({"INBOX"}));

  server.add_user("cible", "secret");
  settings::Account target = testsupport::test_account(server.port(), "a2");
  target.username = "cible";
  Recorder restored;
  restore_backup(target, folder, home / "spool", {}, std::ref(restored), [] {});
  // The archives too when the server lists them first.
  const std::size_t archives =
      fs::exists(folder / "Archives.mbox") ? messages_in(folder / "Archives.mbox") : 0;
  EXPECT_EQ(restored.last().finished,
            std::to_string(kept + archives) +
                " message(s) restauré(s), 0 déjà présent(s) ; sauvegarde incomplète : « INBOX »");

  // A whole backup into the same folder: nothing is incomplete any more.
  ASSERT_FALSE(run_export(account, backup).error);
  EXPECT_EQ(backup_list(folder)[0]["incomplete"], Json::array());
  EXPECT_FALSE(fs::exists(folder / "incomplets.properties"));
}

// The program stopped, or the user's cancel, while the first, a middle or the last folder is
// written, the server's answers held still at a fixed byte: the list of backups and a restore
// name every folder the backup did not save, as the user reads its name, until a whole backup.
TEST_F(ExportFaults, ACutBackupNamesEveryFolderItDidNotSave) {
  constexpr std::uint32_t kEach = 30;  // a chunk of 25 messages, then one of 5
  const std::map<std::string, std::string> shown = {
      {"INBOX", "INBOX"}, {"Envoy&AOk-s", "Envoyés"}, {"Archives", "Archives"}};
  for (const auto& [folder, name] : shown) {
    server.add_messages("me", folder, messages(kEach, 2000, folder));
  }
  // Where each chunk of each folder ends in the server's bytes, from a whole run.
  std::vector<std::pair<std::string, std::uint64_t>> chunk_ends;
  {
    testsupport::FreezingRelay relay(server.port());
    settings::Account through = account;
    through.imapPort = relay.port();
    ASSERT_FALSE(run_export(through, home / "mesure", [&](const BackupProgress& p) {
                   if (!p.finished) chunk_ends.emplace_back(p.folder, relay.passed());
                 }).error);
  }
  ASSERT_EQ(chunk_ends.size(), 2 * shown.size());
  std::vector<std::string> order;  // as the server lists them
  for (std::size_t i = 0; i < chunk_ends.size(); i += 2) order.push_back(chunk_ends[i].first);

  struct Case {
    std::string name;
    bool cancel;  // else the program's stop
    std::size_t position;
  };
  const Case cases[] = {
      {"stopped in the first folder", false, 0},   {"stopped in the middle folder", false, 1},
      {"stopped in the last folder", false, 2},    {"cancelled in the first folder", true, 0},
      {"cancelled in the middle folder", true, 1}, {"cancelled in the last folder", true, 2},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++row;
    const fs::path backup = home / ("coupee-" + std::to_string(row));
    const fs::path folder = backup / "me@x.fr";
    // Within the folder's second chunk: its first 25 messages are written.
    const std::uint64_t freeze =
        (chunk_ends[2 * c.position].second + chunk_ends[2 * c.position + 1].second) / 2;
    testsupport::FreezingRelay relay(server.port(), freeze);
    settings::Account through = account;
    through.imapPort = relay.port();
    std::stop_source exit;
    std::stop_source stop;
    std::stop_callback chained(exit.get_token(), [&] { stop.request_stop(); });
    Recorder recorder;
    std::thread run([&] {
      backup_export(through, backup, stop.get_token(), std::ref(recorder), exit.get_token());
    });
    const bool frozen = relay.wait_frozen(testsupport::kWaitLimit);
    (c.cancel ? stop : exit).request_stop();
    testsupport::within("the cut backup's end", [&] { run.join(); });
    ASSERT_TRUE(frozen) << "the relay never froze";
    const BackupProgress end = recorder.last();
    EXPECT_FALSE(end.error) << *end.finished;
    EXPECT_TRUE(end.finished->starts_with(kInterrupted)) << *end.finished;

    // The folders before the cut are whole; a cancel also keeps what it wrote of the cut one.
    const std::uint32_t in_place =
        static_cast<std::uint32_t>(c.position) * kEach + (c.cancel ? 25 : 0);
    // The folder whose part a cancel kept comes first, then those not saved, by file name.
    std::vector<std::string> files;
    for (std::size_t i = c.position + (c.cancel ? 1 : 0); i < order.size(); ++i) {
      files.push_back(order[i] + ".mbox");
    }
    std::sort(files.begin(), files.end());
    if (c.cancel) files.insert(files.begin(), order[c.position] + ".mbox");
    std::vector<std::string> not_saved;
    std::string named;
    for (const std::string& file : files) {
      not_saved.push_back(shown.at(file.substr(0, file.size() - 5)));
      named += (named.empty() ? "« " : ", « ") + not_saved.back() + " »";
    }
    EXPECT_EQ(incomplete_folders(folder), not_saved);
    // Listed even when no folder is in place: the user must learn that it saved nothing.
    const Json listed = backup_list(folder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["folders"], c.position + (c.cancel ? 1 : 0));
    EXPECT_EQ(listed[0]["incomplete"], Json(not_saved));
    if (!c.cancel) {
      EXPECT_EQ(temporary_files_in(backup), std::vector<std::string>{});
    }

    const std::string user = "cible" + std::to_string(row);
    server.add_user(user, "secret");
    settings::Account target = testsupport::test_account(server.port(), "a2");
    target.username = user;
    Recorder restored;
    restore_backup(target, folder, home / "spool", {}, std::ref(restored), [] {});
    EXPECT_EQ(restored.last().finished,
              std::to_string(in_place) +
                  " message(s) restauré(s), 0 déjà présent(s) ; sauvegarde incomplète : " + named);

    // A whole backup into the same folder: nothing is named any more.
    ASSERT_FALSE(run_export(account, backup).error);
    EXPECT_EQ(incomplete_folders(folder), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(folder / "incomplets.properties"));
    EXPECT_EQ(backup_list(folder)[0]["incomplete"], Json::array());
    Recorder again;
    restore_backup(target, folder, home / "spool", {}, std::ref(again), [] {});
    EXPECT_EQ(again.last().finished, std::to_string(3 * kEach - in_place) +
                                         " message(s) restauré(s), " + std::to_string(in_place) +
                                         " déjà présent(s)");
  }
}

// A cancel that keeps part of one folder and leaves many others, some of whose names come
// before the part's: the list of backups and the restore name the part first.
TEST_F(ExportFaults, ACancelNamesTheFolderItSavedInPartFirst) {
  constexpr std::uint32_t kEach = 30;  // a chunk of 25 messages, then one of 5
  const std::map<std::string, std::string> shown = {
      {"Archives", "Archives"}, {"Brouillons", "Brouillons"}, {"Clients", "Clients"},
      {"Drafts", "Drafts"},     {"Envoy&AOk-s", "Envoyés"},   {"Factures", "Factures"},
      {"INBOX", "INBOX"},       {"Notes", "Notes"},           {"Photos", "Photos"},
      {"Projets", "Projets"},   {"Re&AOc-us", "Reçus"},       {"Voyages", "Voyages"}};
  for (const auto& [name, decoded] : shown) {
    server.add_messages("me", name, messages(kEach, 300, name));
  }
  std::vector<std::string> order;  // as the server lists them, as the backup saves them
  {
    auto client = mail::imap_connect(account);
    ASSERT_TRUE(client) << client.error();
    auto names = list_folder_names(**client);
    ASSERT_TRUE(names);
    order = *names;
  }
  ASSERT_EQ(order.size(), shown.size());
  // The first folder with more than five after it, one of whose file names sorts before its own.
  std::size_t cut = 0;
  const auto sorts_before = [&](std::size_t i) {
    return std::any_of(
        order.begin() + static_cast<std::ptrdiff_t>(i) + 1, order.end(),
        [&](const std::string& later) { return mbox_file_name(later) < mbox_file_name(order[i]); });
  };
  while (cut + 6 < order.size() && !sorts_before(cut)) ++cut;
  ASSERT_LT(cut + 6, order.size()) << "the server lists its folders in the order of their files";

  const fs::path backup = home / "annulee";
  const fs::path folder = backup / "me@x.fr";
  const BackupProgress end = cancelled_in(account, backup, order[cut]);
  ASSERT_FALSE(end.error) << *end.finished;
  ASSERT_EQ(messages_in(folder / mbox_file_name(order[cut])), 25u);

  std::vector<std::string> files;  // of the folders not saved
  for (std::size_t i = cut + 1; i < order.size(); ++i) files.push_back(mbox_file_name(order[i]));
  std::sort(files.begin(), files.end());
  std::vector<std::string> named = {shown.at(order[cut])};
  for (const std::string& file : files) named.push_back(shown.at(folder_of_file_name(file)));
  const std::size_t more = named.size() - kNamedFolders;
  named.resize(kNamedFolders);

  const Json listed = backup_list(folder);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["folders"], cut + 1);
  EXPECT_EQ(listed[0]["incomplete"], Json(named));
  EXPECT_EQ(listed[0]["incompleteMore"], more);

  server.add_user("cible", "secret");
  settings::Account target = testsupport::test_account(server.port(), "a2");
  target.username = "cible";
  Recorder restored;
  restore_backup(target, folder, home / "spool", {}, std::ref(restored), [] {});
  std::string summary = std::to_string(cut * kEach + 25) +
                        " message(s) restauré(s), 0 déjà présent(s) ; sauvegarde incomplète : ";
  for (const std::string& name : named) {
    summary += (&name == &named.front() ? "« " : ", « ") + name + " »";
  }
  EXPECT_EQ(restored.last().finished, summary + " et " + std::to_string(more) + " autre(s)");
}

// The list of incomplete folders as anyone may have written it: only plain file names of the
// backup's folder count, names are shown decoded and capped, a list past its bound is never
// read whole and counts the whole backup as incomplete, and the restore's end always comes.
TEST_F(ExportFaults, AListOfIncompleteFoldersIsReadWithinItsBound) {
  const fs::path folder = home / "liste" / "me@x.fr";
  fs::create_directories(folder);
  std::ofstream(folder / "INBOX.mbox") << "From a@x.fr Sat Jan  1 00:00:00 2000\n"
                                          "Message-ID: <un@x.fr>\nSubject: un\n\nun\n";
  std::ofstream(folder / "Envoy%26AOk-s.mbox") << "From a@x.fr Sat Jan  1 00:00:00 2000\n"
                                                  "Message-ID: <deux@x.fr>\nSubject: deux\n\n"
                                                  "deux\n";
  const std::string header = "#ORVELO Mail - fichier incomplet -> dossier IMAP\n";
  const std::vector<std::string> everything = {"Envoyés", "INBOX"};
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::vector<std::string> listed;  // by backup_list
    std::size_t more;                 // and how many more
    std::string named;                // by the restore's summary
  };
  const auto text = [&](const std::string& lines) {
    return [&, lines](const fs::path& list) { std::ofstream(list, std::ios::binary) << lines; };
  };
  const Case cases[] = {
      {"keys that are no file of the folder",
       text(header + "..=Parent\n../INBOX.mbox=Dessus\n/etc/hostname=Absolu\n.=Ici\n"
                     "sous/x.mbox=Dessous\na\\u0000b.mbox=Nul\na\\tb.mbox=Tab\n"
                     "INBOX.mbox=INBOX\n"),
       {"INBOX"},
       0,
       "« INBOX »"},
      {"a part among folders not saved, as any version lists them",
       text(header + "A.mbox=A\nINBOX.mbox=INBOX\nB.mbox=B\n"),
       {"INBOX", "A", "B"},
       0,
       "« INBOX », « A », « B »"},
      {"a name in modified UTF-7",
       text(header + "Envoy%26AOk-s.mbox=Envoy&AOk-s\n"),
       {"Envoyés"},
       0,
       "« Envoyés »"},
      {"seven folders",
       text(header + "a.mbox=A\nb.mbox=B\nc.mbox=C\nd.mbox=D\ne.mbox=E\n"
                     "f.mbox=F\ng.mbox=G\n"),
       {"A", "B", "C", "D", "E"},
       2,
       "« A », « B », « C », « D », « E » et 2 autre(s)"},
      {"a list of 1 GiB",
       [](const fs::path& list) {
         std::ofstream(list) << "INBOX.mbox=INBOX\n";
         fs::resize_file(list, std::uintmax_t{1} << 30);
       },
       everything, 0, "« Envoyés », « INBOX »"},
      {"one value past the bound",
       text(header + "INBOX.mbox=" + std::string(kIncompleteListLimit, 'x') + "\n"), everything, 0,
       "« Envoyés », « INBOX »"},
      {"a folder in the list's place", [](const fs::path& list) { fs::create_directory(list); },
       everything, 0, "« Envoyés », « INBOX »"},
      {"a pipe no one writes in the list's place",
       [](const fs::path& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }, everything, 0,
       "« Envoyés », « INBOX »"},
      {"a link out of the folder to a list",
       [&](const fs::path& list) {
         std::ofstream(folder.parent_path() / "ailleurs.properties")
             << header << "INBOX.mbox=INBOX\n";
         fs::create_symlink(folder.parent_path() / "ailleurs.properties", list);
       },
       everything, 0, "« Envoyés », « INBOX »"},
      {"a link to /dev/zero", [](const fs::path& list) { fs::create_symlink("/dev/zero", list); },
       everything, 0, "« Envoyés », « INBOX »"},
      {"a link to a list inside the folder",
       [&](const fs::path& list) {
         std::ofstream(folder / "liste.txt") << header << "INBOX.mbox=INBOX\n";
         fs::create_symlink("liste.txt", list);
       },
       {"INBOX"},
       0,
       "« INBOX »"},
  };
  server.add_user("cible", "secret");
  settings::Account target = testsupport::test_account(server.port(), "a2");
  target.username = "cible";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path list = folder / kIncompleteList;
    fs::remove_all(list);
    c.write(list);
    const std::size_t before = testsupport::reset_peak_kib();
    Recorder restored;
    const Json listed = testsupport::within("the list and the restore", [&] {
      restore_backup(target, folder, home / "spool", {}, std::ref(restored), [] {});
      return backup_list(folder);
    });
    // Nothing near the list's size is held.
    EXPECT_LT(testsupport::status_kib("VmHWM"), before + 64 * 1024);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["incomplete"], Json(c.listed));
    EXPECT_EQ(listed[0].value("incompleteMore", std::size_t{0}), c.more);
    const BackupProgress end = restored.last();
    EXPECT_FALSE(end.error) << *end.finished;
    EXPECT_TRUE(end.finished->ends_with(" déjà présent(s) ; sauvegarde incomplète : " + c.named))
        << *end.finished;
  }

  // A summary that cannot be sent (as when its text cannot be made) still ends the run.
  std::vector<BackupProgress> finals;
  bool refused = false;
  restore_backup(
      target, folder, home / "spool", {},
      [&](const BackupProgress& p) {
        if (!p.finished) return;
        finals.push_back(p);
        if (!std::exchange(refused, true)) throw std::bad_alloc();
      },
      [] {});
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[1].finished, "Restauration terminée ; son résumé n'a pu être envoyé");
}

TEST_F(ExportFaults, AFileSizeLimitHitWhileWritingAMessageSaysWritingFailed) {
  server.add_messages("me", "INBOX", messages(1, 200'000, "gros "));
  const fs::path backup = home / "backup";
  const BackupProgress earlier = run_export(account, backup);
  ASSERT_FALSE(earlier.error) << *earlier.finished;
  const std::string inbox = contents(backup / "me@x.fr" / "INBOX.mbox");

  FullFileSystem disk(FullFileSystem::Kind::SizeLimit, backup, 100'000);
  disk.fill();
  const BackupProgress failed = run_export(account, backup);
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(failed.finished, "Écriture impossible : File too large");
  EXPECT_EQ(temporary_files_in(backup), std::vector<std::string>{});
  EXPECT_TRUE(contents(backup / "me@x.fr" / "INBOX.mbox") == inbox);
}

TEST_F(ExportFaults, FoldersThatLoseMessagesDuringTheBackupAreSavedAsTheyAreThen) {
  const std::vector<std::string> folders = {"INBOX", "Corbeille", "Archives", "Suivi"};
  struct Case {
    std::string user;
    // Once the first folder (in the server's order) has a chunk written: true empties the
    // folders after it down to 10 messages, false the first folder itself from message 21.
    bool later_ones;
  };
  for (const Case& c : {Case{"avant", true}, Case{"pendant", false}}) {
    SCOPED_TRACE(c.user);
    server.add_user(c.user, "secret");
    for (const auto& folder : folders)
      server.add_messages(c.user, folder, messages(30, 100, folder));
    settings::Account mine = account;
    mine.username = c.user;
    std::string first;
    const fs::path backup = home / c.user;
    const BackupProgress end = run_export(mine, backup, [&](const BackupProgress& p) {
      if (!first.empty() || p.finished) return;
      first = p.folder;
      for (const auto& folder : folders) {
        if ((folder == first) != c.later_ones) expunge_from(mine, folder, c.later_ones ? 11 : 21);
      }
    });
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(end.error) << *end.finished;
    std::uint32_t saved = 0;
    for (const auto& folder : folders) {
      const std::size_t count = messages_in(backup / "me@x.fr" / (folder + ".mbox"));
      saved += count;
      if (folder != first) {
        // Counted afresh at its turn.
        EXPECT_EQ(count, c.later_ones ? 10u : 30u) << folder;
      } else {
        // Whatever the server still gave of what it had when the folder began.
        EXPECT_GE(count, c.later_ones ? 30u : 20u) << folder;
      }
    }
    EXPECT_EQ(end.finished, std::to_string(saved) + " message(s) dans 4 dossier(s)");
  }
}

TEST_F(ExportFaults, ASecondBackupOfTheSameFolderIsRefusedAndTheFirstStaysWhole) {
  server.add_messages("me", "INBOX", messages(60, 2000, "n"));
  const fs::path backup = home / "backup";
  // The second backup starts while the first one writes the inbox.
  std::optional<BackupProgress> second;
  const BackupProgress first = run_export(account, backup, [&](const BackupProgress& p) {
    if (!second && !p.finished) second = run_export(account, backup);
  });
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->error);
  EXPECT_EQ(second->finished,
            "Une autre sauvegarde écrit déjà dans " + (backup / "me@x.fr").string());
  EXPECT_FALSE(first.error) << *first.finished;
  EXPECT_EQ(first.finished, "60 message(s) dans 1 dossier(s)");
  EXPECT_EQ(messages_in(backup / "me@x.fr" / "INBOX.mbox"), 60u);
  // Once the first has ended, the folder is free again.
  EXPECT_FALSE(run_export(account, backup).error);
}

TEST_F(ExportFaults, TheNextBackupOrRestoreRemovesWhatKilledBackupsLeft) {
  server.add_messages("me", "INBOX", messages(2, 100, "n"));
  const fs::path root = home / "Sauvegardes";
  const fs::path earlier = root / "ORVELO-Mail-2024-03-05_14h07" / "me@x.fr";
  const fs::path busy = root / "ORVELO-Mail-2024-03-05_14h08" / "me@x.fr";
  const fs::path current = root / "ORVELO-Mail-2024-03-05_15h00";
  const fs::path other_account = root / "ORVELO-Mail-2024-03-05_14h07" / "autre@x.fr";
  auto leave = [](const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "moitié d'un fichier";
  };
  const std::vector<fs::path> leftovers = {earlier / ".INBOX.mbox.tmp-a1B2c3",
                                           earlier / ".dossiers.properties.tmp-Zz9Yy8",
                                           current / "me@x.fr" / ".Sent.mbox.tmp-000000"};
  // A file of another account, of a backup being written, of the user's own: they stay.
  const std::vector<fs::path> kept = {other_account / ".INBOX.mbox.tmp-a1B2c3",
                                      busy / ".INBOX.mbox.tmp-q1w2e3", earlier / "notes.tmp",
                                      earlier / "INBOX.mbox"};
  for (const auto& file : leftovers) leave(file);
  for (const auto& file : kept) leave(file);
  {
    FolderClaim writing(busy);
    ASSERT_TRUE(writing.owned());
    EXPECT_FALSE(run_export(account, current).error);
  }
  for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;

  // A restore cleans the folder it reads, unless a backup writes there.
  const fs::path restored = home / "restaurer" / "me@x.fr";
  leave(restored / ".INBOX.mbox.tmp-r4T5y6");
  {
    FolderClaim writing(restored);
    restore_backup(
        account, restored, home / "spool", {}, [](const BackupProgress&) {}, [] {});
  }
  EXPECT_TRUE(fs::exists(restored / ".INBOX.mbox.tmp-r4T5y6"));
  restore_backup(
      account, restored, home / "spool", {}, [](const BackupProgress&) {}, [] {});
  EXPECT_FALSE(fs::exists(restored / ".INBOX.mbox.tmp-r4T5y6"));
}

}  // namespace
}  // namespace ovmail::backup
