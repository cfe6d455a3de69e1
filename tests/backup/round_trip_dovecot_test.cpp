#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "backup/commands.h"
#include "backup/export.h"
#include "backup/mbox.h"
#include "backup/naming.h"
#include "backup/progress.h"
#include "backup/restore.h"
#include "imap/parser.h"
#include "mail/session.h"
#include "support/dovecot.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/wait_limit.h"

namespace ovmail::backup {
namespace {

// One message as the server keeps it.
struct Stored {
  std::string bytes;
  std::set<std::string> flags;  // \Recent left out
  std::int64_t date = 0;        // the internal date, in seconds since the epoch
  bool operator==(const Stored&) const = default;
};

// The machine's time zone while it lives.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;
};

void PrintTo(const Stored& m, std::ostream* os) {
  *os << m.date << " " << ::testing::PrintToString(m.flags) << " " << m.bytes.size() << " bytes";
}

// Every message of every folder of the account, by folder in the server's order.
std::map<std::string, std::vector<Stored>> mailbox_of(const settings::Account& account) {
  auto client = mail::imap_connect(account);
  EXPECT_TRUE(client) << (client ? "" : client.error());
  std::map<std::string, std::vector<Stored>> folders;
  auto names = list_folder_names(**client);
  for (const std::string& name : *names) {
    auto examined = (*client)->examine(name);
    auto& messages = folders[name];
    if (!examined || examined->exists == 0) continue;
    auto fetched = (*client)->fetch("1:" + std::to_string(examined->exists),
                                    "(FLAGS INTERNALDATE BODY.PEEK[])");
    for (const auto& message : *fetched) {
      const auto date = imap::parse_date_time(message.internal_date.value_or(""));
      EXPECT_TRUE(date) << message.internal_date.value_or("no INTERNALDATE");
      Stored stored{*message.body(""), {}, date.value_or(0) / 1000};
      for (const std::string& flag : message.flags.value_or(std::vector<std::string>{})) {
        if (flag != "\\Recent") stored.flags.insert(flag);
      }
      messages.push_back(std::move(stored));
    }
  }
  return folders;
}

struct Recorder {
  std::mutex lock;
  std::vector<BackupProgress> events;
  ProgressSink sink() {
    return [this](const BackupProgress& p) {
      std::lock_guard guard(lock);
      events.push_back(p);
    };
  }
};

using BackupRoundTrip = testsupport::TempHomeTest;

TEST_F(BackupRoundTrip, AnAccountComesBackWholeAndOnlyOnce) {
  testsupport::DovecotOptions options;
  options.save_crlf = true;
  testsupport::Dovecot server(options);
  server.add_user("me", "secret");
  server.add_user("empty", "secret");
  const std::string big_body = [] {
    std::string body;
    while (body.size() < 20u << 20) body += "ligne de texte assez longue pour remplir vite\r\n";
    return body;
  }();
  const std::string long_header = [] {
    std::string lines;
    while (lines.size() < 70 * 1024) lines += "X-Filler: " + std::string(70, 'f') + "\r\n";
    return lines;
  }();
  // Bodies ending in no, one and two empty lines (the helper ends the body's last line),
  // quoted and unquoted "From " lines; dates of 2019 and 2024; every flag; a message with its
  // own "Status:" lines, unread on the server; one without Message-ID; one whose Message-ID
  // stands past 64 KiB of header; a line ending in CR CR LF.
  server.add_messages(
      "me", "INBOX",
      {{testsupport::simple_message("a@x.fr", "me@x.fr", "Un",
                                    "From here\r\n>From there\r\n>>From x\r\n> From y", 1709647629),
        1709647629, "S"},
       {testsupport::simple_message("b@x.fr", "me@x.fr", "Deux", "corps\r\n", 1546507800),
        1546507800, ""},
       {testsupport::simple_message("c@x.fr", "me@x.fr", "Gros", big_body, 1709647800), 1709647800,
        "FS"},
       {testsupport::simple_message("e@x.fr", "me@x.fr", "Trois", "fin\r\n\r\n", 1709647810),
        1709647810, "RS"},
       {"Status: RO\r\nX-Status: F\r\nMessage-ID: <statut@x>\r\nSubject: statut\r\n\r\n"
        "Status: O dans le corps\r\nligne CR CR LF\r\r\nfin\r\n",
        1546600000, "F"},
       {"From: a@x.fr\r\nSubject: sans identifiant\r\n\r\ncorps\r\n", 1546700000, "R"},
       {"From: a@x.fr\r\n" + long_header + "Message-ID: <loin@x>\r\nSubject: loin\r\n\r\nc\r\n",
        1546800000, ""}});
  server.add_messages(
      "me", "R&AOk-unions",
      {{testsupport::simple_message("d@x.fr", "me@x.fr", "Réunion", "ok\r\n", 1709647900),
        1709647900, ""}});
  settings::Account source = testsupport::test_account(server.port(), "a1");
  source.email = "me@x.fr";
  {
    // Appended as a client would, with CR LF; the last one without an end to its last line.
    auto client = mail::imap_connect(source);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->append("R&AOk-unions", "(\\Seen $Label1 Important)",
                                  "Message-ID: <app1@x>\r\nSubject: ajout\r\n\r\nFrom a\r\n\r\n"));
    ASSERT_TRUE((*client)->append("R&AOk-unions", "(\\Draft)",
                                  "Message-ID: <app2@x>\r\nSubject: bout\r\n\r\nfin"));
  }
  settings::Account target = testsupport::test_account(server.port(), "a2");
  target.username = "empty";

  Recorder exported;
  backup_export(source, home / "backup", {}, exported.sink());
  ASSERT_FALSE(exported.events.empty());
  EXPECT_EQ(exported.events.back().finished, "10 message(s) dans 2 dossier(s)");
  EXPECT_FALSE(exported.events.back().error);
  const auto folder = home / "backup" / "me@x.fr";
  EXPECT_TRUE(std::filesystem::exists(folder / "R%26AOk-unions.mbox"));
  {
    // The flags in the mbox convention, the message's own lines after them.
    std::ifstream in(folder / "INBOX.mbox", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\nStatus: O\nX-Status: F\nX-Keywords: \nStatus: RO\nX-Status: F\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nStatus: RO\nX-Status: A\nX-Keywords: \n"), std::string::npos);
  }

  int changed = 0;
  Recorder restored;
  restore_backup(target, folder, home / "spool", {}, restored.sink(), [&] { ++changed; });
  ASSERT_FALSE(restored.events.empty());
  EXPECT_EQ(restored.events.back().finished, "10 message(s) restauré(s), 0 déjà présent(s)");
  EXPECT_EQ(changed, 1);

  auto before = mailbox_of(source);
  auto after = mailbox_of(target);
  for (const auto& [name, messages] : before) {
    const auto& back = after[name];
    ASSERT_EQ(back.size(), messages.size()) << name;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::string& bytes = messages[i].bytes;
      const std::string& restored_bytes = back[i].bytes;
      const auto differs =
          std::mismatch(bytes.begin(), bytes.end(), restored_bytes.begin(), restored_bytes.end());
      EXPECT_TRUE(bytes == restored_bytes)
          << name << " #" << i << ": " << bytes.size() << " bytes, back " << restored_bytes.size()
          << ", first difference at " << (differs.first - bytes.begin()) << ": "
          << ::testing::PrintToString(bytes.substr(differs.first - bytes.begin(), 40)) << " / "
          << ::testing::PrintToString(
                 restored_bytes.substr(differs.second - restored_bytes.begin(), 40));
      EXPECT_EQ(back[i].flags, messages[i].flags) << name << " #" << i;
      EXPECT_EQ(back[i].date, messages[i].date) << name << " #" << i;
    }
  }
  // What the sources were made with, so that the comparison above compares something.
  ASSERT_EQ(before["INBOX"].size(), 7u);
  EXPECT_EQ(before["INBOX"][1].date, 1546507800);
  EXPECT_EQ(before["INBOX"][2].flags, (std::set<std::string>{"\\Flagged", "\\Seen"}));
  EXPECT_EQ(before["INBOX"][3].flags, (std::set<std::string>{"\\Answered", "\\Seen"}));
  EXPECT_TRUE(before["INBOX"][4].bytes.starts_with("Status: RO\r\nX-Status: F\r\n"));
  EXPECT_NE(before["INBOX"][4].bytes.find("CR CR LF\r\r\n"), std::string::npos);
  EXPECT_EQ(before["INBOX"][4].flags, (std::set<std::string>{"\\Flagged"}));
  EXPECT_EQ(before["R&AOk-unions"][1].flags,
            (std::set<std::string>{"\\Seen", "$Label1", "Important"}));

  // A second restore finds everything there, the message without Message-ID too.
  Recorder again;
  restore_backup(target, folder, home / "spool", {}, again.sink(), [] {});
  EXPECT_EQ(again.events.back().finished, "0 message(s) restauré(s), 10 déjà présent(s)");
  EXPECT_TRUE(mailbox_of(target) == after);

  // A cancelled restore says so, and is not an error.
  Recorder cancelled_run;
  std::stop_source stopped_before;
  stopped_before.request_stop();
  restore_backup(target, folder, home / "spool", stopped_before.get_token(), cancelled_run.sink(),
                 [] {});
  EXPECT_EQ(cancelled_run.events.back().finished,
            "Interrompue : 0 message(s) restauré(s), 0 déjà présent(s)");
  EXPECT_FALSE(cancelled_run.events.back().error);
}

// Dovecot reads no more than 10 MB of a header: past a field that long, it answers an empty
// Message-ID. Two restores put the message back once, found by its bytes.
TEST_F(BackupRoundTrip, AMessageWhoseIdTheServerDoesNotGiveIsRestoredOnce) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  server.add_user("empty", "secret");
  server.add_messages(
      "me", "INBOX",
      {{"From: a@x.fr\r\nX-Grand: " + std::string(10u << 20, 'x') +
            "\r\nMessage-ID: <grand@x>\r\nSubject: grand\r\n\r\ncorps\r\n",
        1709647629, ""},
       {testsupport::simple_message("b@x.fr", "me@x.fr", "petit", "c\r\n", 1709647700), 1709647700,
        ""}});
  settings::Account source = testsupport::test_account(server.port(), "a1");
  source.email = "me@x.fr";
  Recorder exported;
  backup_export(source, home / "backup", {}, exported.sink());
  ASSERT_EQ(exported.events.back().finished, "2 message(s) dans 1 dossier(s)");
  settings::Account target = testsupport::test_account(server.port(), "a2");
  target.username = "empty";
  const auto folder = home / "backup" / "me@x.fr";
  Recorder first;
  restore_backup(target, folder, home / "spool", {}, first.sink(), [] {});
  EXPECT_EQ(first.events.back().finished, "2 message(s) restauré(s), 0 déjà présent(s)");
  Recorder second;
  restore_backup(target, folder, home / "spool", {}, second.sink(), [] {});
  EXPECT_EQ(second.events.back().finished, "0 message(s) restauré(s), 2 déjà présent(s)");
  EXPECT_EQ(mailbox_of(target)["INBOX"].size(), 2u);
}

TEST_F(BackupRoundTrip, AnOlderBackupRestoresAsBefore) {
  const LocalZone paris("Europe/Paris");
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  settings::Account target = testsupport::test_account(server.port(), "a1");
  const auto dir = home / "old";
  std::filesystem::create_directories(dir);
  // As the earlier version wrote it: "Status: RO" for read mail only, the message's own
  // "Status:" line kept in the file and read as the flag.
  std::ofstream(dir / "INBOX.mbox", std::ios::binary)
      << "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nStatus: RO\nMessage-ID: <1@x>\n"
         "Subject: lu\n\ncorps\n\n\n"
         "From MAILER-DAEMON Wed Mar 06 08:00:00 2024\nMessage-ID: <2@x>\nStatus: O\n"
         "Subject: non lu\n\n>From ici\n\n\n";
  std::ofstream(dir / "dossiers.properties", std::ios::binary)
      << "#ORVELO Mail - fichier -> dossier IMAP\nINBOX.mbox=INBOX\n";
  Recorder restored;
  restore_backup(target, dir, home / "spool", {}, restored.sink(), [] {});
  EXPECT_EQ(restored.events.back().finished, "2 message(s) restauré(s), 0 déjà présent(s)");
  auto inbox = mailbox_of(target)["INBOX"];
  ASSERT_EQ(inbox.size(), 2u);
  // Separator lines without a zone are the local time, as they were written.
  EXPECT_EQ(inbox[0],
            (Stored{"Message-ID: <1@x>\r\nSubject: lu\r\n\r\ncorps\r\n", {"\\Seen"}, 1709644029}));
  EXPECT_EQ(inbox[1],
            (Stored{"Message-ID: <2@x>\r\nSubject: non lu\r\n\r\nFrom ici\r\n", {}, 1709708400}));
}

// Another program's file that leaves the "From " lines of bodies as they are and announces
// each body's length: every message comes back whole, its last line end included.
TEST_F(BackupRoundTrip, CountedBodiesOfAnotherProgramComeBackWhole) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  settings::Account target = testsupport::test_account(server.port(), "a1");
  const auto dir = home / "other";
  std::filesystem::create_directories(dir);
  const std::string first = "From now on, all is well.\n>From a quote\n";
  const std::string second = "From here\n";
  std::ofstream(dir / "INBOX.mbox", std::ios::binary)
      << "From sender@x.fr Tue Mar  5 14:07:09 2024 +0000\nMessage-ID: <1@x>\nContent-Length: "
      << first.size() << "\n\n"
      << first << "\nFrom sender@x.fr Wed Mar  6 08:00:00 2024 +0000\n"
      << "Message-ID: <2@x>\nContent-Length: " << second.size() << "\n\n"
      << second;
  Recorder restored;
  restore_backup(target, dir, home / "spool", {}, restored.sink(), [] {});
  EXPECT_EQ(restored.events.back().finished, "2 message(s) restauré(s), 0 déjà présent(s)");
  auto inbox = mailbox_of(target)["INBOX"];
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].bytes,
            "Message-ID: <1@x>\r\nContent-Length: 40\r\n\r\n"
            "From now on, all is well.\r\n>From a quote\r\n");
  EXPECT_EQ(inbox[1].bytes, "Message-ID: <2@x>\r\nContent-Length: 10\r\n\r\nFrom here\r\n");
}

// Backed up in Paris, restored in New York: every message keeps its instant, both of those
// at 02:30 in Paris on the night the hour repeats, and its date comes from the separator line,
// not from its Date header.
TEST_F(BackupRoundTrip, DatesKeepTheirInstantAcrossTimeZones) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  server.add_user("ny", "secret");
  const std::int64_t instants[] = {1729989000, 1729992600, 1709681400};
  std::vector<testsupport::MaildirMessage> messages;
  for (const std::int64_t when : instants) {
    const std::string n = std::to_string(when);
    messages.push_back(
        {testsupport::simple_message("a@x.fr", "me@x.fr", n, "corps\r\n", when - 3 * 86400 + 7),
         when, ""});
  }
  server.add_messages("me", "INBOX", messages);
  settings::Account source = testsupport::test_account(server.port(), "a1");
  source.email = "me@x.fr";
  settings::Account target = testsupport::test_account(server.port(), "a2");
  target.username = "ny";
  {
    const LocalZone paris("Europe/Paris");
    Recorder exported;
    backup_export(source, home / "backup", {}, exported.sink());
    ASSERT_EQ(exported.events.back().finished, "3 message(s) dans 1 dossier(s)");
  }
  {
    const LocalZone new_york("America/New_York");
    Recorder restored;
    restore_backup(target, home / "backup" / "me@x.fr", home / "spool", {}, restored.sink(), [] {});
    ASSERT_EQ(restored.events.back().finished, "3 message(s) restauré(s), 0 déjà présent(s)");
  }
  const auto inbox = mailbox_of(target)["INBOX"];
  ASSERT_EQ(inbox.size(), 3u);
  for (std::size_t i = 0; i < inbox.size(); ++i) EXPECT_EQ(inbox[i].date, instants[i]) << i;
}

// Two messages without Message-ID whose header and size are the same, their bodies not: one of
// them on the server already, the other one is restored, whichever the file holds first.
TEST_F(BackupRoundTrip, MessagesWithoutIdThatDifferInTheirBodiesOnlyAreTwo) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  server.add_user("target", "secret");
  const std::string header = "From: a@x.fr\r\nSubject: sans identifiant\r\n\r\n";
  const testsupport::MaildirMessage first{header + "corps 1\r\n", 1709647629, ""};
  const testsupport::MaildirMessage second{header + "corps 2\r\n", 1709647629, ""};
  server.add_messages("me", "INBOX", {second, first});
  server.add_messages("target", "INBOX", {first});
  settings::Account source = testsupport::test_account(server.port(), "a1");
  source.email = "me@x.fr";
  settings::Account target = testsupport::test_account(server.port(), "a2");
  target.username = "target";

  Recorder exported;
  backup_export(source, home / "backup", {}, exported.sink());
  ASSERT_FALSE(exported.events.back().error);
  Recorder restored;
  restore_backup(target, home / "backup" / "me@x.fr", home / "spool", {}, restored.sink(), [] {});
  EXPECT_EQ(restored.events.back().finished, "1 message(s) restauré(s), 1 déjà présent(s)");
  std::multiset<std::string> bodies;
  auto mailbox = mailbox_of(target);
  for (const Stored& message : mailbox["INBOX"]) bodies.insert(message.bytes);
  EXPECT_EQ(bodies, (std::multiset<std::string>{first.raw, second.raw}));
}

TEST_F(BackupRoundTrip, BrokenFilesRestoreWhatTheyCanAndSaySo) {
  const LocalZone paris("Europe/Paris");
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  settings::Account target = testsupport::test_account(server.port(), "a1");
  const auto dir = home / "b";
  std::filesystem::create_directories(dir);
  // A file whose last message has no final LF.
  std::ofstream(dir / "Archives.mbox", std::ios::binary)
      << "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nMessage-ID: <1@x>\nSubject: un\n\ncorps\n\n"
         "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nMessage-ID: <2@x>\nSubject: deu";
  // Another program's file whose last message lacks the empty line after it.
  std::ofstream(dir / "Autre.mbox", std::ios::binary)
      << "From x@y Tue Jan  1 14:07:09 2019\r\nMessage-ID: <3@x>\r\n\r\ncorps\r\n";
  // A separator line without a date: the Date header dates the message.
  std::ofstream(dir / "Entete.mbox", std::ios::binary)
      << "From inconnu\nDate: Thu, 03 Jan 2019 10:00:00 +0000\nSubject: x\n\ny\n";
  // Separators followed by empty lines only, around a true message.
  std::ofstream(dir / "Hostile.mbox", std::ios::binary)
      << "From a\n\nFrom b\n\n\n\nFrom c Thu Jan  3 09:30:00 2019\nSubject: vrai\n\ncorps\nFrom "
         "d\n";
  std::ofstream(dir / "Vide.mbox", std::ios::binary) << "";
  std::ofstream(dir / "Bruit.mbox", std::ios::binary) << std::string("\x01\xff\x17 garbage", 12);

  Recorder restored;
  restore_backup(target, dir, home / "spool", {}, restored.sink(), [] {});
  ASSERT_FALSE(restored.events.empty());
  const auto& last = restored.events.back();
  EXPECT_FALSE(last.error);
  EXPECT_EQ(last.finished,
            "5 message(s) restauré(s), 0 déjà présent(s) ; Bruit.mbox : aucun message lisible ; "
            "Hostile.mbox : 3 message(s) vide(s) ignoré(s)");
  auto mailbox = mailbox_of(target);
  ASSERT_EQ(mailbox["Archives"].size(), 2u);
  EXPECT_EQ(mailbox["Archives"][1].bytes, "Message-ID: <2@x>\r\nSubject: deu");
  ASSERT_EQ(mailbox["Autre"].size(), 1u);
  EXPECT_EQ(mailbox["Autre"][0].bytes, "Message-ID: <3@x>\r\n\r\ncorps\r\n");
  EXPECT_EQ(mailbox["Autre"][0].date, 1546348029);
  ASSERT_EQ(mailbox["Entete"].size(), 1u);
  EXPECT_EQ(mailbox["Entete"][0].date, 1546509600);
  ASSERT_EQ(mailbox["Hostile"].size(), 1u);
  EXPECT_EQ(mailbox["Hostile"][0].bytes, "Subject: vrai\r\n\r\ncorps\r\n");
  EXPECT_EQ(mailbox["Hostile"][0].date, 1546504200);
  // The empty folder is made, as it was.
  EXPECT_TRUE(mailbox.contains("Vide"));
}

// Folders of a server without prefix go under the "INBOX." of a server that keeps them there,
// and back; a folder the server refuses is named and the others are restored.
TEST_F(BackupRoundTrip, FoldersFollowTheServersNamespace) {
  testsupport::Dovecot slash;
  testsupport::Dovecot dot(testsupport::DovecotOptions{testsupport::Hierarchy::InboxDot});
  slash.add_user("me", "secret");
  slash.add_user("back", "secret");
  dot.add_user("me", "secret");
  const auto one = [](const std::string& subject) {
    return std::vector<testsupport::MaildirMessage>{
        {testsupport::simple_message("a@x.fr", "me@x.fr", subject, "corps\r\n", 1709647629),
         1709647629, "S"}};
  };
  slash.add_messages("me", "INBOX", one("boîte"));
  slash.add_messages("me", "Sent", one("envoyé"));
  slash.add_messages("me", "Clients/Acme", one("acme"));
  settings::Account source = testsupport::test_account(slash.port(), "a1");
  source.email = "me@x.fr";
  Recorder exported;
  backup_export(source, home / "backup", {}, exported.sink());
  ASSERT_EQ(exported.events.back().finished, "3 message(s) dans 3 dossier(s)");
  const auto folder = home / "backup" / "me@x.fr";
  // A folder no server takes: a name with an empty level.
  std::ofstream(folder / "Refus.mbox", std::ios::binary)
      << "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nSubject: refus\n\nx\n\n\n";
  std::ofstream(folder / "dossiers.properties", std::ios::app) << "Refus.mbox=Refus//Vide\n";

  settings::Account onto_dot = testsupport::test_account(dot.port(), "a2");
  Recorder restored;
  restore_backup(onto_dot, folder, home / "spool", {}, restored.sink(), [] {});
  ASSERT_FALSE(restored.events.empty());
  const auto& last = restored.events.back();
  EXPECT_TRUE(last.error);
  ASSERT_TRUE(last.finished);
  EXPECT_TRUE(last.finished->starts_with(
      "3 message(s) restauré(s), 0 déjà présent(s) ; Dépôt dans « INBOX.Refus..Vide » : "))
      << *last.finished;
  auto on_dot = mailbox_of(onto_dot);
  EXPECT_EQ(on_dot["INBOX"].size(), 1u);
  EXPECT_EQ(on_dot["INBOX.Sent"].size(), 1u);
  EXPECT_EQ(on_dot["INBOX.Clients.Acme"].size(), 1u);

  // And back onto a server without prefix.
  std::filesystem::remove_all(folder);
  source = onto_dot;
  source.email = "me@x.fr";
  Recorder exported_again;
  backup_export(source, home / "backup", {}, exported_again.sink());
  EXPECT_FALSE(exported_again.events.back().error) << *exported_again.events.back().finished;
  settings::Account back = testsupport::test_account(slash.port(), "a3");
  back.username = "back";
  Recorder restored_back;
  restore_backup(back, folder, home / "spool", {}, restored_back.sink(), [] {});
  EXPECT_EQ(restored_back.events.back().finished, "3 message(s) restauré(s), 0 déjà présent(s)");
  auto on_slash = mailbox_of(back);
  EXPECT_EQ(on_slash["INBOX"].size(), 1u);
  EXPECT_EQ(on_slash["Sent"].size(), 1u);
  EXPECT_EQ(on_slash["Clients/Acme"].size(), 1u);
}

TEST_F(BackupRoundTrip, ACancelKeepsTheEarlierBackupWhole) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  std::vector<testsupport::MaildirMessage> many;
  for (int i = 0; i < 60; ++i) {
    many.push_back({testsupport::simple_message("a@x.fr", "me@x.fr", "n" + std::to_string(i),
                                                "corps\r\n", 1709647629 + i),
                    1709647629 + i, ""});
  }
  server.add_messages("me", "INBOX", many);
  settings::Account source = testsupport::test_account(server.port(), "a1");
  source.email = "me@x.fr";

  Recorder first;
  backup_export(source, home / "backup", {}, first.sink());
  const auto inbox = home / "backup" / "me@x.fr" / "INBOX.mbox";
  std::ifstream in(inbox, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(whole.empty());

  // A second backup cancelled after its first chunk of the inbox.
  Recorder second;
  std::stop_source cancel;
  ProgressSink sink = [&](const BackupProgress& p) {
    second.sink()(p);
    if (!p.finished && p.folder == "INBOX") cancel.request_stop();
  };
  backup_export(source, home / "backup", cancel.get_token(), sink);
  ASSERT_FALSE(second.events.empty());
  EXPECT_FALSE(second.events.back().error);
  // It counts what it saved: the 25 messages it wrote went with the part it dropped.
  EXPECT_EQ(
      second.events.back().finished,
      "Interrompue : 0 message(s) dans 0 dossier(s) (copie précédente de « INBOX » conservée)");
  std::ifstream again(inbox, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), whole);
}

// An interrupted backup names the folder it cut short, and the folders it did not reach: the
// first five, their names decoded, and how many.
TEST_F(BackupRoundTrip, AnInterruptedBackupNamesWhatItLeftOut) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  std::vector<testsupport::MaildirMessage> messages;
  for (int i = 0; i < 30; ++i) {
    messages.push_back({testsupport::simple_message("a@x.fr", "me@x.fr", "n" + std::to_string(i),
                                                    "corps\r\n", 1709647629 + i),
                        1709647629 + i, ""});
  }
  for (const char* folder : {"INBOX", "A", "B", "C", "D", "E", "F", "R&AOk-unions"}) {
    server.add_messages("me", folder, messages);
  }
  settings::Account source = testsupport::test_account(server.port(), "a1");
  source.email = "me@x.fr";
  std::vector<std::string> order;
  {
    auto client = mail::imap_connect(source);
    ASSERT_TRUE(client);
    order = list_folder_names(**client).value();
  }
  ASSERT_EQ(order.size(), 8u);
  // Cancelled after the first chunk, 25 messages, of the first folder listed.
  Recorder events;
  std::stop_source cancel;
  backup_export(source, home / "backup", cancel.get_token(), [&](const BackupProgress& p) {
    events.sink()(p);
    if (!p.finished) cancel.request_stop();
  });
  const auto shown = [](const std::string& name) {
    return "« " + (name == "R&AOk-unions" ? std::string("Réunions") : name) + " »";
  };
  std::string expected = "Interrompue : 25 message(s) dans 1 dossier(s) ; " + shown(order[0]) +
                         " incomplet ; 7 dossier(s) non sauvegardé(s) : ";
  for (std::size_t i = 1; i <= 5; ++i) expected += (i > 1 ? ", " : "") + shown(order[i]);
  expected += ", …";
  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(events.events.back().finished, expected);
  EXPECT_FALSE(events.events.back().error);
}

TEST_F(BackupRoundTrip, ACancelWithinAChunkDropsTheWholeChunk) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  const std::string big(20u << 20, 'x');
  std::vector<testsupport::MaildirMessage> messages;
  for (int i = 0; i < 5; ++i) {
    const std::string body = i == 1 || i == 2 ? big : "court";
    messages.push_back({testsupport::simple_message("a@x.fr", "me@x.fr", "n" + std::to_string(i),
                                                    body, 1709647629 + i),
                        1709647629 + i, ""});
  }
  server.add_messages("me", "INBOX", messages);
  settings::Account source = testsupport::test_account(server.port(), "a1");
  source.email = "me@x.fr";
  const auto folder = home / "backup" / "me@x.fr";

  // Cancelled while the big messages are on their way: once the file being written holds
  // part of them.
  std::atomic<bool> over = false;
  std::stop_source cancel;
  std::thread watcher([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!over && std::chrono::steady_clock::now() < limit) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with(".INBOX.mbox") &&
            entry.file_size(error) > (5u << 20)) {
          cancel.request_stop();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Recorder events;
  backup_export(source, home / "backup", cancel.get_token(), events.sink());
  over = true;
  testsupport::within("the thread that cancels", [&] { watcher.join(); });

  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(events.events.size(), 1u) << "no chunk was whole";
  EXPECT_EQ(events.events.back().finished,
            "Interrompue : 0 message(s) dans 1 dossier(s) ; « INBOX » incomplet");
  EXPECT_FALSE(events.events.back().error);
  // Nothing of the chunk stays: no message cut in the middle.
  EXPECT_EQ(std::filesystem::file_size(folder / "INBOX.mbox"), 0u);
}

}  // namespace
}  // namespace ovmail::backup
