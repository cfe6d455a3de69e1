// Folders and caches against a real Dovecot, through the command table as the page calls it: a
// server that keeps every folder under "INBOX.", a message expunged by another client, folders
// whose names sanitise alike, a folder deleted and made again. A restart is a new App on the
// same data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/dispatcher.h"
#include "core/files.h"
#include "core/json.h"
#include "core/pool.h"
#include "imap/client.h"
#include "mail/cache.h"
#include "mail/session.h"
#include "support/call_command.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/smtp_server.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;

namespace ovmail::message {
namespace {

using testsupport::Dovecot;
using testsupport::DovecotOptions;
using testsupport::Hierarchy;
using testsupport::SmtpServer;
using testsupport::SmtpServerOptions;

constexpr std::int64_t kDate = 1'700'000'000;

// The program: an App with its host and workers, made again for a restart.
struct Program {
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  app::App app{host, pool};

  testsupport::CommandAnswer call(const std::string& command, const Json& args) {
    return testsupport::call_command(host, app, command, args);
  }
  // The subject of the message as the reader shows it, or the error text.
  std::string subject(const std::string& folder, std::uint32_t uid) {
    auto answer = call("message", {{"account", "a1"}, {"folder", folder}, {"uid", uid}});
    if (!answer.ok) return "error: " + answer.value.get<std::string>();
    return answer.value["subject"].get<std::string>();
  }
  // The subjects of the folder's list, newest first.
  std::string subjects(const std::string& command, const std::string& folder) {
    auto answer = call(command, {{"account", "a1"}, {"folder", folder}});
    if (!answer.ok) return "error: " + dump_json(answer.value);
    if (answer.value.is_null()) return "null";
    std::string out;
    for (const auto& summary : answer.value) out += summary["subject"].get<std::string>() + ";";
    return out;
  }
};

class FoldersTest : public testsupport::TempHomeTest {
 protected:
  void start(DovecotOptions options = {}) {
    testsupport::TestCa::shared();
    server = std::make_unique<Dovecot>(std::move(options));
    server->add_user("me", "secret");
  }
  settings::Account account() const {
    settings::Account a = testsupport::test_account(server->port());
    a.email = "me@example.org";
    return a;
  }
  std::unique_ptr<Program> launch(const settings::Account& a) {
    auto program = std::make_unique<Program>();
    program->app.engine.rebuild({a}, {});
    return program;
  }
  // Another client of the same mailbox.
  std::unique_ptr<imap::Client> other_client() {
    auto client = mail::imap_connect(account());
    EXPECT_TRUE(client) << (client ? "" : client.error());
    return client ? std::move(client.value()) : nullptr;
  }
  void add(const std::string& folder, const std::string& subject) {
    server->add_messages(
        "me", folder,
        {{testsupport::simple_message("a@x.org", "me@example.org", subject, "corps", kDate), kDate,
          ""}});
  }

  // Another client deletes the folder and makes it again, with a new message under UID 1.
  void make_again(const std::string& folder, const std::string& subject) {
    auto other = other_client();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->delete_mailbox(folder));
    ASSERT_TRUE(other->create(folder));
    ASSERT_TRUE(other->append(
        folder, "",
        testsupport::simple_message("b@x.org", "me@example.org", subject, "corps", kDate)));
  }

  std::unique_ptr<Dovecot> server;
};

TEST_F(FoldersTest, ANewAccountOnAServerThatKeepsFoldersUnderTheInbox) {
  start({Hierarchy::InboxDot, {{"Sent", "\\Sent"}}});
  server->add_messages(
      "me", "INBOX",
      {{testsupport::simple_message("client@acme.fr", "me@example.org", "Devis", "x", kDate), kDate,
        ""}});
  SmtpServer smtp({.mode = SmtpServerOptions::Mode::Tls});
  settings::Account a = account();
  a.smtpHost = "localhost";
  a.smtpPort = smtp.port();
  a.smtpSecurity = "SSL";

  // Each case on an account that still holds its inbox alone.
  {
    auto program = launch(a);
    auto created = program->call("folder_create", {{"account", "a1"}, {"name", "Projets"}});
    ASSERT_TRUE(created.ok) << created.value << server->log();
    EXPECT_EQ(created.value, "INBOX.Projets");
    EXPECT_TRUE(fs::is_directory(server->maildir("me", "INBOX.Projets")));
    auto child = program->call("folder_create",
                               {{"account", "a1"}, {"name", "2025"}, {"parent", "INBOX.Projets"}});
    EXPECT_EQ(child.value, "INBOX.Projets.2025");
    ASSERT_TRUE(
        program->call("folder_delete", {{"account", "a1"}, {"path", "INBOX.Projets.2025"}}).ok);
    ASSERT_TRUE(program->call("folder_delete", {{"account", "a1"}, {"path", "INBOX.Projets"}}).ok);
  }
  {
    auto program = launch(a);
    auto sorted = program->call(
        "sort_sender",
        {{"account", "a1"}, {"address", "client@acme.fr"}, {"folderName", "Clients"}});
    ASSERT_TRUE(sorted.ok) << sorted.value << server->log();
    EXPECT_EQ(sorted.value, 1);
    EXPECT_EQ(program->subjects("messages", "INBOX.Clients"), "Devis;");
    ASSERT_TRUE(program->call("folder_delete", {{"account", "a1"}, {"path", "INBOX.Clients"}}).ok);
  }
  {
    auto program = launch(a);
    Json draft = {{"account", "a1"},
                  {"to", {"dest@example.net"}},
                  {"cc", Json::array()},
                  {"bcc", Json::array()},
                  {"subject", "Copie"},
                  {"html", "<p>Bonjour</p>"},
                  {"attachments", Json::array()},
                  {"messageId", "<copie@orvelo-mail>"}};
    auto sent = program->call("send_mail", {{"draft", draft}});
    ASSERT_TRUE(sent.ok) << sent.value;
    EXPECT_TRUE(sent.value.is_null()) << sent.value << server->log();
    EXPECT_TRUE(smtp.wait_for(1));
    EXPECT_EQ(program->subjects("messages", "INBOX.Sent"), "Copie;");
    auto folders = program->call("folders", {{"account", "a1"}});
    ASSERT_TRUE(folders.ok);
    EXPECT_EQ(folders.value[1]["path"], "INBOX.Sent");
    EXPECT_EQ(folders.value[1]["role"], "sent");
  }
}

TEST_F(FoldersTest, AMessageExpungedByAnotherClientAfterTheListIsNotFound) {
  start({Hierarchy::InboxDot, {}});
  add("INBOX", "Premier");
  add("INBOX", "Second");
  auto program = launch(account());
  ASSERT_EQ(program->subjects("messages", "INBOX"), "Second;Premier;");

  auto other = other_client();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->select("INBOX"));
  ASSERT_TRUE(other->uid_store("2", "+FLAGS.SILENT (\\Deleted)"));
  ASSERT_TRUE(other->uid_expunge("2"));

  EXPECT_EQ(program->subject("INBOX", 2),
            "error: Message introuvable sur le serveur (supprimé ou déplacé ?)");
  EXPECT_FALSE(fs::exists(mail::raw_message_path("a1", "INBOX", 2)));
  // The session goes on: the other message reads.
  EXPECT_EQ(program->subject("INBOX", 1), "Premier");
}

TEST_F(FoldersTest, FoldersWhoseNamesSanitiseAlikeKeepTheirOwnCaches) {
  start();
  add("Clients/Acme", "Chez Acme");
  add("Clients Acme", "Acme avec espace");
  {
    auto program = launch(account());
    EXPECT_EQ(program->subjects("messages", "Clients/Acme"), "Chez Acme;");
    EXPECT_EQ(program->subjects("messages", "Clients Acme"), "Acme avec espace;");
    EXPECT_EQ(program->subject("Clients/Acme", 1), "Chez Acme");
    EXPECT_EQ(program->subject("Clients Acme", 1), "Acme avec espace");
  }
  // After a restart, without the server: each folder's own list and message.
  server->stop();
  auto program = launch(account());
  EXPECT_EQ(program->subjects("cached_messages", "Clients/Acme"), "Chez Acme;");
  EXPECT_EQ(program->subjects("cached_messages", "Clients Acme"), "Acme avec espace;");
  EXPECT_EQ(program->subject("Clients/Acme", 1), "Chez Acme");
  EXPECT_EQ(program->subject("Clients Acme", 1), "Acme avec espace");
}

TEST_F(FoldersTest, AFolderDeletedAndMadeAgainShowsItsNewMessagesOnly) {
  start();
  add("Projets", "Ancien");
  auto program = launch(account());
  ASSERT_EQ(program->subjects("messages", "Projets"), "Ancien;");
  ASSERT_EQ(program->subject("Projets", 1), "Ancien");

  // In the same run: the list, then the message under its line (the ring held the old one).
  make_again("Projets", "Nouveau");
  EXPECT_EQ(program->subjects("messages", "Projets"), "Nouveau;");
  EXPECT_EQ(program->subject("Projets", 1), "Nouveau");

  // Made again while the program is stopped: after the restart, the cached list is the last
  // one seen until the server answers; then only the new folder's list and message.
  program.reset();
  make_again("Projets", "Troisième");
  program = launch(account());
  EXPECT_EQ(program->subjects("cached_messages", "Projets"), "Nouveau;");
  EXPECT_EQ(program->subjects("messages", "Projets"), "Troisième;");
  EXPECT_EQ(program->subject("Projets", 1), "Troisième");
  EXPECT_EQ(program->subjects("cached_messages", "Projets"), "Troisième;");
}

}  // namespace
}  // namespace ovmail::message
