// Writing and sending against real servers: a private Dovecot and aiosmtpd (plain, STARTTLS and
// implicit TLS), every command through the command table as the page calls it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/dispatcher.h"
#include "core/files.h"
#include "core/json.h"
#include "core/pool.h"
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
using testsupport::SmtpServer;
using testsupport::SmtpServerOptions;
using Mode = SmtpServerOptions::Mode;

// A port of 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Whether a file under `root` holds `text`.
bool any_file_holds(const fs::path& root, const std::string& text) {
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (!entry.is_regular_file()) continue;
    if (read_file(entry.path()).value_or("").find(text) != std::string::npos) return true;
  }
  return false;
}

class SendingTest : public testsupport::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    testsupport::TestCa::shared();
    imap_ = new Dovecot();
    imap_->add_user("me", "secret");
    tls_ = new SmtpServer({.mode = Mode::Tls});
    starttls_ = new SmtpServer({.mode = Mode::StartTls});
    plain_ = new SmtpServer({.mode = Mode::Plain});
    no_noop_ = new SmtpServer({.mode = Mode::Tls, .refuse_noop = true});
  }
  static void TearDownTestSuite() {
    delete no_noop_;
    delete plain_;
    delete starttls_;
    delete tls_;
    delete imap_;
  }

  // The settings window's account form for the test servers.
  static Json form(std::uint16_t smtp_port, const std::string& security = "SSL") {
    return {{"id", "t1"},          {"name", "Test"},           {"email", "me@example.org"},
            {"displayName", ""},   {"username", "me"},         {"password", "secret"},
            {"imapHost", "localhost"}, {"imapPort", imap_->port()}, {"imapSsl", true},
            {"smtpHost", "localhost"}, {"smtpPort", smtp_port}, {"smtpSecurity", security},
            {"signature", ""},     {"colorIndex", 0}};
  }

  testsupport::CommandAnswer call(const std::string& command, const Json& args) {
    return testsupport::call_command(host, app, command, args);
  }

  static inline Dovecot* imap_ = nullptr;
  static inline SmtpServer* tls_ = nullptr;
  static inline SmtpServer* starttls_ = nullptr;
  static inline SmtpServer* plain_ = nullptr;
  static inline SmtpServer* no_noop_ = nullptr;
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  app::App app{host, pool};
};

TEST_F(SendingTest, AccountTestAnswersItsTextsAndSavesNothing) {
  struct Case {
    const char* what;
    Json form;
    bool ok;
    std::string answer;  // the whole answer, or its beginning when it ends with "…"
  };
  const std::uint16_t nowhere = closed_port();
  Json bad_imap = form(tls_->port());
  bad_imap["password"] = "wrong";
  Json bad_email = form(tls_->port());
  bad_email["email"] = "me.example.org";
  Json no_host = form(tls_->port());
  no_host["smtpHost"] = "  ";
  Json injected_host = form(tls_->port());
  injected_host["smtpHost"] = "localhost/evil";
  const std::vector<Case> cases = {
      {"implicit TLS", form(tls_->port()), true, "Réception et envoi : connexion réussie."},
      {"STARTTLS in any letter case", form(starttls_->port(), "StartTls"), true,
       "Réception et envoi : connexion réussie."},
      {"plain", form(plain_->port(), "none"), true, "Réception et envoi : connexion réussie."},
      {"wrong IMAP password", bad_imap, false, "Réception (IMAP) : Test : identification refusée…"},
      {"unreachable SMTP host", form(nowhere), false,
       "Envoi (SMTP) : connexion à localhost:" + std::to_string(nowhere) + " impossible"},
      {"STARTTLS asked of a server without it", form(plain_->port(), "STARTTLS"), false,
       "Envoi (SMTP) : le serveur ne propose pas STARTTLS"},
      {"NOOP refused", form(no_noop_->port()), false,
       "Envoi (SMTP) : le serveur ne répond pas correctement."},
      {"address without @", bad_email, false, "Adresse email invalide"},
      {"blank SMTP host", no_host, false,
       "Indiquez les serveurs de réception (IMAP) et d'envoi (SMTP)"},
      {"a host that would change the address", injected_host, false,
       "nom de serveur SMTP invalide : « localhost/evil »"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = call("account_test", {{"account", c.form}});
    EXPECT_EQ(answer.ok, c.ok) << answer.value;
    const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : "";
    const std::string ellipsis = "…";
    if (c.answer.ends_with(ellipsis)) {
      EXPECT_TRUE(text.starts_with(c.answer.substr(0, c.answer.size() - ellipsis.size()))) << text;
    } else {
      EXPECT_EQ(text, c.answer);
    }
  }
  // The IMAP failure left the SMTP server untried: only the good forms logged in there.
  EXPECT_EQ(tls_->logins(), std::vector<std::string>{"ok me"});
  EXPECT_FALSE(any_file_holds(home, "me@example.org"));
  EXPECT_EQ(app.engine.slot_count(), 0u);
}

TEST_F(SendingTest, AccountTestWithAWrongSmtpPassword) {
  SmtpServer strict({.mode = Mode::Tls, .password = "autre"});
  const auto answer = call("account_test", {{"account", form(strict.port())}});
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("Envoi (SMTP) : identification refusée (535"))
      << answer.value;
  EXPECT_EQ(strict.logins(), std::vector<std::string>{"refused me"});
}

TEST_F(SendingTest, InboxListsFeedTheContacts) {
  Dovecot server;
  server.add_user("me", "secret");
  const std::string newsletter =
      "From: Lettre <news@shop.example>\r\nTo: me@example.org\r\nSubject: Promo\r\n"
      "List-Unsubscribe: <mailto:u@shop.example>\r\nDate: Mon, 3 Mar 2025 09:00:00 +0000\r\n\r\nx\r\n";
  server.add_messages(
      "me", "INBOX",
      {{testsupport::simple_message("Alice Martin <alice@example.net>", "me@example.org", "Bonjour",
                                    "x", 1'700'000'000),
        1'700'000'000, ""},
       {newsletter, 1'700'000'100, ""}});
  server.add_messages("me", "Archives",
                      {{testsupport::simple_message("Zoe <zoe@example.net>", "me@example.org",
                                                    "Vieux", "x", 1'700'000'000),
                        1'700'000'000, ""}});
  app.engine.rebuild({testsupport::test_account(server.port())}, {});

  ASSERT_TRUE(call("messages", {{"account", "a1"}, {"folder", "Archives"}}).ok);
  ASSERT_TRUE(call("messages", {{"account", "a1"}, {"folder", "INBOX"}}).ok);
  // The contacts are written after the answer: waited for, under a long limit.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (call("contacts", Json::object()).value.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  pool.stop();
  pool.join();
  EXPECT_EQ(call("contacts", Json::object()).value, Json({"Alice Martin <alice@example.net>"}));
}

}  // namespace
}  // namespace ovmail::message
