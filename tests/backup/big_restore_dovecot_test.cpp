// A restore into a folder of 220,000 messages on a real Dovecot: the identifiers of the folder
// are more than one command may answer, and must all be known, in bounded memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <vector>

#include "backup/progress.h"
#include "backup/restore.h"
#include "mail/session.h"
#include "support/dovecot.h"
#include "support/memory.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace ovmail::backup {
namespace {

constexpr std::uint32_t kBig = 220'000;
constexpr std::int64_t kDate = 1'700'000'000;

std::string with_id(const std::string& id, const std::string& body) {
  return "Message-ID: <" + id + "@grand>\r\nSubject: " + id + "\r\n\r\n" + body + "\r\n";
}

using BigRestore = testsupport::TempHomeTest;

TEST_F(BigRestore, FindsEveryMessageOfAFolderOfAnySizeInBoundedMemory) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  // The folder's messages are copies of one, but those the restore looks for: the first, both
  // sides of a boundary between two reads, one far in, the last, and one without Message-ID.
  const std::string anonymous = "Subject: sans identifiant\r\n\r\ncorps 100000\r\n";
  std::map<std::uint32_t, testsupport::MaildirMessage> others;
  for (const std::uint32_t n : {1u, 2000u, 2001u, 150'000u, kBig}) {
    others[n] = {with_id(std::to_string(n), "corps"), kDate, ""};
  }
  others[100'000] = {anonymous, kDate, ""};
  server.add_copies("me", "INBOX", {with_id("copie", "corps"), kDate, ""}, kBig, others);

  const auto dir = home / "backup";
  std::filesystem::create_directories(dir);
  std::string mbox;
  for (const std::string& message :
       {with_id("1", "corps"), with_id("2000", "corps"), with_id("2001", "corps"),
        with_id("150000", "corps"), with_id(std::to_string(kBig), "corps"), anonymous,
        with_id("nouveau", "corps")}) {
    mbox += "From MAILER-DAEMON Tue Nov 14 22:13:20 2023 +0000\n" + message + "\n\n";
  }
  std::ofstream(dir / "INBOX.mbox", std::ios::binary) << mbox;

  std::vector<BackupProgress> events;
  const std::size_t before = testsupport::reset_peak_kib();
  restore_backup(
      testsupport::test_account(server.port(), "a1"), dir, home / "spool", {},
      [&](const BackupProgress& p) { events.push_back(p); }, [] {});
  const std::size_t growth = testsupport::status_kib("VmHWM") - before;
  std::cout << "restore into " << kBig << " messages: peak memory +" << growth / 1024 << " MiB\n";
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().finished, "1 message(s) restauré(s), 6 déjà présent(s)");
  EXPECT_FALSE(events.back().error);
  // Some 16 bytes a message: far below what one answer of the whole folder would take.
  EXPECT_LT(growth, 32u * 1024);
}

// The folder's identifiers are read by ranges of UIDs ending at every 2,000th message: past the
// last boundary, UIDs far apart must still be read to the folder's end.
TEST_F(BigRestore, TheLastRangeReachesTheFoldersEndAcrossGapsInItsUids) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  std::map<std::uint32_t, testsupport::MaildirMessage> others;
  for (const std::uint32_t n : {2000u, 4001u, 4500u}) {
    others[n] = {with_id(std::to_string(n), "corps"), kDate, ""};
  }
  server.add_copies("me", "INBOX", {with_id("copie", "corps"), kDate, ""}, 4500, others);
  const settings::Account account = testsupport::test_account(server.port(), "a1");
  {
    // UIDs 1 to 2000, then 4001 to 4500.
    auto client = mail::imap_connect(account);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->select("INBOX"));
    ASSERT_TRUE((*client)->uid_store("2001:4000", "+FLAGS.SILENT (\\Deleted)"));
    ASSERT_TRUE((*client)->uid_expunge("2001:4000"));
  }

  const auto dir = home / "backup";
  std::filesystem::create_directories(dir);
  std::string mbox;
  for (const char* id : {"2000", "4001", "4500", "nouveau"}) {
    mbox += "From MAILER-DAEMON Tue Nov 14 22:13:20 2023 +0000\n" + with_id(id, "corps") + "\n\n";
  }
  std::ofstream(dir / "INBOX.mbox", std::ios::binary) << mbox;
  std::vector<BackupProgress> events;
  restore_backup(
      account, dir, home / "spool", {}, [&](const BackupProgress& p) { events.push_back(p); },
      [] {});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().finished, "1 message(s) restauré(s), 3 déjà présent(s)");
}

}  // namespace
}  // namespace ovmail::backup
