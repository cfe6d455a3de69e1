// Writing and sending against real servers: a private Dovecot and aiosmtpd (plain, STARTTLS and
// implicit TLS), every command through the command table as the page calls it; what leaves is
// also read by another mail program, Python's email package.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "app/dispatcher.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/pool.h"
#include "mail/slot.h"
#include "mime/message.h"
#include "python_email.h"
#include "support/call_command.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/fake_imap_server.h"
#include "support/process.h"
#include "support/smtp_server.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/test_ca.h"
#include "support/wait_limit.h"

namespace fs = std::filesystem;

namespace ovmail::message {
namespace {

using testsupport::Dovecot;
using testsupport::SmtpServer;
using testsupport::SmtpServerOptions;
using Mode = SmtpServerOptions::Mode;
using testsupport::read_with_python_email;

// A port of 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  // Binding with the zero port that `address{}` leaves makes the kernel choose a free loopback
  // port; the socket never listens and is closed before returning, so a connection to that port is
  // refused.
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
  // The error_code overload makes a missing or unreadable `root` yield no entries, so the answer
  // is then false instead of an exception.
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(root, error)) {
    if (!entry.is_regular_file()) continue;
    // An unreadable file counts as empty and so never matches.
    if (read_file(entry.path()).value_or("").find(text) != std::string::npos) return true;
  }
  return false;
}

// The answer's text is `expected`, or begins with it when it ends with "…".
void expect_text(const testsupport::CommandAnswer& answer, const std::string& expected) {
  // A non-string answer, such as the null of a success, is compared as the empty text.
  const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : "";
  // The ellipsis is a multi-byte character in UTF-8, so `ellipsis.size()` counts its bytes and the
  // substr below strips exactly it: "abc…" leaves the prefix "abc".
  const std::string ellipsis = "…";
  if (expected.ends_with(ellipsis)) {
    EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - ellipsis.size()))) << text;
  } else {
    EXPECT_EQ(text, expected);
  }
}

// Fixture whose Dovecot and four SMTP servers live for the whole suite, while each test gets a
// fresh temporary home, host, worker pool and App; tests keep apart on the shared Dovecot by each
// using a user of its own.
class SendingTest : public testsupport::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    // Called before any server is made, so the shared test authority exists when the TLS servers
    // start.
    testsupport::TestCa::shared();
    // Special-use flags mark "Sent" and "Drafts", which use_account creates per user.
    imap_ = new Dovecot({.special_use = {{"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}}});
    imap_->add_user("me", "secret");
    tls_ = new SmtpServer({.mode = Mode::Tls});
    starttls_ = new SmtpServer({.mode = Mode::StartTls});
    plain_ = new SmtpServer({.mode = Mode::Plain});
    // Implicit TLS like `tls_`, but refusing NOOP, for the account test's check that the server
    // answers correctly.
    no_noop_ = new SmtpServer({.mode = Mode::Tls, .refuse_noop = true});
  }
  // Deleted in reverse order of creation.
  static void TearDownTestSuite() {
    delete no_noop_;
    delete plain_;
    delete starttls_;
    delete tls_;
    delete imap_;
  }

  // The settings window's account form for the test servers.
  static Json form(std::uint16_t smtp_port, const std::string& security = "SSL") {
    // Defaults to security "SSL"; callers override the port, the security word or single fields to
    // make each failing case.
    return {{"id", "t1"},
            {"name", "Test"},
            {"email", "me@example.org"},
            {"displayName", ""},
            {"username", "me"},
            {"password", "secret"},
            {"imapHost", "localhost"},
            {"imapPort", imap_->port()},
            {"imapSsl", true},
            {"smtpHost", "localhost"},
            {"smtpPort", smtp_port},
            {"smtpSecurity", security},
            {"signature", ""},
            {"colorIndex", 0}};
  }

  // Runs a command through the same host and App the page would use, returning its ok flag and
  // JSON value.
  testsupport::CommandAnswer call(const std::string& command, const Json& args) {
    return testsupport::call_command(host, app, command, args);
  }

  // A mailbox of its own on the suite's Dovecot, with Sent and Drafts unless told otherwise,
  // sending through `smtp`; the Engine's only account, "a1".
  settings::Account use_account(const std::string& user, const SmtpServer& smtp,
                                const std::string& security = "SSL", bool sent_folder = true,
                                bool drafts_folder = true) {
    // Adding the user and its folders on the shared server keeps each test's maildirs separate
    // from the others'.
    imap_->add_user(user, "secret");
    if (sent_folder) imap_->add_folder(user, "Sent");
    if (drafts_folder) imap_->add_folder(user, "Drafts");
    // The account starts from test_account for the suite's IMAP port; the fields below point its
    // sending at `smtp` and give the address and display name the sent messages must show.
    settings::Account account = testsupport::test_account(imap_->port());
    account.username = user;
    account.email = user + "@example.org";
    account.displayName = "Moi Même";
    account.smtpHost = "localhost";
    account.smtpPort = smtp.port();
    account.smtpSecurity = security;
    // Rebuild replaces every account of the engine with this one, so a test calling this more than
    // once keeps only the last.
    app.engine.rebuild({account}, {});
    return account;
  }

  static Json draft(Json to, const std::string& message_id) {
    // A draft as send_mail and save_draft take it: one HTML paragraph, no copies, no attachments,
    // for account "a1"; tests then overwrite single fields.
    return {{"account", "a1"},
            {"to", std::move(to)},
            {"cc", Json::array()},
            {"bcc", Json::array()},
            {"subject", "Objet"},
            {"html", "<p>Bonjour</p>"},
            {"attachments", Json::array()},
            {"messageId", message_id}};
  }

  // The messages of a folder as the server stores them.
  static std::vector<std::string> stored(const std::string& user, const std::string& folder) {
    // Each entry is the maildir file name, a "\n", then the raw file, so callers split at the
    // first newline to read the flags and the message apart.
    std::vector<std::string> files;
    // Messages sit in "new" or "cur", so both are read; a missing directory yields nothing through
    // the error_code.
    for (const char* sub : {"new", "cur"}) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(imap_->maildir(user, folder) / sub, error)) {
        files.push_back(entry.path().filename().string() + "\n" +
                        read_file(entry.path()).value_or(""));
      }
    }
    return files;
  }

  // Answers every delivery so far of the event `name`, in the host's order.
  std::vector<testsupport::FakeHost::Delivery> events(const std::string& name) {
    // An empty task is run on the host's main queue before the deliveries are read.
    host.run_on_main([] {});
    std::vector<testsupport::FakeHost::Delivery> found;
    for (const auto& delivery : host.deliveries()) {
      if (delivery.event == name) found.push_back(delivery);
    }
    return found;
  }

  // The events `name` once `count` of them came (the follow-up of a send ends with
  // "mail-sent"); fails the test when they do not within 30 s.
  std::vector<testsupport::FakeHost::Delivery> wait_events(const std::string& name,
                                                           std::size_t count = 1) {
    // Polls every 10 ms up to 30 s; `count` is a total, so callers that already saw events pass
    // the earlier count plus one.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto found = events(name);
    while (found.size() < count && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      found = events(name);
    }
    // On timeout the test is failed here but the short list is still answered, so callers' own
    // size checks report it too.
    EXPECT_GE(found.size(), count) << "no event " << name;
    return found;
  }

  // Sends the draft through `smtp`; answers what the receiver got and the Sent copy once the
  // follow-up of the send is over, nothing when the send failed.
  std::optional<std::pair<testsupport::ReceivedMail, std::string>> send_and_read(
      const std::string& user, const SmtpServer& smtp, const Json& message) {
    // Counting earlier "mail-sent" events lets the wait below expect exactly one more, even after
    // other sends in the same test.
    const std::size_t sent_before = events("mail-sent").size();
    const auto answer = call("send_mail", {{"draft", message}});
    if (!answer.ok) {
      ADD_FAILURE() << answer.value;
      return std::nullopt;
    }
    // Only the first message received by `smtp` is read, so each caller uses a fresh server.
    if (!smtp.wait_for(1)) {
      ADD_FAILURE() << "the SMTP server got nothing";
      return std::nullopt;
    }
    // The Sent copy is stored after the answer, on the follow-up that ends with "mail-sent", hence
    // the wait before reading the folder.
    wait_events("mail-sent", sent_before + 1);
    const auto copies = stored(user, "Sent");
    // Exactly one copy is required, so the user's Sent must be empty before the send.
    if (copies.size() != 1) {
      ADD_FAILURE() << copies.size() << " copies in Sent";
      return std::nullopt;
    }
    // The Sent copy is returned without the file-name line `stored` put in front of it.
    return std::pair{smtp.received().at(0), copies[0].substr(copies[0].find('\n') + 1)};
  }

  // Suite-wide servers, made in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline Dovecot* imap_ = nullptr;
  static inline SmtpServer* tls_ = nullptr;
  static inline SmtpServer* starttls_ = nullptr;
  static inline SmtpServer* plain_ = nullptr;
  static inline SmtpServer* no_noop_ = nullptr;
  // Declared before `app`, as is `pool`, so both are built before the App that takes them and
  // destroyed after it.
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  app::App app{host, pool};
};

// Each form is tested through account_test; the bad forms differ from a good one by a single
// field.
TEST_F(SendingTest, AccountTestAnswersItsTextsAndSavesNothing) {
  struct Case {
    const char* what;
    Json form;
    bool ok;
    std::string answer;  // the whole answer, or its beginning when it ends with "…"
  };
  // A port with no listener, also named in the expected message.
  const std::uint16_t nowhere = closed_port();
  // Every bad form aims at `tls_`, which lets the login log below show that none of them got as
  // far as SMTP.
  Json bad_imap = form(tls_->port());
  bad_imap["password"] = "wrong";
  Json bad_email = form(tls_->port());
  bad_email["email"] = "me.example.org";
  Json no_host = form(tls_->port());
  no_host["smtpHost"] = "  ";
  Json injected_host = form(tls_->port());
  injected_host["smtpHost"] = "localhost/evil";
  // Each case gives the form, whether the answer is ok and its text; texts ending in "…" are
  // compared by prefix, where the server adds its own words.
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
    // SCOPED_TRACE names the case in any failure within this iteration.
    EXPECT_EQ(answer.ok, c.ok) << answer.value;
    expect_text(answer, c.answer);
  }
  // The IMAP failure left the SMTP server untried: only the good forms logged in there.
  EXPECT_EQ(tls_->logins(), std::vector<std::string>{"ok me"});
  // Nothing of the forms reached the disk: no file under the home holds the tested address, and
  // the engine gained no account slot.
  EXPECT_FALSE(any_file_holds(home, "me@example.org"));
  EXPECT_EQ(app.engine.slot_count(), 0u);
}

// SilentPort accepts connections but never speaks, so the account test must end on its own
// deadline.
TEST_F(SendingTest, AccountTestGivesASilentSmtpServerTwentySeconds) {
  testsupport::SilentPort silent;
  const auto started = std::chrono::steady_clock::now();
  const auto answer = call("account_test", {{"account", form(silent.port())}});
  EXPECT_FALSE(answer.ok);
  expect_text(answer, "Envoi (SMTP) : le serveur ne répond pas (délai dépassé)");
  // Nineteen seconds as the lower bound leaves a second of slack under the twenty-second wait the
  // test's name gives.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(19));
}

TEST_F(SendingTest, AccountTestWithAWrongSmtpPassword) {
  // This server wants "autre" while the form sends "secret", so IMAP passes and only the SMTP
  // login is refused.
  SmtpServer strict({.mode = Mode::Tls, .password = "autre"});
  const auto answer = call("account_test", {{"account", form(strict.port())}});
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(
      answer.value.get<std::string>().starts_with("Envoi (SMTP) : identification refusée (535"))
      << answer.value;
  // One login, refused, for user "me": the test gave up after the refusal instead of retrying.
  EXPECT_EQ(strict.logins(), std::vector<std::string>{"refused me"});
}

// A parse failure fails the test yet still answers a valid Message, parsed from a minimal
// one-header text, so callers can go on.
mime::Message parse(const std::string& raw) {
  auto message = mime::Message::parse(raw);
  EXPECT_TRUE(message);
  return message ? std::move(*message) : *mime::Message::parse("X: y\r\n\r\n");
}

// Keeps the headers with the CRLF of their last line: "A: b\r\n\r\nbody" gives "A: b\r\n". Without
// a blank line, npos + 2 wraps to 1 and only the first character is kept.
std::string headers_of(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

// One send to To, Cc and Bcc with a file and a forwarded attachment, checked at the SMTP server,
// in the Sent maildir, in the recipient list and in the contacts.
TEST_F(SendingTest, AMessageReachesEveryRecipientAndItsCopyLandsInSent) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "envoi"});
  use_account("envoi", smtp);
  // A stored message whose attachment is forwarded, and a file from the disk.
  const std::string plan = "%PDF-1.4 plan";
  // Added with internal date 1'700'000'000 and flag "S"; as the only message it has uid 1, which
  // the draft's forwarded attachment names.
  imap_->add_messages("envoi", "INBOX",
                      {{"From: a@example.net\r\nSubject: Plan\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                        "Content-Type: text/plain\r\n\r\nci-joint\r\n--b\r\n"
                        "Content-Type: application/pdf\r\n"
                        "Content-Disposition: attachment; filename=plan.pdf\r\n\r\n" +
                            plan + "\r\n--b--\r\n",
                        1'700'000'000, "S"}});
  // 250 000 bytes including NULs and high bytes, cycling with i * 7 % 251 (i = 1 gives 7, i = 36
  // gives 252 % 251 = 1), so the attachment must survive a binary transfer byte for byte.
  std::string report(250'000, '\0');
  for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<char>(i * 7 % 251);
  // An accented name with a space tests the encoded file name.
  write_file_atomic(home / "rapport été.bin", report);

  Json message = draft({"Alice Martin <alice@example.net>"}, "<envoi-1@orvelo-mail>");
  message["cc"] = {"bob@example.net"};
  // A Bcc with a quoted display name: it must reach the envelope yet appear in no header.
  message["bcc"] = {"\"Cachée\" <hidden@example.net>"};
  message["subject"] = "Compte rendu d'été";
  message["html"] = "<p>Bonjour</p><p>Voici le <b>rapport</b>.</p>";
  // A file attachment by path, and a part of a stored message by folder, uid and index.
  message["attachments"] = {{{"kind", "file"}, {"path", (home / "rapport été.bin").string()}},
                            {{"kind", "message"}, {"folder", "INBOX"}, {"uid", 1}, {"index", 0}}};
  const auto answer = call("send_mail", {{"draft", message}});
  ASSERT_TRUE(answer.ok) << answer.value << imap_->log();
  // A null value is the whole success answer; the Sent copy comes later.
  EXPECT_EQ(answer.value, Json());

  ASSERT_TRUE(smtp.wait_for(1));
  const auto received = smtp.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].from, "envoi@example.org");
  // The envelope holds To, Cc and Bcc in that order, with display names stripped.
  EXPECT_EQ(received[0].to, (std::vector<std::string>{"alice@example.net", "bob@example.net",
                                                      "hidden@example.net"}));
  // Both checks look only at the headers, so the Bcc is absent from every header line sent.
  EXPECT_EQ(headers_of(received[0].data).find("Bcc:"), std::string::npos);
  EXPECT_EQ(headers_of(received[0].data).find("hidden@"), std::string::npos);

  // The Sent copy follows the answer on the account's queue.
  wait_events("mail-sent");
  const auto sent = stored("envoi", "Sent");
  ASSERT_EQ(sent.size(), 1u);
  // ":2,S" in the file name is the maildir info suffix with the Seen flag, so the copy is stored
  // as already read.
  EXPECT_NE(sent[0].substr(0, sent[0].find('\n')).find(":2,S"), std::string::npos) << sent[0];
  // The same checks run on what the receiver got and on the Sent copy, which is the raw file after
  // the name line.
  for (const std::string& raw : {received[0].data, sent[0].substr(sent[0].find('\n') + 1)}) {
    const mime::Message read = parse(raw);
    EXPECT_EQ(read.envelope().subject, "Compte rendu d'été");
    ASSERT_EQ(read.envelope().from.size(), 1u);
    EXPECT_EQ(read.envelope().from[0].name, "Moi Même");
    // The envelope keeps the Message-ID without its angle brackets.
    EXPECT_EQ(read.envelope().message_id, std::vector<std::string>{"envoi-1@orvelo-mail"});
    EXPECT_TRUE(read.envelope().bcc.empty());
    // The plain text part is derived from the HTML: paragraphs become lines and the bold tags go.
    ASSERT_EQ(read.text_body().size(), 1u);
    // The server's maildir keeps LF line ends.
    std::string text = read.text(read.text_body()[0]);
    std::erase(text, '\r');
    EXPECT_EQ(text, "Bonjour\nVoici le rapport.");
    ASSERT_EQ(read.html_body().size(), 1u);
    EXPECT_NE(read.text(read.html_body()[0]).find("<p>Voici le <b>rapport</b>.</p>"),
              std::string::npos);
    ASSERT_EQ(read.attachments().size(), 2u);
    EXPECT_EQ(read.parts()[read.attachments()[0]].name, "rapport été.bin");
    // Compared with == inside EXPECT_TRUE so a mismatch does not print 250 000 bytes.
    EXPECT_TRUE(read.body(read.attachments()[0]) == report);
    EXPECT_EQ(read.parts()[read.attachments()[1]].name, "plan.pdf");
    // The forwarded part keeps its name and its application/pdf type.
    EXPECT_TRUE(read.parts()[read.attachments()[1]].effective_type.is("application", "pdf"));
    EXPECT_EQ(read.body(read.attachments()[1]), plan);
  }

  // Every recipient in both lists; the event names the account.
  EXPECT_EQ(read_file(data_dir() / "written.txt"),
            "alice@example.net\nbob@example.net\nhidden@example.net\n");
  // Contacts keep display names where given; "Cachée" loses its quotes as it needs none.
  EXPECT_EQ(
      call("contacts", Json::object()).value,
      Json({"Alice Martin <alice@example.net>", "bob@example.net", "Cachée <hidden@example.net>"}));
  EXPECT_EQ(events("mail-sent").size(), 1u);
  // The payload is the JSON string of the account id.
  EXPECT_EQ(events("mail-sent").at(0).payload, "\"a1\"");
}

// The reply sends "starttls" in lower case as the security word.
TEST_F(SendingTest, AReplyIsThreadedAndMarksTheOriginalAnswered) {
  SmtpServer smtp({.mode = Mode::StartTls, .user = "reponse"});
  use_account("reponse", smtp, "starttls");
  // The message being answered is uid 1 in INBOX, which `replyOf` names.
  imap_->add_messages(
      "reponse", "INBOX",
      {{testsupport::simple_message("Alice <alice@example.net>", "reponse@example.org", "Question",
                                    "?", 1'700'000'000),
        1'700'000'000, "S"}});
  Json reply = draft({"Alice <alice@example.net>"}, "<reponse-1@orvelo-mail>");
  reply["subject"] = "Re: Question";
  reply["inReplyTo"] = "<question@example.net>";
  reply["references"] = "<older@example.net> <question@example.net>";
  reply["replyOf"] = {{"folder", "INBOX"}, {"uid", 1}};
  const auto answer = call("send_mail", {{"draft", reply}});
  ASSERT_TRUE(answer.ok) << answer.value;

  ASSERT_TRUE(smtp.wait_for(1));
  const mime::Message read = parse(smtp.received().at(0).data);
  // In-Reply-To and References reach the receiver as given, read back without angle brackets.
  EXPECT_EQ(read.envelope().in_reply_to, std::vector<std::string>{"question@example.net"});
  EXPECT_EQ(read.envelope().references,
            (std::vector<std::string>{"older@example.net", "question@example.net"}));
  // The listing of INBOX shows the original flagged answered after the send.
  const Json inbox = call("messages", {{"account", "a1"}, {"folder", "INBOX"}}).value;
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox.at(0).at("answered"), true);
}

// Each case fails before anything is accepted: no message at any server, no Sent copy, no event
// and no written.txt.
TEST_F(SendingTest, AFailedSendSendsAndKeepsNothing) {
  SmtpServer plain({.mode = Mode::Plain});
  // Requires "autre" while every account sends "secret".
  SmtpServer strict({.mode = Mode::Tls, .password = "autre"});
  // Offers no authentication, to test an account that has to log in.
  SmtpServer open_relay({.mode = Mode::Plain, .auth = false});
  struct Case {
    const char* what;
    const SmtpServer* server;
    std::string security;
    Json draft;
    std::string error;  // the whole text, or its beginning when it ends with "…"
  };
  Json missing_file = draft({"a@example.net"}, "<f@orvelo-mail>");
  missing_file["attachments"] = {{{"kind", "file"}, {"path", "/nulle/part/absent.pdf"}}};
  Json unknown_account = draft({"a@example.net"}, "<u@orvelo-mail>");
  unknown_account["account"] = "autre";
  // Failures come from the server's offer, its login answer, a missing attachment file, a bad
  // address, a blank recipient and an unknown account id.
  const std::vector<Case> cases = {
      {"STARTTLS asked of a server without it", &plain, "STARTTLS",
       draft({"a@example.net"}, "<s@orvelo-mail>"),
       "Envoi impossible : le serveur ne propose pas STARTTLS"},
      {"a wrong password", &strict, "SSL", draft({"a@example.net"}, "<p@orvelo-mail>"),
       "Envoi impossible : identification refusée (535 5.7.8 Authentication credentials "
       "invalid)"},
      {"a server that offers no login", &open_relay, "NONE",
       draft({"a@example.net"}, "<o@orvelo-mail>"),
       "Envoi impossible : le serveur ne propose pas d'identification PLAIN ou LOGIN"},
      {"a file that went away", &plain, "NONE", missing_file,
       "Lecture de « absent.pdf » impossible : …"},
      {"an address that is not one", &plain, "NONE",
       draft({"a@example.net", "pas-une-adresse"}, "<a@orvelo-mail>"),
       "Adresse invalide : pas-une-adresse"},
      {"no recipient", &plain, "NONE", draft({" "}, "<n@orvelo-mail>"),
       "missing destination address, invalid envelope"},
      {"an unknown account", &plain, "NONE", unknown_account, "Compte inconnu"},
  };
  // A fresh user per case keeps each case's Sent folder empty of the others' copies.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "echec" + std::to_string(++n);
    // The unknown-account case still builds account "a1"; its draft names "autre".
    use_account(user, *c.server, c.security);
    const auto answer = call("send_mail", {{"draft", c.draft}});
    EXPECT_FALSE(answer.ok);
    expect_text(answer, c.error);
    EXPECT_TRUE(stored(user, "Sent").empty());
  }
  EXPECT_TRUE(plain.received().empty());
  EXPECT_TRUE(strict.received().empty());
  EXPECT_TRUE(open_relay.received().empty());
  EXPECT_TRUE(events("mail-sent").empty());
  // written.txt is absent: recipients are recorded only for a message the server accepted.
  EXPECT_FALSE(fs::exists(data_dir() / "written.txt"));
}

// A draft is stored under its Message-ID, so saving it again replaces the copy and sending it
// removes the copy.
TEST_F(SendingTest, SavedDraftsKeepOneCopyUntilSent) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "brouillon"});
  use_account("brouillon", smtp);
  Json message = draft({"Alice <alice@example.net>"}, "<brouillon-1@orvelo-mail>");
  // The Bcc is given to check it stays out of the stored draft's headers.
  message["bcc"] = {"hidden@example.net"};
  for (const char* text : {"<p>premier jet</p>", "<p>second jet</p>"}) {
    message["html"] = text;
    const auto answer = call("save_draft", {{"draft", message}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, Json());
  }
  const auto drafts = stored("brouillon", "Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  const std::string file_name = drafts[0].substr(0, drafts[0].find('\n'));
  // ":2,DS" is the maildir suffix with the Draft and Seen flags.
  EXPECT_TRUE(file_name.ends_with(":2,DS")) << file_name;
  // The surviving copy is the second save, so the later save replaced the earlier one.
  EXPECT_NE(drafts[0].find("second jet"), std::string::npos);
  EXPECT_EQ(headers_of(drafts[0].substr(drafts[0].find('\n') + 1)).find("Bcc:"), std::string::npos);
  // One event per save, naming the account and the folder the draft went to.
  EXPECT_EQ(events("draft-saved").size(), 2u);
  EXPECT_EQ(events("draft-saved").at(0).payload, R"(["a1","Drafts"])");

  // Sending with the same Message-ID removes the stored draft once the Sent copy is made.
  ASSERT_TRUE(call("send_mail", {{"draft", message}}).ok);
  wait_events("mail-sent");
  EXPECT_TRUE(stored("brouillon", "Drafts").empty());
  EXPECT_EQ(stored("brouillon", "Sent").size(), 1u);
}

// A forward of a mail that carries a message and an attachment whose name has no extension:
// each goes with its own type, the message nameless as it came, the other with its name.
TEST_F(SendingTest, AForwardKeepsTheTypeAndNameOfEveryPart) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "transfert"});
  use_account("transfert", smtp);
  const std::string scan = "%PDF-1.4\r\nscan sans extension";
  imap_->add_messages(
      "transfert", "INBOX",
      {{"From: Anne <anne@example.net>\r\nTo: transfert@example.org\r\nSubject: Pieces\r\n"
        "Message-ID: <pieces@example.net>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nVoici.\r\n"
        "--b\r\nContent-Type: message/rfc822\r\n\r\n"
        "From: Paul <paul@example.net>\r\nSubject: Compte rendu joint\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nLe compte rendu.\r\n"
        "--b\r\nContent-Type: application/pdf\r\n"
        "Content-Disposition: attachment; filename=scan\r\n\r\n" +
            scan + "\r\n--b--\r\n",
        1'700'000'000, "S"}});
  // reply_context in "forward" mode lists the original's forwardable parts: here the embedded
  // message and the PDF named "scan".
  const auto context = call(
      "reply_context", {{"account", "a1"}, {"folder", "INBOX"}, {"uid", 1}, {"mode", "forward"}});
  ASSERT_TRUE(context.ok) << context.value;
  ASSERT_EQ(context.value.at("attachments").size(), 2u) << context.value;

  Json message = draft({"bob@example.net"}, "<transfert-1@orvelo-mail>");
  message["subject"] = context.value.at("subject");
  message["html"] = context.value.at("quoteHtml");
  // Each listed attachment's first element is used as the index of the part to attach from uid 1.
  for (const Json& attachment : context.value.at("attachments")) {
    message["attachments"].push_back(
        {{"kind", "message"}, {"folder", "INBOX"}, {"uid", 1}, {"index", attachment.at(0)}});
  }
  const auto sent = send_and_read("transfert", smtp, message);
  ASSERT_TRUE(sent);
  // Python's email package reads both the received message and the Sent copy.
  for (const std::string& raw : {sent->first.data, sent->second}) {
    const Json read = read_with_python_email(raw);
    ASSERT_EQ(read.at("parts").size(), 4u) << read;
    const Json& forwarded = read.at("parts").at(2);
    EXPECT_EQ(forwarded.at("type"), "message/rfc822");
    // The forwarded message keeps having no file name, as in the original.
    EXPECT_EQ(forwarded.at("filename"), nullptr);
    EXPECT_EQ(forwarded.at("subject"), "Compte rendu joint");
    EXPECT_EQ(forwarded.at("text"), "Le compte rendu.");
    const Json& document = read.at("parts").at(3);
    EXPECT_EQ(document.at("type"), "application/pdf");
    EXPECT_EQ(document.at("filename"), "scan");
    // The size counts the CRLF inside `scan`, so the line ends of the PDF part come through
    // unchanged.
    EXPECT_EQ(document.at("size"), scan.size());
  }
}

// The plain text of paragraphs, divs, lists, a reply's quote and pre, as a text-only reader
// shows it; typed text that looks like encoded words reads as typed in the subject, the names
// and the file name; a name with an unquoted comma is one recipient.
TEST_F(SendingTest, WhatIsTypedReadsAsTypedAtTheOtherEnd) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "tape"});
  use_account("tape", smtp);
  // A file whose name looks like an encoded word, which must arrive as these literal characters.
  write_file_atomic(home / "=?utf-8?q?Faux?=.txt", "contenu");
  // The first recipient's name looks like an encoded word; the second holds an unquoted comma and
  // is still one recipient.
  Json message = draft({"=?utf-8?q?Faux?= nom <faux@example.net>", "Dupont, Jean <j@example.net>"},
                       "<tape-1@orvelo-mail>");
  message["subject"] = "=?utf-8?q?Faux?= sujet";
  // Paragraphs, divs, a list, a pre with leading spaces and a nested blockquote give the plain
  // text below.
  message["html"] =
      "<p>Bonjour,</p><div>Premiere ligne</div><div>Seconde ligne</div>"
      "<ul><li>point un</li><li>point deux</li></ul><pre>  code\n    retrait</pre>"
      "<div style=\"margin-top:16px\">Le 03/03/2025 à 09:05, Anne a écrit :</div>"
      "<blockquote><p>Question ?</p><blockquote>Plus ancien</blockquote></blockquote>";
  message["attachments"] = {{{"kind", "file"}, {"path", (home / "=?utf-8?q?Faux?=.txt").string()}}};
  const auto sent = send_and_read("tape", smtp, message);
  ASSERT_TRUE(sent);
  // The envelope splits at the recipients, not at the comma inside "Dupont, Jean".
  EXPECT_EQ(sent->first.to, (std::vector<std::string>{"faux@example.net", "j@example.net"}));
  for (const std::string& raw : {sent->first.data, sent->second}) {
    const Json read = read_with_python_email(raw);
    // The subject reads as typed, not decoded into "Faux".
    EXPECT_EQ(read.at("headers").at("Subject"), "=?utf-8?q?Faux?= sujet");
    EXPECT_EQ(read.at("addresses").at("To"),
              Json::parse(R"([["=?utf-8?q?Faux?= nom", "faux@example.net"],
                                                        ["Dupont, Jean", "j@example.net"]])"));
    // Three parts: the plain text, the HTML at index 1 and the attachment at index 2.
    ASSERT_EQ(read.at("parts").size(), 3u) << read;
    EXPECT_EQ(read.at("parts").at(0).at("type"), "text/plain");
    // Nested blockquotes add one "> " per level; a pre keeps its spaces and line breaks.
    EXPECT_EQ(read.at("parts").at(0).at("text"),
              "Bonjour,\nPremiere ligne\nSeconde ligne\npoint un\npoint deux\n  code\n"
              "    retrait\nLe 03/03/2025 à 09:05, Anne a écrit :\n> Question ?\n"
              "> > Plus ancien");
    EXPECT_EQ(read.at("parts").at(2).at("filename"), "=?utf-8?q?Faux?=.txt");
  }
}

// A reply to and a forward of a plain-text mail, and a pre, read by a text-only reader: every
// line and every empty line of the quoted text or the pre stays, a quoted one marked.
TEST_F(SendingTest, TheLinesOfAPlainTextMailStayLinesInThePlainText) {
  // A plain-text mail with single and double empty lines, whose lines the quoted or forwarded
  // plain text must keep.
  const std::string invoice =
      "From: Paul <paul@example.net>\r\nTo: Marie <marie@example.org>\r\n"
      "Subject: Facture de novembre\r\nDate: Mon, 03 Nov 2025 09:05:00 +0100\r\n"
      "Message-ID: <facture@example.net>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
      "Bonjour Marie,\r\n\r\nvoici la facture de novembre.\r\n"
      "Elle est payable sous 30 jours.\r\n\r\n\r\nCordialement,\r\nPaul\r\n";
  const struct {
    const char* user;
    // `mode` empty means the typed HTML is sent alone, with no quote.
    const char* mode;  // the quote of reply_context, none when empty
    const char* typed;
    const char* text;
  } cases[] = {
      {"lignes-reponse", "reply", "<p>Merci, bien reçu.</p>",
       "Merci, bien reçu.\nLe 03/11/2025 à 09:05, Paul <paul@example.net> a écrit :\n"
       "> Bonjour Marie,\n>\n> voici la facture de novembre.\n> Elle est payable sous 30 jours.\n"
       ">\n>\n> Cordialement,\n> Paul"},
      {"lignes-transfert", "forward", "<p>Pour info.</p>",
       "Pour info.\n---------- Message transféré ----------\nDe : Paul <paul@example.net>\n"
       "Date : 03/11/2025 à 09:05\nObjet : Facture de novembre\nÀ : Marie <marie@example.org>\n\n"
       "Bonjour Marie,\n\nvoici la facture de novembre.\nElle est payable sous 30 jours.\n\n\n"
       "Cordialement,\nPaul"},
      {"lignes-pre", "",
       "<p>Le relevé :</p><pre>ligne 1\n\n\nligne 4\n\n\n\nligne 8</pre><p>Fin</p>",
       "Le relevé :\nligne 1\n\n\nligne 4\n\n\n\nligne 8\nFin"},
  };
  // Each case has its own server and user, so send_and_read finds a single received message and a
  // single Sent copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    SmtpServer smtp({.mode = Mode::Tls, .user = c.user});
    use_account(c.user, smtp);
    // Internal date 1'762'157'100 is stored with the message; the quote header uses the Date
    // header's 09:05.
    imap_->add_messages(c.user, "INBOX", {{invoice, 1'762'157'100, "S"}});
    Json message = draft({"paul@example.net"}, std::string("<") + c.user + "@orvelo-mail>");
    message["html"] = c.typed;
    // Tests for an empty C string without building a std::string.
    if (*c.mode != '\0') {
      const auto context = call(
          "reply_context", {{"account", "a1"}, {"folder", "INBOX"}, {"uid", 1}, {"mode", c.mode}});
      ASSERT_TRUE(context.ok) << context.value;
      // The quote from reply_context follows the typed text, as the page composes a reply.
      message["html"] = c.typed + context.value.at("quoteHtml").get<std::string>();
    }
    const auto sent = send_and_read(c.user, smtp, message);
    ASSERT_TRUE(sent);
    for (const std::string& raw : {sent->first.data, sent->second}) {
      const Json read = read_with_python_email(raw);
      // Two parts: the plain text and the HTML.
      ASSERT_EQ(read.at("parts").size(), 2u) << read;
      EXPECT_EQ(read.at("parts").at(0).at("type"), "text/plain");
      // In the reply, an empty quoted line is ">" with no trailing space; in the forward, lines
      // are copied unmarked under a header block.
      EXPECT_EQ(read.at("parts").at(0).at("text"), c.text);
    }
  }
}

// A reply to another program's reply, read by a text-only reader: every line of the quote and of
// the quote within it, the empty lines of empty paragraphs, of two breaks and of a division
// holding a break included, is marked at its depth.
TEST_F(SendingTest, EveryLineOfAQuotedHtmlMailStaysQuoted) {
  // An HTML reply with empty divs holding a break, empty paragraphs, double breaks and text
  // directly in a blockquote, each of which must give a line in the plain text.
  const std::string reply =
      "From: Anne <anne@example.net>\r\nTo: Marie <marie@example.org>\r\n"
      "Subject: Re: Vendredi\r\nDate: Mon, 03 Nov 2025 09:05:00 +0100\r\n"
      "Message-ID: <vendredi-2@example.net>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><body><div>Oui, ça me va.</div><div><br></div><div>On apporte quoi ?<br><br>"
      "Anne</div><p>Suite</p><p></p><p>Fin</p>"
      "<div>Le ven. 31 oct. 2025 à 18:00, Marie a écrit :</div><blockquote><p>On se voit "
      "vendredi ?</p><p></p><p>Je réserve.</p><div><br></div><div>Marie</div>Bises<br><br>M."
      "</blockquote></body></html>\r\n";
  SmtpServer smtp({.mode = Mode::Tls, .user = "citation"});
  use_account("citation", smtp);
  imap_->add_messages("citation", "INBOX", {{reply, 1'762'157'100, "S"}});
  const auto context = call(
      "reply_context", {{"account", "a1"}, {"folder", "INBOX"}, {"uid", 1}, {"mode", "reply"}});
  ASSERT_TRUE(context.ok) << context.value;
  Json message = draft({"anne@example.net"}, "<citation@orvelo-mail>");
  // The typed answer comes before the quote from reply_context.
  message["html"] = "<p>Parfait.</p>" + context.value.at("quoteHtml").get<std::string>();
  const auto sent = send_and_read("citation", smtp, message);
  ASSERT_TRUE(sent);
  for (const std::string& raw : {sent->first.data, sent->second}) {
    const Json read = read_with_python_email(raw);
    ASSERT_EQ(read.at("parts").size(), 2u) << read;
    EXPECT_EQ(read.at("parts").at(0).at("type"), "text/plain");
    // Each empty paragraph or break pair gives one empty marked line at its depth: ">" in the
    // first quote, "> >" within the inner one.
    EXPECT_EQ(read.at("parts").at(0).at("text"),
              "Parfait.\nLe 03/11/2025 à 09:05, Anne <anne@example.net> a écrit :\n"
              "> Oui, ça me va.\n>\n> On apporte quoi ?\n>\n> Anne\n> Suite\n>\n> Fin\n"
              "> Le ven. 31 oct. 2025 à 18:00, Marie a écrit :\n> > On se voit vendredi ?\n> >\n"
              "> > Je réserve.\n> >\n> > Marie\n> > Bises\n> >\n> > M.");
  }
}

// A draft saved with Cci and reopened has them; sent as reopened, it reaches them, and neither
// the receiver nor the Sent copy names them.
TEST_F(SendingTest, ADraftReopenedWithItsCciReachesThem) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "cci"});
  use_account("cci", smtp);
  Json message = draft({"Alice <alice@example.net>"}, "<cci-1@orvelo-mail>");
  // One plain address and one with a comma in its name, which must come back quoted.
  message["bcc"] = {"cache@example.net", "Dupont, Jean <jean@example.net>"};
  ASSERT_TRUE(call("save_draft", {{"draft", message}}).ok);
  const auto drafts = stored("cci", "Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  // The draft keeps its Bcc in an X-Orvelo-Bcc header, read here by Python as name and address
  // pairs.
  EXPECT_EQ(read_with_python_email(
                drafts[0].substr(drafts[0].find('\n') + 1))["addresses"]["X-Orvelo-Bcc"],
            Json::parse(R"([["", "cache@example.net"], ["Dupont, Jean", "jean@example.net"]])"));

  // The stored draft's uid comes from the listing, since the test does not know it.
  const Json listed = call("messages", {{"account", "a1"}, {"folder", "Drafts"}}).value;
  ASSERT_EQ(listed.size(), 1u) << listed;
  const auto reopened = call(
      "draft_context", {{"account", "a1"}, {"folder", "Drafts"}, {"uid", listed.at(0).at("uid")}});
  ASSERT_TRUE(reopened.ok) << reopened.value;
  // The reopened Bcc quotes "Dupont, Jean" so the list reads back as two recipients.
  EXPECT_EQ(reopened.value.at("bcc"),
            Json({"cache@example.net", "\"Dupont, Jean\" <jean@example.net>"}));

  // Sent as reopened: recipients and Message-ID from draft_context, so the stored draft is the one
  // removed.
  Json again = draft(reopened.value.at("to"), reopened.value.at("messageId"));
  again["cc"] = reopened.value.at("cc");
  again["bcc"] = reopened.value.at("bcc");
  const auto sent = send_and_read("cci", smtp, again);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->first.to, (std::vector<std::string>{"alice@example.net", "cache@example.net",
                                                      "jean@example.net"}));
  for (const std::string& raw : {sent->first.data, sent->second}) {
    const Json read = read_with_python_email(raw);
    // The receiver's and the Sent copy's headers name only From and To.
    EXPECT_EQ(read.at("addresses"), Json::parse(R"({"From": [["Moi Même", "cci@example.org"]],
                                                 "To": [["Alice", "alice@example.net"]]})"));
    // Searching the whole raw text, body included, shows the hidden addresses appear nowhere.
    for (const char* hidden : {"cache@", "jean@"}) {
      EXPECT_EQ(raw.find(hidden), std::string::npos) << hidden;
    }
  }
  EXPECT_TRUE(stored("cci", "Drafts").empty());
}

// A draft with no recipient is stored, but the send fails before the SMTP server gets anything,
// and the draft stays.
TEST_F(SendingTest, ADraftWithoutRecipientsIsSavedButNotSent) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "sans-destinataire"});
  use_account("sans-destinataire", smtp);
  Json message = draft(Json::array(), "<sans-destinataire@orvelo-mail>");
  message["subject"] = "Idée à finir";
  const auto saved = call("save_draft", {{"draft", message}});
  ASSERT_TRUE(saved.ok) << saved.value;
  const auto drafts = stored("sans-destinataire", "Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  // The server keeps the file with its own line ends.
  const std::string headers = drafts[0].substr(0, drafts[0].find("\n\n"));
  // No To header is written for an empty list; the leading "\n" keeps the search to header starts
  // after the first line.
  EXPECT_EQ(headers.find("\nTo:"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\nMessage-ID: <sans-destinataire@orvelo-mail>"), std::string::npos)
      << headers;

  const auto sent = call("send_mail", {{"draft", message}});
  EXPECT_FALSE(sent.ok);
  expect_text(sent, "missing destination address, invalid envelope");
  EXPECT_TRUE(smtp.received().empty());
  EXPECT_EQ(stored("sans-destinataire", "Drafts").size(), 1u);
}

TEST_F(SendingTest, AnAccountWithoutDraftsFolderStoresNothing) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "sans-brouillons"});
  // The account has a Sent folder but no Drafts.
  use_account("sans-brouillons", smtp, "SSL", true, /*drafts_folder=*/false);
  const auto answer = call("save_draft", {{"draft", draft({"a@x.org"}, "<d@orvelo-mail>")}});
  EXPECT_FALSE(answer.ok);
  expect_text(answer, "Aucun dossier Brouillons sur ce compte");
  EXPECT_TRUE(events("draft-saved").empty());
  // Nothing was created: the Drafts maildir still does not exist.
  EXPECT_FALSE(fs::exists(imap_->maildir("sans-brouillons", "Drafts")));
}

TEST_F(SendingTest, AnEmptyMessageIdDeletesNoDraft) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "vide"});
  use_account("vide", smtp);
  // An unrelated draft already there with flags "DS", which no save or send below may remove.
  imap_->add_messages("vide", "Drafts",
                      {{testsupport::simple_message("vide@example.org", "a@example.net", "Autre",
                                                    "x", 1'700'000'000),
                        1'700'000'000, "DS"}});
  // Two saves with an empty Message-ID add two copies instead of replacing one.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(call("save_draft", {{"draft", draft({"a@x.org"}, "")}}).ok);
  // Three copies: the existing draft and the two saves.
  EXPECT_EQ(stored("vide", "Drafts").size(), 3u);
  ASSERT_TRUE(call("send_mail", {{"draft", draft({"a@x.org"}, "")}}).ok);
  wait_events("mail-sent");
  // A send with an empty Message-ID removes no draft.
  EXPECT_EQ(stored("vide", "Drafts").size(), 3u);
}

// The account has no Sent folder, so only the copy fails after the server accepted the message.
TEST_F(SendingTest, AFailedSentCopyAfterAcceptanceIsAWarning) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "sans-envoyes"});
  use_account("sans-envoyes", smtp, "SSL", /*sent_folder=*/false);
  const auto answer = call("send_mail", {{"draft", draft({"a@example.net"}, "<w@orvelo-mail>")}});
  ASSERT_TRUE(answer.ok) << answer.value;
  // The answer reports success, since the message left; the copy's failure arrives later as an
  // event.
  EXPECT_EQ(answer.value, Json());
  EXPECT_TRUE(smtp.wait_for(1));
  const auto warnings = wait_events("mail-sent-warning");
  ASSERT_EQ(warnings.size(), 1u);
  // The warning payload is JSON with the account id and the text; a payload that does not parse
  // becomes null and fails the checks.
  const Json warning = parse_json(warnings[0].payload).value_or(Json());
  EXPECT_EQ(warning.at("account"), "a1");
  EXPECT_TRUE(warning.at("text").get<std::string>().starts_with(
      "Message envoyé, mais pas copié dans « Envoyés » : Dépôt dans « Sent » : "))
      << warning;
  // "mail-sent" still comes once, after the warning's follow-up.
  EXPECT_EQ(events("mail-sent").size(), 1u);
}

TEST_F(SendingTest, AnAccountRemovedWhileItsMessageLeavesIsAWarning) {
  // With `hold` the server keeps the message waiting until release, so the account can be removed
  // in between.
  SmtpServer smtp({.mode = Mode::Tls, .user = "retire", .hold = true});
  use_account("retire", smtp);
  // The send runs on another thread, because call blocks until the answer.
  auto answer = std::async(std::launch::async, [&] {
    return call("send_mail", {{"draft", draft({"a@example.net"}, "<r@orvelo-mail>")}});
  });
  // Waits until the server holds the message, so removal happens mid-send.
  ASSERT_TRUE(smtp.wait_holding());
  // Rebuilding with no account removes "a1" while its message is being sent.
  app.engine.rebuild({}, {});
  smtp.release();
  // get_within fails the test when the future does not become ready in time.
  const auto answered = testsupport::get_within("the answer of send_mail", answer);
  ASSERT_TRUE(answered.ok) << answered.value;
  EXPECT_EQ(answered.value, Json());
  const auto warnings = wait_events("mail-sent-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(parse_json(warnings[0].payload).value_or(Json()),
            Json({{"account", "a1"},
                  {"text", "Message envoyé, mais pas copié dans « Envoyés » : Compte inconnu"}}));
  EXPECT_TRUE(stored("retire", "Sent").empty());
  // The recipient is still recorded, since the server accepted the message.
  EXPECT_EQ(read_file(data_dir() / "written.txt"), "a@example.net\n");
}

// The answer follows the SMTP server's acceptance, not the account's mailbox: with the IMAP
// server silent, send_mail answers at once, the message left once, and the Sent copy's failure
// comes afterwards as the warning event.
TEST_F(SendingTest, ASendAnswersOnceAcceptedWhileTheMailboxIsSilent) {
  SmtpServer smtp({.mode = Mode::Tls, .user = "muet", .hold = true});
  // An IMAP server scripted with "STALL", taking the connection and never answering.
  testsupport::FakeImapServer stalled({{"STALL"}});
  settings::Account account = testsupport::test_account(stalled.port());
  account.username = "muet";
  account.email = "muet@example.org";
  account.smtpHost = "localhost";
  account.smtpPort = smtp.port();
  account.smtpSecurity = "SSL";
  app.engine.rebuild({account}, {});
  mail::ConnectLimits limits;
  // The slot's I/O limit bounds how long the Sent copy waits on the silent mailbox.
  limits.io = std::chrono::seconds(8);  // the silent mailbox's deadline, after the answer
  app.engine.slot("a1")->limits = limits;

  auto answer = std::async(std::launch::async, [&] {
    return call("send_mail", {{"draft", draft({"a@example.net"}, "<muet@orvelo-mail>")}});
  });
  ASSERT_TRUE(smtp.wait_holding());
  smtp.release();
  const auto accepted = std::chrono::steady_clock::now();
  // The answer must come within 5 s of release, well under the 8 s mailbox limit.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Measured from release, the answer came before the mailbox's limit could have ended.
  EXPECT_LT(std::chrono::steady_clock::now() - accepted, limits.io);
  const auto answered = answer.get();
  ASSERT_TRUE(answered.ok) << answered.value;
  EXPECT_EQ(answered.value, Json());

  const auto warnings = wait_events("mail-sent-warning");
  ASSERT_EQ(warnings.size(), 1u);
  const Json warning = parse_json(warnings[0].payload).value_or(Json());
  EXPECT_TRUE(warning.at("text").get<std::string>().starts_with(
      "Message envoyé, mais pas copié dans « Envoyés » : Perso : "))
      << warning;
  EXPECT_EQ(smtp.received().size(), 1u);
  // One connection to the mailbox: the Sent copy was tried once.
  EXPECT_EQ(stalled.connections(), 1);
}

// An answer to the end of the data past the limit of every other answer (shortened here, the
// data's own kept) is a sent mail: one copy at the server, one in Sent, the draft gone.
TEST_F(SendingTest, AnAnswerToTheDataPastEveryOtherLimitIsASentMail) {
  // The limit for the other answers is cut to 3 s while the server answers the data after 5 s.
  app.send_limits.answer = std::chrono::seconds(3);
  SmtpServer smtp({.mode = Mode::Tls, .user = "lent", .answer_after = std::chrono::seconds(5)});
  use_account("lent", smtp);
  const Json message = draft({"a@example.net"}, "<lent@orvelo-mail>");
  // A stored draft, which must be removed once the send counts as sent.
  ASSERT_TRUE(call("save_draft", {{"draft", message}}).ok);
  ASSERT_EQ(stored("lent", "Drafts").size(), 1u);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = call("send_mail", {{"draft", message}});
  // The send waited past the 3 s limit for the data's answer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Json());
  wait_events("mail-sent");
  EXPECT_EQ(stored("lent", "Sent").size(), 1u);
  EXPECT_TRUE(stored("lent", "Drafts").empty());
  EXPECT_EQ(smtp.received().size(), 1u);
}

// "250-" lines trickled after the data hold the send no longer than the data's bound (shortened
// here): the answer says that the mail may have left, the draft stays, and the account's next
// send goes. The other answers keep a longer limit, so that libcurl's own response limit, set
// above both, would end the send only long past the test's wait.
TEST_F(SendingTest, AnAnswerTrickledAfterTheDataEndsAtItsBound) {
  // The data's bound is 3 s and the other answers' 10 s.
  app.send_limits = {.answer = std::chrono::seconds(10), .data_end = std::chrono::seconds(3)};
  // After the "." ending the data, the server sends a "250-" continuation line every 500 ms and
  // never the final line.
  SmtpServer smtp({.mode = Mode::Plain,
                   .user = "goutte",
                   .trickle_at = ".",
                   .trickle_every = std::chrono::milliseconds(500)});
  use_account("goutte", smtp, "NONE");
  const Json first = draft({"a@example.net"}, "<goutte-1@orvelo-mail>");
  ASSERT_TRUE(call("save_draft", {{"draft", first}}).ok);
  // within fails the test when the send does not end inside its limit.
  const auto held = testsupport::within("the trickled send", [&] {
    return call("send_mail", {{"draft", first}});
  });
  EXPECT_FALSE(held.ok);
  expect_text(held,
              "Envoi impossible : le serveur ne répond pas (délai dépassé) après la transmission "
              "du message ; il est peut-être parti, vérifiez avant de le renvoyer");
  // The draft stays, since the mail counts as not sent.
  EXPECT_EQ(stored("goutte", "Drafts").size(), 1u);

  // A second send on the same account goes through once the first has ended.
  const auto next = testsupport::within("the next send", [&] {
    return call("send_mail", {{"draft", draft({"b@example.net"}, "<goutte-2@orvelo-mail>")}});
  });
  ASSERT_TRUE(next.ok) << next.value;
  wait_events("mail-sent");
  // Both messages reached the server, the first before its answer trickled; only the second has a
  // Sent copy.
  EXPECT_EQ(smtp.received().size(), 2u);
  EXPECT_EQ(stored("goutte", "Sent").size(), 1u);
}

// The mail is sent at the 250 to its data: with the real limits, a server that never answers the
// goodbye holds neither the answer past the goodbye's second (and the client's look at its clock,
// once a second, with room for a loaded machine), far inside the minute of the other answers, nor
// the Sent copy, nor the draft's removal.
TEST_F(SendingTest, AGoodbyeLeftUnansweredHoldsNothing) {
  // The server stops answering at QUIT.
  SmtpServer smtp({.mode = Mode::Tls, .user = "adieu", .silent_at = "QUIT"});
  use_account("adieu", smtp);
  const Json message = draft({"a@example.net"}, "<adieu@orvelo-mail>");
  ASSERT_TRUE(call("save_draft", {{"draft", message}}).ok);
  const auto answer = testsupport::within(
      "the answer with QUIT unanswered",
      [&] {
        return call("send_mail", {{"draft", message}});
      },
      std::chrono::seconds(1 + 1 + 8));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, Json());
  wait_events("mail-sent");
  // No warning: the copy and the draft's removal are not held by the unanswered goodbye.
  EXPECT_TRUE(events("mail-sent-warning").empty());
  EXPECT_EQ(stored("adieu", "Sent").size(), 1u);
  EXPECT_TRUE(stored("adieu", "Drafts").empty());
  EXPECT_EQ(smtp.received().size(), 1u);
}

// A refusal says what the server refused, in its words; the message counts as not sent: the
// draft stays, there is no Sent copy and no event. A connection lost after the data says that
// the message may have left.
TEST_F(SendingTest, ARefusedSendSaysWhyAndKeepsTheDraft) {
  struct Case {
    const char* what;
    // The options are copied per case and given the case's user.
    testsupport::SmtpServerOptions options;
    std::vector<std::string> to;
    std::string answer;
    // Zero for refusals before the data; one when the connection drops after the data was taken.
    std::size_t kept;  // messages the server kept
  };
  const std::vector<Case> cases = {
      {"one recipient of three refused",
       {.mode = Mode::Plain, .refuse_recipient = "a2@x.example"},
       {"a1@x.example", "Deux <a2@x.example>", "a3@x.example"},
       "Envoi impossible : destinataire refusé par le serveur : a2@x.example (550 5.1.1 "
       "<a2@x.example> unknown user)",
       0},
      {"DATA refused",
       {.mode = Mode::Plain, .refuse_data = true},
       {"a1@x.example"},
       "Envoi impossible : refusé par le serveur (554 5.7.1 Message refused by policy)",
       0},
      {"over the server's SIZE",
       {.mode = Mode::Plain, .size = 500},
       {"a1@x.example"},
       "Envoi impossible : message trop volumineux pour le serveur (552 Error: message size "
       "exceeds fixed maximum message size)",
       0},
      {"a UTF-8 local part to a server without SMTPUTF8",
       {.mode = Mode::Plain, .smtputf8 = false},
       {"a1@x.example", "José <josé@exemple.fr>"},
       "Envoi impossible : le serveur n'accepte pas les adresses internationales (SMTPUTF8) : "
       "josé@exemple.fr",
       0},
      {"the connection lost after the data",
       {.mode = Mode::Plain, .drop_after_data = true},
       {"a1@x.example"},
       "Envoi impossible : connexion interrompue après la transmission du message ; il est "
       "peut-être parti, vérifiez avant de le renvoyer",
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "refus" + std::to_string(++n);
    testsupport::SmtpServerOptions options = c.options;
    options.user = user;
    SmtpServer smtp(options);
    use_account(user, smtp, "NONE");
    const Json message = draft(c.to, "<" + user + "@orvelo-mail>");
    // The draft is saved first so each case can check it stays.
    ASSERT_TRUE(call("save_draft", {{"draft", message}}).ok);
    const auto answer = call("send_mail", {{"draft", message}});
    EXPECT_FALSE(answer.ok);
    expect_text(answer, c.answer);
    EXPECT_EQ(smtp.received().size(), c.kept);
    EXPECT_EQ(stored(user, "Drafts").size(), 1u);
    EXPECT_TRUE(stored(user, "Sent").empty());
  }
  // No "mail-sent" event from any case.
  EXPECT_TRUE(events("mail-sent").empty());
}

// The addresses of the To header as Python's email package reads them (policy=default).
std::vector<std::string> to_addresses_read_by_python(const fs::path& file) {
  // Answers nothing when the message has no To addresses; otherwise the address of each
  // name-and-address pair, in order.
  const Json read = read_with_python_email(testsupport::read_file(file));
  std::vector<std::string> out;
  if (!read.contains("addresses") || !read.at("addresses").contains("To")) return out;
  for (const Json& mailbox : read.at("addresses").at("To")) out.push_back(mailbox.at(1));
  return out;
}

// International domains go as A-labels to a server without SMTPUTF8, as the header names them;
// with SMTPUTF8 a UTF-8 local part goes too. The envelope and the header, read by Python's email
// package, name the same addresses.
TEST_F(SendingTest, InternationalAddressesLeaveAsTheHeaderNamesThem) {
  struct Case {
    const char* what;
    bool smtputf8;
    std::vector<std::string> to;
    std::vector<std::string> envelope;
  };
  const std::vector<Case> cases = {
      {"without SMTPUTF8",
       false,
       {"Idn <idn@exämple.fr>", "b@example.net"},
       {"idn@xn--exmple-cua.fr", "b@example.net"}},
      {"with SMTPUTF8",
       true,
       {"idn@exämple.fr", "José <josé@exemple.fr>"},
       {"idn@xn--exmple-cua.fr", "josé@exemple.fr"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string user = "idn" + std::to_string(++n);
    // A fresh server per case so received() holds only this case's message.
    SmtpServer smtp({.mode = Mode::Plain, .user = user, .smtputf8 = c.smtputf8});
    use_account(user, smtp, "NONE");
    const auto answer = call("send_mail", {{"draft", draft(c.to, "<" + user + "@orvelo-mail>")}});
    ASSERT_TRUE(answer.ok) << answer.value;
    ASSERT_TRUE(smtp.wait_for(1));
    const auto received = smtp.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].to, c.envelope);
    // The message is written to a file because the reader takes a path.
    const fs::path file = home / (user + ".eml");
    write_file_atomic(file, received[0].data);
    EXPECT_EQ(to_addresses_read_by_python(file), c.envelope);
    // Events accumulate across cases, so the n-th case waits for n "mail-sent" events.
    wait_events("mail-sent", n);
    const auto sent = stored(user, "Sent");
    ASSERT_EQ(sent.size(), 1u);
    const fs::path copy = home / (user + "-sent.eml");
    write_file_atomic(copy, sent[0].substr(sent[0].find('\n') + 1));
    // The Sent copy names the same addresses as the envelope.
    EXPECT_EQ(to_addresses_read_by_python(copy), c.envelope);
  }
}

TEST_F(SendingTest, InboxListsFeedTheContacts) {
  // A Dovecot of its own, not the suite's, so only these messages feed the contacts.
  Dovecot server;
  server.add_user("me", "secret");
  // A mail carrying List-Unsubscribe, whose sender must not become a contact.
  const std::string newsletter =
      "From: Lettre <news@shop.example>\r\nTo: me@example.org\r\nSubject: Promo\r\n"
      "List-Unsubscribe: <mailto:u@shop.example>\r\nDate: Mon, 3 Mar 2025 09:00:00 "
      "+0000\r\n\r\nx\r\n";
  server.add_messages(
      "me", "INBOX",
      {{testsupport::simple_message("Alice Martin <alice@example.net>", "me@example.org", "Bonjour",
                                    "x", 1'700'000'000),
        1'700'000'000, ""},
       {newsletter, 1'700'000'100, ""}});
  // A sender in Archives, whose listing must not add it to the contacts either.
  server.add_messages("me", "Archives",
                      {{testsupport::simple_message("Zoe <zoe@example.net>", "me@example.org",
                                                    "Vieux", "x", 1'700'000'000),
                        1'700'000'000, ""}});
  app.engine.rebuild({testsupport::test_account(server.port())}, {});

  // Listing Archives first shows its sender is not taken in even when listed.
  ASSERT_TRUE(call("messages", {{"account", "a1"}, {"folder", "Archives"}}).ok);
  ASSERT_TRUE(call("messages", {{"account", "a1"}, {"folder", "INBOX"}}).ok);
  // The contacts are written after the answer: waited for, under a long limit.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The loop yields until the first contact appears or 30 s pass.
  while (call("contacts", Json::object()).value.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  // The pool is stopped and joined so any contact writing still queued ends before the final read.
  pool.stop();
  testsupport::within("the pool's end", [&] { pool.join(); });
  // Only Alice remains: the list's sender and the Archives sender are left out.
  EXPECT_EQ(call("contacts", Json::object()).value, Json({"Alice Martin <alice@example.net>"}));
}

}  // namespace
}  // namespace ovmail::message
