// The folder tree, the message lists and the raw-message fetch against a real Dovecot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "imap/client.h"
#include "mail/cache.h"
#include "mail/engine.h"
#include "mail/folders.h"
#include "mail/list_commands.h"
#include "mail/raw_fetch.h"
#include "mail/session.h"
#include "mail/slot.h"
#include "support/dovecot.h"
#include "support/error_of.h"
#include "support/fake_imap_server.h"
#include "support/temp_home.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;

namespace ovmail::mail {
namespace {

using testsupport::error_of;

using testsupport::Dovecot;
using testsupport::DovecotOptions;
using testsupport::Hierarchy;
using testsupport::MaildirMessage;

constexpr const char* kPassword = "pw\"\\";    // quotes and backslashes must survive LOGIN
constexpr std::int64_t kBase = 1'700'000'000;  // seconds; message i is dated kBase + i minutes

class MailboxTest : public testsupport::TempHomeTest {
 protected:
  // A private Dovecot with the user "me", trusted through the test CA.
  static Dovecot start_server(DovecotOptions options = {}) {
    testsupport::TestCa::shared();
    Dovecot server(std::move(options));
    server.add_user("me", kPassword);
    return server;
  }

  // An engine with one account on `server`, as the settings would make it.
  void add_account(const Dovecot& server, const std::string& user) {
    add_account(server.port(), user, kPassword);
  }
  void add_account(std::uint16_t port, const std::string& user, const std::string& password) {
    settings::Account account;
    account.id = "a1";
    account.name = "Perso";
    account.email = user + "@example.org";
    account.username = user;
    account.password = password;
    account.imapHost = "localhost";
    account.imapPort = port;
    account.imapSsl = true;
    engine.rebuild({account}, {});
  }

  // The commands as the account's queue runs them.
  Json folders(const std::string& account) {
    return mail::folders(*engine.slot(account), account, {});
  }
  Json messages(const std::string& account, const std::string& folder,
                std::optional<std::uint32_t> limit) {
    return mail::messages(*engine.slot(account), account, folder, limit, {});
  }

  Engine engine;
};

// The raw fetch as the message commands use it on bytes that proved readable.
RawBytes fetch_kept(Engine& engine, const std::string& account, const std::string& folder,
                    std::uint32_t uid) {
  std::optional<RawMessage> raw = cached_raw_message(engine, account, folder, uid);
  if (!raw) raw = fetch_raw_from_server(*engine.slot(account), account, folder, uid, {});
  keep_raw_message(engine, *raw);
  return raw->bytes;
}

std::string folder_lines(const Json& folders) {
  std::string out;
  for (const auto& f : folders) {
    out += f["path"].get<std::string>() + "|" + f["name"].get<std::string>() + "|" +
           std::to_string(f["depth"].get<std::uint64_t>()) + "|" + f["role"].get<std::string>() +
           "|" + std::to_string(f["unread"].get<std::uint32_t>()) + "|" +
           f["duplicateOf"].get<std::string>() + "\n";
  }
  return out;
}

TEST_F(MailboxTest, FolderTreeOfAnInboxDotAccount) {
  Dovecot server = start_server(
      DovecotOptions{Hierarchy::InboxDot, {{"Sent", "\\Sent"}, {"Papierkorb", "\\Trash"}}});
  for (const char* folder : {"INBOX.Sent", "INBOX.Drafts", "INBOX.Papierkorb", "INBOX.Trash",
                             "INBOX.Spam", "INBOX.Clients", "INBOX.Clients.Acme"}) {
    server.add_folder("me", folder);
  }
  auto unseen = [](int n) {
    std::vector<MaildirMessage> list;
    for (int i = 0; i < n; ++i) {
      list.push_back({testsupport::simple_message("a@x.fr", "me@example.org", "m", "b", kBase + i),
                      kBase + i, ""});
    }
    return list;
  };
  server.add_messages("me", "INBOX", unseen(3));
  server.add_messages("me", "INBOX.Clients.Acme", unseen(2));
  server.add_messages("me", "INBOX.Spam", unseen(4));
  add_account(server, "me");

  Json answer = folders("a1");
  EXPECT_EQ(folder_lines(answer),
            "INBOX|Boîte de réception|0|inbox|3|\n"
            "INBOX.Drafts|Brouillons|0|drafts|0|\n"
            "INBOX.Sent|Envoyés|0|sent|0|\n"
            "INBOX.Spam|Indésirables|0|junk|0|\n"
            "INBOX.Papierkorb|Corbeille|0|trash|0|\n"
            "INBOX.Clients|Clients|0||0|\n"
            "INBOX.Clients.Acme|Acme|1||2|\n"
            "INBOX.Trash|Trash (doublon)|0||0|trash\n")
      << server.log();
  // The cache answers the same list without the server.
  server.stop();
  EXPECT_EQ(dump_json(cached_folders("a1")), dump_json(answer));
  auto slot = engine.slot("a1");
  EXPECT_EQ(slot->folders.front(), (std::pair<std::string, std::string>{"INBOX", "inbox"}));
}

TEST_F(MailboxTest, FolderTreeOfASlashAccountAndAFailedLogin) {
  Dovecot server = start_server(DovecotOptions{Hierarchy::Slash, {{"Sent", "\\Sent"}}});
  for (const char* folder : {"Sent", "Brouillons", "Archives", "Archives/2023", "Sent Messages"}) {
    server.add_folder("me", folder);
  }
  add_account(server, "me");
  EXPECT_EQ(folder_lines(folders("a1")),
            "INBOX|Boîte de réception|0|inbox|0|\n"
            "Brouillons|Brouillons|0|drafts|0|\n"
            "Sent|Envoyés|0|sent|0|\n"
            "Archives|Archives|0|archive|0|\n"
            "Archives/2023|2023|1||0|\n"
            "Sent Messages|Sent Messages (doublon)|0||0|sent\n");
  // A refused login answers the connection text and leaves the cached list as it was.
  auto before = read_file(account_cache_dir("a1") / "dossiers.json");
  auto slot = engine.slot("a1");
  slot->session.reset();
  slot->account.password = "wrong";
  const std::string error = error_of([&] { folders("a1"); });
  EXPECT_TRUE(error.starts_with("Perso : identification refusée (no response: ")) << error;
  EXPECT_EQ(read_file(account_cache_dir("a1") / "dossiers.json"), before);
}

std::string header_message(const std::string& headers, const std::string& subject,
                           std::int64_t date) {
  return "From: Expéditeur <sender@shop.fr>\r\nTo: Moi <me@example.org>, other@x.fr\r\n"
         "Subject: " +
         subject + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n" + headers + "\r\nBody " +
         std::to_string(date) + "\r\n";
}

TEST_F(MailboxTest, NewestMessagesWithTheirMarksThenTheCache) {
  Dovecot server = start_server();
  std::vector<MaildirMessage> inbox;
  for (int i = 0; i < 995; ++i) {
    inbox.push_back(
        {testsupport::simple_message("a@x.fr", "me@example.org", "Message " + std::to_string(i),
                                     "b", kBase + i * 60),
         kBase + i * 60, i % 2 ? "S" : ""});
  }
  // The five newest show what a row carries.
  auto at = [](int i) { return kBase + (995 + i) * 60; };
  inbox.push_back({header_message("List-Unsubscribe: <mailto:u@shop.fr>\r\n"
                                  "X-Mailchimp-Campaign: 42\r\n",
                                  "Les soldes", at(0)),
                   at(0), "S"});
  inbox.push_back(
      {"From: Banque <no-reply@banque.fr>\r\nTo: me@example.org\r\n"
       "Subject: =?UTF-8?Q?Relev=C3=A9_disponible?=\r\n\r\nx\r\n",
       at(1), "F"});
  inbox.push_back({header_message("Content-Type: multipart/mixed; boundary=b\r\n",
                                  "=?ISO-8859-1?Q?R=E9union_=E0_10h?=", at(2)),
                   at(2), "RS"});
  inbox.push_back(
      {"From: paul@ami.fr\r\nTo: me@example.org\r\nSubject: Dîner samedi\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nSalut\r\n",
       at(3), ""});
  inbox.push_back({header_message("", "Même date", at(3)), at(3), ""});
  server.add_messages("me", "INBOX", inbox);
  add_account(server, "me");

  Json list = messages("a1", "INBOX", std::nullopt);
  ASSERT_EQ(list.size(), 150u);
  // Same date: the higher UID first.
  EXPECT_EQ(list[0]["uid"], 1000);
  EXPECT_EQ(list[1]["uid"], 999);
  EXPECT_EQ(list[149]["uid"], 851);
  EXPECT_EQ(list[1]["subject"], "Dîner samedi");
  EXPECT_EQ(list[1]["category"], 0);
  EXPECT_EQ(list[1]["seen"], false);
  EXPECT_EQ(list[2]["subject"], "Réunion à 10h");
  EXPECT_EQ(list[2]["answered"], true);
  EXPECT_EQ(list[2]["seen"], true);
  EXPECT_EQ(list[2]["hasAttachment"], true);
  EXPECT_EQ(list[2]["fromName"], "Expéditeur");
  EXPECT_EQ(list[2]["to"], "Moi me@example.org,  other@x.fr");
  EXPECT_EQ(list[3]["subject"], "Relevé disponible");
  EXPECT_EQ(list[3]["flagged"], true);
  EXPECT_EQ(list[3]["category"], 2);
  EXPECT_EQ(list[4]["subject"], "Les soldes");
  EXPECT_EQ(list[4]["category"], 1);
  EXPECT_EQ(list[4]["date"], at(0) * 1000);
  EXPECT_GT(list[4]["size"].get<std::uint32_t>(), 100u);
  EXPECT_EQ(list[5]["seen"], false);  // message 994: even index, unseen
  EXPECT_EQ(list[6]["seen"], true);

  EXPECT_EQ(messages("a1", "INBOX", 0).size(), 1u);
  server.stop();
  // The cache holds the last list fetched (the limit 0 one), read without the server.
  EXPECT_EQ(cached_messages("a1", "INBOX").size(), 1u);
}

TEST_F(MailboxTest, EmptyFolderAndUnknownFolder) {
  Dovecot server = start_server();
  server.add_folder("me", "Vide");
  add_account(server, "me");
  EXPECT_EQ(dump_json(messages("a1", "Vide", std::nullopt)), "[]");
  EXPECT_EQ(dump_json(cached_messages("a1", "Vide")), "[]");
  const std::string error = error_of([&] { messages("a1", "Absent", std::nullopt); });
  EXPECT_TRUE(error.starts_with("Ouverture de « Absent » : no response: ")) << error;
  EXPECT_FALSE(engine.slot("a1")->session);
  EXPECT_EQ(error_of([&] { messages("nobody", "INBOX", std::nullopt); }), "Compte inconnu");
}

TEST_F(MailboxTest, RawFetchRingThenFileThenServer) {
  Dovecot server = start_server();
  std::vector<MaildirMessage> inbox;
  for (int i = 0; i < 13; ++i) {
    inbox.push_back({testsupport::simple_message("a@x.fr", "me@example.org",
                                                 "M" + std::to_string(i + 1), "b", kBase + i),
                     kBase + i, ""});
  }
  server.add_messages("me", "INBOX", inbox);
  add_account(server, "me");

  auto first = fetch_kept(engine, "a1", "INBOX", 1);
  EXPECT_NE(first->find("Subject: M1"), std::string::npos);
  EXPECT_TRUE(fs::exists(raw_message_path("a1", "INBOX", 1)));
  // The second read comes from the ring: the same buffer.
  EXPECT_EQ(fetch_kept(engine, "a1", "INBOX", 1), first);
  for (std::uint32_t uid = 2; uid <= 13; ++uid) fetch_kept(engine, "a1", "INBOX", uid);
  EXPECT_EQ(engine.recent_raw_keys().size(), Engine::kRecentRawLimit);
  EXPECT_EQ(engine.recent_raw_keys().back(), "a1|INBOX|2");

  // Without the server, the first message comes back from its file and enters the ring again.
  server.stop();
  auto again = fetch_kept(engine, "a1", "INBOX", 1);
  EXPECT_NE(again, first);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(engine.recent_raw_keys().front(), "a1|INBOX|1");
  EXPECT_THROW(fetch_kept(engine, "a1", "INBOX", 14), Error);
}

TEST_F(MailboxTest, RawFetchOfAMissingUidDropsTheSession) {
  Dovecot server = start_server();
  server.add_messages(
      "me", "INBOX",
      {{testsupport::simple_message("a@x.fr", "b@x.fr", "s", "b", kBase), kBase, ""}});
  add_account(server, "me");
  EXPECT_EQ(error_of([&] { fetch_kept(engine, "a1", "INBOX", 99); }),
            "Message introuvable sur le serveur (supprimé ou déplacé ?)");
  EXPECT_FALSE(engine.slot("a1")->session);
  EXPECT_FALSE(fs::exists(raw_message_path("a1", "INBOX", 99)));
  // An empty cached file is a message too, answered without the server.
  fs::create_directories(raw_message_path("a1", "INBOX", 5).parent_path());
  std::ofstream(raw_message_path("a1", "INBOX", 5)).close();
  server.stop();
  EXPECT_EQ(*fetch_kept(engine, "a1", "INBOX", 5), "");
}

// A message past the body cap is refused when its size is announced: the user reads why, the
// session goes, and nothing of it is kept.
TEST_F(MailboxTest, RawFetchOfAMessagePastTheBodyCapSaysSo) {
  testsupport::FakeImapServer server({{
      testsupport::greeting(),
      "C: A1 LOGIN \"me\" \"pw\"",
      "S: A1 OK Logged in",
      "C: A2 SELECT \"INBOX\"",
      "S: * 1 EXISTS",
      "S: A2 OK Select completed",
      "C: A3 UID FETCH 7 (UID BODY.PEEK[])",
      "R: * 1 FETCH (UID 7 BODY[] {1000000000}\r\n",
      "BULK: 100000000",
  }});
  add_account(server.port(), "me", "pw");
  EXPECT_EQ(error_of([&] { fetch_raw_from_server(*engine.slot("a1"), "a1", "INBOX", 7, {}); }),
            "Message trop volumineux (plus de 64 Mo)");
  EXPECT_FALSE(engine.slot("a1")->session);
  EXPECT_TRUE(engine.recent_raw_keys().empty());
  EXPECT_FALSE(fs::exists(raw_message_path("a1", "INBOX", 7).parent_path()));
}

// A server that would answer the FETCH of a message another client expunged with a stand-in
// of its own: the selection left by the list is brought up to date (NOOP) before the FETCH, so
// the message is not found and nothing is cached.
TEST_F(MailboxTest, AFetchOnAnEarlierSelectionSyncsTheFolderFirst) {
  testsupport::FakeImapServer server({{
      testsupport::greeting(),
      "C: A1 LOGIN \"me\" \"pw\"",
      "S: A1 OK Logged in",
      "C: A2 SELECT \"INBOX\"",
      "S: * 2 EXISTS",
      "S: * OK [UIDVALIDITY 9] Ok",
      "S: A2 OK Select completed",
      "C: A3 NOOP",
      "S: * 2 EXPUNGE",
      "S: A3 OK NOOP completed",
      "C: A4 UID FETCH 7 (UID BODY.PEEK[])",
      "S: A4 OK Fetch completed",
  }});
  add_account(server.port(), "me", "pw");
  AccountSlot& slot = *engine.slot("a1");
  ASSERT_TRUE(ensure_session(slot));
  ASSERT_TRUE(select_folder(slot, "INBOX"));
  try {
    fetch_raw_from_server(slot, "a1", "INBOX", 7, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Message introuvable sur le serveur (supprimé ou déplacé ?)");
  }
  EXPECT_EQ(server.mismatches(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(raw_message_path("a1", "INBOX", 7)));
}

TEST_F(MailboxTest, AFailedRawWriteLeavesNoFile) {
  Dovecot server = start_server();
  server.add_messages(
      "me", "INBOX",
      {{testsupport::simple_message("a@x.fr", "b@x.fr", "s", "b", kBase), kBase, ""}});
  add_account(server, "me");
  // A folder where the message file should go: the write fails after the bytes were written
  // to the side, and nothing of them may stay behind for a later read to take as the message.
  fs::path file = raw_message_path("a1", "INBOX", 1);
  fs::create_directories(file);
  auto bytes = fetch_kept(engine, "a1", "INBOX", 1);
  EXPECT_NE(bytes->find("Subject: s"), std::string::npos);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{file});
  EXPECT_TRUE(fs::is_directory(file));
}

TEST(PruneRawFiles, KeepsTheFourHundredNewest) {
  std::string pattern = (fs::temp_directory_path() / "ovmail-raw-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  fs::path dir = pattern;
  auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 401; ++i) {
    fs::path file = dir / ("INBOX-" + std::to_string(i) + ".eml");
    std::ofstream(file) << i;
    fs::last_write_time(file, now - std::chrono::seconds(1000 - i));
  }
  prune_raw_files(dir);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 400);
  EXPECT_FALSE(fs::exists(dir / "INBOX-0.eml"));
  EXPECT_TRUE(fs::exists(dir / "INBOX-1.eml"));
  fs::remove_all(dir);
}

// Mail that another client delivers while the INBOX is selected on the account's session: the
// folder list counts it, as the server does (STATUS of the selected folder would not).
TEST_F(MailboxTest, TheSelectedFolderCountsMailDeliveredSinceItWasSelected) {
  Dovecot server = start_server();
  add_account(server, "me");
  auto message = [](const char* from, const char* subject, const char* flags) {
    return MaildirMessage{
        testsupport::simple_message(from, "me@example.org", subject, "Texte", kBase), kBase, flags};
  };
  server.add_messages("me", "INBOX",
                      {message("a@x.fr", "Lu", "S"), message("b@x.fr", "Non lu", "")});
  ASSERT_EQ(messages("a1", "INBOX", 150).size(), 2u);
  auto other = std::move(imap_connect(engine.slot("a1")->account).value());
  ASSERT_TRUE(other->append(
      "INBOX", "",
      testsupport::simple_message("c@x.fr", "me@example.org", "Nouveau", "Texte", kBase)));
  auto unread_of = [](const Json& list, const std::string& path) -> std::uint32_t {
    for (const auto& folder : list) {
      if (folder["path"] == path) return folder["unread"].get<std::uint32_t>();
    }
    return 999;
  };
  auto status = other->status("INBOX", "(UNSEEN)");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->unseen, 2u);
  EXPECT_EQ(unread_of(folders("a1"), "INBOX"), 2u);
  // Asked again (the page's "Actualiser"), the same.
  EXPECT_EQ(unread_of(folders("a1"), "INBOX"), 2u);
}

}  // namespace
}  // namespace ovmail::mail
