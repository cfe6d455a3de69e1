// A restore against a scripted server: a folder whose contents cannot be read is given up, and
// the others are restored.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "backup/progress.h"
#include "backup/restore.h"
#include "support/fake_imap_server.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace ovmail::backup {
namespace {

using RestoreFaults = testsupport::TempHomeTest;

TEST_F(RestoreFaults, AFolderWhoseMessagesCannotBeReadIsNamedAndTheOthersAreRestored) {
  const auto dir = home / "backup";
  std::filesystem::create_directories(dir);
  // One message as a backup holds it: the separator line, the header and body, then the empty line
  // that ends it.
  const std::string message =
      "From MAILER-DAEMON Tue Nov 14 22:13:20 2023 +0000\nSubject: s\n\nb\n\n";
  for (const char* file : {"Envoy&AOk-s.mbox", "INBOX.mbox", "Z.mbox"}) {
    std::ofstream(dir / file, std::ios::binary) << message;
  }
  // Only the first file is mapped here; INBOX and Z take their folder names from their file names.
  std::ofstream(dir / "dossiers.properties") << "Envoy&AOk-s.mbox=Envoy&AOk-s\n";
  // The exchange expected for one message: the empty line that ends it in the file is not sent.
  const auto appended = [](const char* tag, const char* folder) {
    return testsupport::Conversation{
        "C: " + std::string(tag) + " APPEND \"" + folder + "\" () \"14-Nov-2023*",
        "S: + Ready for literal data",
        "C: Subject: s",
        "C: ",
        "C: b",
        "S: " + std::string(tag) + " OK [APPENDUID 1 1] Append completed"};
  };
  // The client logs in, lists the folders and asks for the hierarchy separator, then takes the
  // files in the order Envoy&AOk-s, INBOX, Z; the fetch of the first folder fails, so nothing is
  // appended there and the run moves on.
  testsupport::Conversation script = {
      testsupport::greeting(),
      "C: A1 LOGIN \"me\" \"secret\"",
      "S: A1 OK Logged in",
      "C: A2 LIST \"\" *",
      "S: * LIST () \"/\" INBOX",
      "S: * LIST () \"/\" Envoy&AOk-s",
      "S: * LIST () \"/\" Z",
      "S: A2 OK List completed",
      "C: A3 LIST \"\" \"\"",
      "S: * LIST (\\Noselect) \"/\" \"\"",
      "S: A3 OK List completed",
      "C: A4 EXAMINE \"Envoy&AOk-s\"",
      "S: * 2 EXISTS",
      "S: A4 OK [READ-ONLY] Examine completed",
      "C: A5 UID FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
      "S: A5 NO [SERVERBUG] Index corrupted",
      "C: A6 EXAMINE \"INBOX\"",
      "S: * 0 EXISTS",
      "S: A6 OK [READ-ONLY] Examine completed",
  };
  // INBOX and Z are already listed, so no CREATE is expected before either append.
  for (const auto& line : appended("A7", "INBOX")) script.push_back(line);
  for (const auto& line : std::vector<std::string>{"C: A8 EXAMINE \"Z\"", "S: * 0 EXISTS",
                                                   "S: A8 OK [READ-ONLY] Examine completed"}) {
    script.push_back(line);
  }
  for (const auto& line : appended("A9", "Z")) script.push_back(line);
  for (const auto& line : std::vector<std::string>{"C: A10 LOGOUT", "S: * BYE Logging out",
                                                   "S: A10 OK Logout completed"}) {
    script.push_back(line);
  }
  testsupport::FakeImapServer server({script});

  std::vector<BackupProgress> events;
  restore_backup(
      testsupport::test_account(server.port()), dir, home / "spool", {},
      [&](const BackupProgress& p) { events.push_back(p); }, [] {});
  // An empty list means the client sent exactly the scripted lines, in order.
  EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
  ASSERT_FALSE(events.empty());
  // The two restored messages are the ones in INBOX and Z; the failed folder is shown by its
  // decoded name, followed by the server's answer text.
  EXPECT_EQ(events.back().finished,
            "2 message(s) restauré(s), 0 déjà présent(s) ; Lecture de « Envoyés » : "
            "no response: Index corrupted");
  // One folder given up makes the whole run an error, even though the others were restored.
  EXPECT_TRUE(events.back().error);
}

}  // namespace
}  // namespace ovmail::backup
