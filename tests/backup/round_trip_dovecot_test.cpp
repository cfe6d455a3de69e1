#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/commands.h"
#include "backup/export.h"
#include "backup/naming.h"
#include "backup/progress.h"
#include "backup/restore.h"
#include "mail/session.h"
#include "support/dovecot.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace ovmail::backup {
namespace {

// Every message of every folder of the account, by folder in the server's order, with its read
// flag.
std::map<std::string, std::vector<std::pair<std::string, bool>>> mailbox_of(
    const settings::Account& account) {
  auto client = mail::imap_connect(account);
  EXPECT_TRUE(client) << (client ? "" : client.error());
  std::map<std::string, std::vector<std::pair<std::string, bool>>> folders;
  auto names = list_folder_names(**client);
  for (const std::string& name : *names) {
    auto examined = (*client)->examine(name);
    auto& messages = folders[name];
    if (!examined || examined->exists == 0) continue;
    auto fetched = (*client)->fetch("1:" + std::to_string(examined->exists), "(FLAGS BODY.PEEK[])");
    for (const auto& message : *fetched) {
      const bool seen = message.flags && std::find(message.flags->begin(), message.flags->end(),
                                                   "\\Seen") != message.flags->end();
      messages.emplace_back(*message.body(""), seen);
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
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  server.add_user("empty", "secret");
  const std::string big_body = [] {
    std::string body;
    while (body.size() < 20u << 20) body += "ligne de texte assez longue pour remplir vite\r\n";
    return body;
  }();
  // Bodies ending in no, one and two empty lines (the helper ends the body's last line),
  // quoted and unquoted "From " lines.
  server.add_messages(
      "me", "INBOX",
      {{testsupport::simple_message("a@x.fr", "me@x.fr", "Un",
                                    "From here\r\n>From there\r\n>>From x\r\n> From y", 1709647629),
        1709647629, "S"},
       {testsupport::simple_message("b@x.fr", "me@x.fr", "Deux", "corps\r\n", 1709647700),
        1709647700, ""},
       {testsupport::simple_message("c@x.fr", "me@x.fr", "Gros", big_body, 1709647800), 1709647800,
        "S"},
       {testsupport::simple_message("e@x.fr", "me@x.fr", "Trois", "fin\r\n\r\n", 1709647810),
        1709647810, "S"}});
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
    ASSERT_TRUE((*client)->append("R&AOk-unions", "(\\Seen)",
                                  "Message-ID: <app1@x>\r\nSubject: ajout\r\n\r\nFrom a\r\n\r\n"));
    ASSERT_TRUE((*client)->append("R&AOk-unions", "()",
                                  "Message-ID: <app2@x>\r\nSubject: bout\r\n\r\nfin"));
  }
  settings::Account target = testsupport::test_account(server.port(), "a2");
  target.username = "empty";

  Recorder exported;
  backup_export(source, home / "backup", {}, exported.sink());
  ASSERT_FALSE(exported.events.empty());
  EXPECT_EQ(exported.events.back().finished, "7 message(s) dans 2 dossier(s)");
  EXPECT_FALSE(exported.events.back().error);
  const auto folder = home / "backup" / "me@x.fr";
  EXPECT_TRUE(std::filesystem::exists(folder / "R%26AOk-unions.mbox"));

  int changed = 0;
  Recorder restored;
  restore_backup(target, folder, home / "spool", {}, restored.sink(), [&] { ++changed; });
  ASSERT_FALSE(restored.events.empty());
  EXPECT_EQ(restored.events.back().finished, "7 message(s) restauré(s), 0 déjà présent(s)");
  EXPECT_EQ(changed, 1);

  auto before = mailbox_of(source);
  auto after = mailbox_of(target);
  for (const auto& [name, messages] : before) {
    const auto& back = after[name];
    ASSERT_EQ(back.size(), messages.size()) << name;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& [bytes, seen] = messages[i];
      const auto& [restored_bytes, restored_seen] = back[i];
      const auto differs =
          std::mismatch(bytes.begin(), bytes.end(), restored_bytes.begin(), restored_bytes.end());
      EXPECT_TRUE(bytes == restored_bytes)
          << name << " #" << i << ": " << bytes.size() << " bytes, back " << restored_bytes.size()
          << ", first difference at " << (differs.first - bytes.begin()) << ": "
          << ::testing::PrintToString(bytes.substr(differs.first - bytes.begin(), 40)) << " / "
          << ::testing::PrintToString(
                 restored_bytes.substr(differs.second - restored_bytes.begin(), 40));
      EXPECT_EQ(seen, restored_seen) << name << " #" << i;
    }
  }

  // A second restore finds everything there.
  Recorder again;
  restore_backup(target, folder, home / "spool", {}, again.sink(), [] {});
  EXPECT_EQ(again.events.back().finished, "0 message(s) restauré(s), 7 déjà présent(s)");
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

TEST_F(BackupRoundTrip, BrokenFilesRestoreWhatTheyCanAndSaySo) {
  testsupport::Dovecot server;
  server.add_user("me", "secret");
  settings::Account target = testsupport::test_account(server.port(), "a1");
  const auto dir = home / "b";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "Archives.mbox", std::ios::binary)
      << "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nMessage-ID: <1@x>\nSubject: un\n\ncorps\n\n"
         "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nMessage-ID: <2@x>\nSubject: deu";
  // Another program's file whose last message lacks the empty line after it.
  std::ofstream(dir / "Autre.mbox", std::ios::binary)
      << "From x@y Tue Mar 05 14:07:09 2024\r\nMessage-ID: <3@x>\r\n\r\ncorps\r\n";
  std::ofstream(dir / "Vide.mbox", std::ios::binary) << "";
  std::ofstream(dir / "Bruit.mbox", std::ios::binary) << std::string("\x01\xff\x17 garbage", 12);

  Recorder restored;
  restore_backup(target, dir, home / "spool", {}, restored.sink(), [] {});
  ASSERT_FALSE(restored.events.empty());
  const auto& last = restored.events.back();
  EXPECT_FALSE(last.error);
  EXPECT_EQ(
      last.finished,
      "2 message(s) restauré(s), 0 déjà présent(s) ; Archives.mbox : dernier message tronqué, "
      "ignoré ; Bruit.mbox : aucun message lisible ; Vide.mbox : aucun message lisible");
  auto mailbox = mailbox_of(target);
  EXPECT_EQ(mailbox["Archives"].size(), 1u);
  ASSERT_EQ(mailbox["Autre"].size(), 1u);
  EXPECT_EQ(mailbox["Autre"][0].first, "Message-ID: <3@x>\r\n\r\ncorps\r\n");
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
  EXPECT_EQ(
      second.events.back().finished,
      "Interrompue : 25 message(s) dans 1 dossier(s) (copie précédente de « INBOX » conservée)");
  std::ifstream again(inbox, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), whole);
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
  watcher.join();

  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(events.events.size(), 1u) << "no chunk was whole";
  EXPECT_EQ(events.events.back().finished, "Interrompue : 0 message(s) dans 1 dossier(s)");
  EXPECT_FALSE(events.events.back().error);
  // Nothing of the chunk stays: no message cut in the middle.
  EXPECT_EQ(std::filesystem::file_size(folder / "INBOX.mbox"), 0u);
}

}  // namespace
}  // namespace ovmail::backup
