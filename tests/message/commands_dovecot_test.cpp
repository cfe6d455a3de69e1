// The reading commands through the command table, against a real Dovecot: a large message with
// its attachments opened, saved and dragged out, the reply and draft contexts, and the
// composer's local files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <random>

#include "app/dispatcher.h"
#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "core/pool.h"
#include "mail/cache.h"
#include "mail/slot.h"
#include "message/private_temp.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/temp_home.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;

namespace ovmail::message {
namespace {

using testsupport::Dovecot;

// The same arrival time is used for every message put on the server.
constexpr std::int64_t kDate = 1'700'000'000;

// Base64 in lines of 76 characters, as mail carries it.
std::string mail_base64(std::string_view bytes) {
  // For 100 base64 characters, this gives a line of 76 and a line of 24, each ending in CR LF.
  // Because the last line always ends so, a boundary line can follow the result directly.
  const std::string flat = base64_encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// About 10 MB: an HTML body showing an inline image, a 7.5 MB binary attachment and a small
// text attachment whose name tries to climb out of its folder.
struct LargeMessage {
  // Its index in the view's attachment list is 0.
  std::string big;     // attachment 0
  std::string report;  // attachment 1
  std::string raw;
};

// The seed 7 makes the 7,500,000 random bytes repeatable. Their base64 is 10,000,000 characters
// plus 2 per 76-character line, which puts the raw text above the 10 MB checked by the test.
LargeMessage large_message() {
  LargeMessage m;
  std::mt19937 random(7);
  m.big.resize(7'500'000);
  for (char& c : m.big) c = static_cast<char>(random());
  // 32 bytes: 21 for the title, 2 for CR LF, 3 for the UTF-8 euro sign and 6 for " 1 234". The CR
  // LF before "--outer--" belongs to the boundary, not to the body.
  m.report = "Chiffres du trimestre\r\n€ 1 234";
  // The outer mixed part holds a related part (HTML plus an image referenced by Content-ID), then
  // the binary and the text attachment. The image referenced by Content-ID does not count as an
  // attachment.
  m.raw =
      "From: Alice Martin <alice@example.net>\r\n"
      "To: me@example.org\r\n"
      "Subject: Rapport annuel\r\n"
      "Date: Mon, 3 Mar 2025 09:05:00 +0100\r\n"
      "Message-ID: <rapport@example.net>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "--outer\r\n"
      "Content-Type: multipart/related; boundary=\"inner\"\r\n\r\n"
      "--inner\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n"
      "<p>Le rapport <img src=\"cid:logo@example.net\"></p>\r\n"
      "--inner\r\n"
      "Content-Type: image/png\r\n"
      "Content-ID: <logo@example.net>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      mail_base64("PNG!") +
      "--inner--\r\n"
      "--outer\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"données.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      mail_base64(m.big) +
      "--outer\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Content-Disposition: attachment; filename=\"../../secret/../rapport.txt\"\r\n\r\n" +
      m.report + "\r\n--outer--\r\n";
  return m;
}

// A draft carrying a Bcc field and reply fields, and two attachments with one name but different
// contents.
const std::string kDraft =
    "From: Moi <me@example.org>\r\n"
    "To: \"Bob\" <bob@example.net>\r\n"
    "Bcc: cache@example.net\r\n"
    "Subject: Brouillon\r\n"
    "Message-ID: <draft-1@example.org>\r\n"
    "In-Reply-To: <rapport@example.net>\r\n"
    "References: <older@example.net> <rapport@example.net>\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"d\"\r\n\r\n"
    "--d\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><body><p>Suite</p></body></html>\r\n"
    "--d\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=\"note.txt\"\r\n\r\n"
    "premiere\r\n"
    "--d\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Disposition: attachment; filename=\"note.txt\"\r\n\r\n"
    "seconde\r\n"
    "--d--\r\n";

// The account's own address appears with a different letter case, among other To addresses and a
// Cc.
const std::string kToAll =
    "From: Alice <alice@example.net>\r\n"
    "To: \"Moi\" <ME@Example.org>, carol@example.net\r\n"
    "Cc: dan@example.net\r\n"
    "Subject: Réunion\r\n"
    "Message-ID: <reunion@example.net>\r\n\r\n"
    "Demain ?\r\n";

// One server for the suite: INBOX 1 is the large message, INBOX 2 a message to several,
// Drafts 1 a draft with two attachments of the same name.
class ReadingCommandsTest : public testsupport::TempHomeTest {
 protected:
  // A default Answer is a failure with a null value, which is what call returns on timeout.
  struct Answer {
    bool ok = false;
    Json value;
  };

  // The server and the large message are built once for the whole suite and shared by every test
  // through the static pointers below.
  static void SetUpTestSuite() {
    testsupport::TestCa::shared();
    message_ = new LargeMessage(large_message());
    server_ = new Dovecot();
    server_->add_user("me", "pw");
    server_->add_messages("me", "INBOX", {{message_->raw, kDate, ""}, {kToAll, kDate, ""}});
    server_->add_messages("me", "Drafts", {{kDraft, kDate, "S"}});
    // Three megabytes without a single header line: no parser makes a message of them.
    server_->add_messages("me", "Illisible", {{std::string(3 << 20, 'x'), kDate, ""}});
  }
  // Deleted in reverse order of creation.
  static void TearDownTestSuite() {
    delete server_;
    delete message_;
  }

  // Each test gets its own home, with the runtime folder under it, where opened and dragged files
  // are written.
  void SetUp() override {
    TempHomeTest::SetUp();
    runtime = home / "run";
    runtime_dir.emplace(runtime);

    settings::Account account;
    account.id = "a1";
    account.name = "Perso";
    account.email = "me@example.org";
    account.username = "me";
    account.password = "pw";
    account.imapHost = "localhost";
    // The account points at the suite's server, on its port, over TLS.
    account.imapPort = server_->port();
    account.imapSsl = true;
    // The engine is rebuilt with this single account for each test.
    app.engine.rebuild({account}, {});
  }
  void TearDown() override {
    // Undone in reverse order of SetUp.
    runtime_dir.reset();
    TempHomeTest::TearDown();
  }

  // One call of the page through the command table, as the host hands it over.
  Answer call(std::string command, const Json& args) {
    // The promise sits behind a shared_ptr so the answer callback can be copied while every copy
    // still fills one promise.
    auto answer = std::make_shared<std::promise<Answer>>();
    app::Call c{std::move(command), dump_json(args), false, "main",
                [answer](bool ok, std::string json) {
                  answer->set_value({ok, *parse_json(json)});
                }};
    // handle_call runs on the host's main thread, as a page call would, while the test thread
    // waits on the future.
    host.post_to_main([this, c = std::move(c)]() mutable { app::handle_call(app, std::move(c)); });
    auto future = answer->get_future();
    // After 60 seconds the test fails instead of hanging, and a default Answer comes back with ok
    // false.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }
  // The value is returned even after a failure is recorded; the server log is added to the
  // message.
  Json ok(std::string command, const Json& args) {
    Answer answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.value << "\n" << server_->log();
    return answer.value;
  }
  // Arguments for the attachment commands in INBOX. The index is the position in the view's
  // attachment list.
  static Json attachment(std::uint32_t uid, std::uint64_t index) {
    return {{"account", "a1"}, {"folder", "INBOX"}, {"uid", uid}, {"index", index}};
  }

  // inline static, so the suite's objects outlive each fixture instance.
  static inline Dovecot* server_ = nullptr;
  static inline LargeMessage* message_ = nullptr;
  fs::path runtime;
  std::optional<testsupport::RuntimeDirAt> runtime_dir;
  // host and pool are declared before app, so they are built before it and destroyed after it.
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  app::App app{host, pool};
};

// "<missing>" makes an absent file differ from any content expected.
std::string read_all(const fs::path& path) { return read_file(path).value_or("<missing>"); }

TEST_F(ReadingCommandsTest, LargeMessageAndItsAttachments) {
  ASSERT_GT(message_->raw.size(), 10'000'000u);
  Json view = ok("message", {{"account", "a1"}, {"folder", "INBOX"}, {"uid", 1}});
  EXPECT_EQ(view["subject"], "Rapport annuel");
  EXPECT_EQ(view["fromName"], "Alice Martin");
  EXPECT_NE(view["html"].get<std::string>().find("<img src=\"data:image/png;base64,UE5HIQ==\">"),
            std::string::npos);
  // The sizes are of the decoded bytes, and the names are kept as sent, the climbing path
  // included.
  EXPECT_EQ(dump_json(view["attachments"]),
            R"([{"name":"données.bin","mime":"application/octet-stream","size":7500000},)"
            R"({"name":"../../secret/../rapport.txt","mime":"text/plain","size":32}])");

  // Saved: the exact decoded bytes where the user chose; cancelled: false, nothing written.
  host.set_save_answer(home / "copie.bin");
  EXPECT_EQ(ok("save_attachment", attachment(1, 0)), true);
  // EXPECT_TRUE on == avoids printing 7.5 MB when the check fails.
  EXPECT_TRUE(read_all(home / "copie.bin") == message_->big);
  host.set_save_answer(std::nullopt);
  EXPECT_EQ(ok("save_attachment", attachment(1, 1)), false);
  // The dialog's suggested name has each slash replaced by an underscore:
  // "../../secret/../rapport.txt" becomes ".._.._secret_.._rapport.txt".
  EXPECT_EQ(host.save_dialogs(),
            (std::vector<std::string>{"données.bin", ".._.._secret_.._rapport.txt"}));

  // Opened: in the private folder under XDG_RUNTIME_DIR, under a name that stays in its
  // folder; the system was asked to open exactly that file.
  const fs::path private_dir = runtime / "orvelo-mail";
  EXPECT_EQ(ok("open_attachment", attachment(1, 1)), Json());
  // The folder is named after the uid and then the index, as "glisser-1-0" below also shows for
  // index 0.
  const fs::path opened = private_dir / "1-1" / ".._.._secret_.._rapport.txt";
  EXPECT_EQ(host.opened(), std::vector<std::string>{opened.string()});
  EXPECT_EQ(read_all(opened), message_->report);
  struct stat info;
  ASSERT_EQ(::stat(private_dir.c_str(), &info), 0);
  // The private folder is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Dragged: the file and the picture; a picture already there is kept whatever it holds.
  Json drag = ok("attachment_for_drag", attachment(1, 1));
  // A drag copy goes into its own "glisser-uid-index" folder, and every drag shares one icon file.
  EXPECT_EQ(drag,
            Json({{"path", (private_dir / "glisser-1-1" / ".._.._secret_.._rapport.txt").string()},
                  {"icon", (private_dir / "glisser.png").string()}}));
  EXPECT_EQ(read_all(drag["path"].get<std::string>()), message_->report);
  const std::string png = read_all(private_dir / "glisser.png");
  // PNG signature, then IHDR: 64 × 64, 8 bits, RGBA.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(16, 10), std::string("\0\0\0\x40\0\0\0\x40\x08\x06", 10));
  // The icon is replaced with other bytes. The next drag keeps them, so the icon is only written
  // when it is missing.
  write_file_atomic(private_dir / "glisser.png", "autre");
  ok("attachment_for_drag", attachment(1, 0));
  EXPECT_EQ(read_all(private_dir / "glisser.png"), "autre");
  EXPECT_TRUE(read_all(private_dir / "glisser-1-0" / "données.bin") == message_->big);

  // Forwarded, the attachments are carried by their index; the inline image is not one.
  Json forward = ok("reply_context",
                    {{"account", "a1"}, {"folder", "INBOX"}, {"uid", 1}, {"mode", "forward"}});
  EXPECT_EQ(forward["subject"], "Tr : Rapport annuel");
  EXPECT_EQ(dump_json(forward["attachments"]),
            R"([[0,"données.bin",7500000],[1,"../../secret/../rapport.txt",32]])");
}

TEST_F(ReadingCommandsTest, Failures) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // uid 1 only has indexes 0 and 1, so index 2 is not there; INBOX 2 has no attachment at all. The
  // missing index is refused by the command table with its own message.
  const Case cases[] = {
      {"message", {{"account", "zz"}, {"folder", "INBOX"}, {"uid", 1}}, "Compte inconnu"},
      {"reply_context",
       {{"account", "zz"}, {"folder", "INBOX"}, {"uid", 1}, {"mode", "reply"}},
       "Compte inconnu"},
      {"draft_context",
       {{"account", "a1"}, {"folder", "INBOX"}, {"uid", 99}},
       "Message introuvable sur le serveur (supprimé ou déplacé ?)"},
      {"open_attachment", attachment(2, 0), "Pièce jointe introuvable"},
      {"save_attachment", attachment(1, 2), "Pièce jointe introuvable"},
      {"attachment_for_drag",
       {{"account", "a1"}, {"folder", "INBOX"}, {"uid", 1}},
       "invalid args `index` for command `attachment_for_drag`: command attachment_for_drag "
       "missing required key index"},
  };
  for (const Case& c : cases) {
    Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.value, c.error) << c.command;
  }
  // Nothing was written for an attachment that is not there.
  EXPECT_FALSE(fs::exists(runtime / "orvelo-mail" / "2-0"));
  EXPECT_TRUE(host.opened().empty());
  EXPECT_TRUE(host.save_dialogs().empty());
}

TEST_F(ReadingCommandsTest, AnUnreadableMessageIsKeptNowhere) {
  // Both commands refuse the text. Nothing about it is kept, neither in the engine's recent list
  // nor on disk.
  const Json args = {{"account", "a1"}, {"folder", "Illisible"}, {"uid", 1}};
  for (const char* command : {"message", "draft_context"}) {
    Answer answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, "Message illisible") << command;
  }
  EXPECT_TRUE(app.engine.recent_raw_keys().empty());
  EXPECT_FALSE(fs::exists(mail::raw_message_path("a1", "Illisible", 1)));
  // A readable one is kept in both.
  ok("message", {{"account", "a1"}, {"folder", "INBOX"}, {"uid", 2}});
  // The key is account, folder and uid joined by bars.
  EXPECT_EQ(app.engine.recent_raw_keys(), std::vector<std::string>{"a1|INBOX|2"});
  EXPECT_TRUE(fs::exists(mail::raw_message_path("a1", "INBOX", 2)));
}

TEST_F(ReadingCommandsTest, ReplyToAllAndReopenedDraft) {
  // The account's own address leaves the recipients, whatever its letter case.
  Json reply = ok("reply_context",
                  {{"account", "a1"}, {"folder", "INBOX"}, {"uid", 2}, {"mode", "replyAll"}});
  EXPECT_EQ(dump_json(reply["to"]), R"(["\"Alice\" <alice@example.net>","carol@example.net"])");
  EXPECT_EQ(dump_json(reply["cc"]), R"(["dan@example.net"])");
  EXPECT_EQ(reply["subject"], "Re : Réunion");
  EXPECT_EQ(reply["inReplyTo"], "<reunion@example.net>");
  EXPECT_EQ(reply["references"], "<reunion@example.net>");

  // Reopening the draft reads its Bcc field, keeps only the body's inner HTML and writes each
  // attachment to disk.
  Json draft = ok("draft_context", {{"account", "a1"}, {"folder", "Drafts"}, {"uid", 1}});
  EXPECT_EQ(dump_json(draft["to"]), R"(["\"Bob\" <bob@example.net>"])");
  EXPECT_EQ(dump_json(draft["bcc"]), R"(["cache@example.net"])");
  EXPECT_EQ(draft["html"], "<p>Suite</p>");
  EXPECT_EQ(draft["messageId"], "<draft-1@example.org>");
  EXPECT_EQ(draft["inReplyTo"], "<rapport@example.net>");
  EXPECT_EQ(draft["references"], "<older@example.net> <rapport@example.net>");
  // Two attachments of one name, side by side in the folders 0 and 1 of one reopen folder.
  ASSERT_EQ(draft["attachments"].size(), 2u);
  const fs::path first = draft["attachments"][0]["path"].get<std::string>();
  const fs::path second = draft["attachments"][1]["path"].get<std::string>();
  EXPECT_EQ(first.parent_path().parent_path(), second.parent_path().parent_path());
  EXPECT_EQ(first.parent_path().parent_path().parent_path(), runtime / "orvelo-mail");
  EXPECT_TRUE(first.parent_path().parent_path().filename().string().starts_with("brouillon-1-"));
  EXPECT_EQ(first.filename(), "note.txt");
  EXPECT_EQ(first.parent_path().filename(), "0");
  EXPECT_EQ(second.parent_path().filename(), "1");
  EXPECT_EQ(read_all(first), "premiere");
  EXPECT_EQ(read_all(second), "seconde");
  EXPECT_EQ(draft["attachments"][1]["name"], "note.txt");
  // "seconde" is 7 bytes: the CR LF after it belongs to the boundary.
  EXPECT_EQ(draft["attachments"][1]["size"], 7);
}

TEST_F(ReadingCommandsTest, LocalFilesFromTheDialogAndFromDrops) {
  write_file_atomic(home / "a.txt", "aaa");
  // An empty file is still a file and is listed with size 0.
  write_file_atomic(home / "b.pdf", "");
  fs::create_directory(home / "dossier");

  // The dialog's order is kept; what is no file is left out.
  host.set_open_files_answer({home / "b.pdf", home / "absent", home / "dossier", home / "a.txt"});
  EXPECT_EQ(ok("pick_files", Json::object()),
            Json::parse("[{\"path\":\"" + (home / "b.pdf").string() +
                        "\",\"name\":\"b.pdf\",\"size\":0},{\"path\":\"" +
                        (home / "a.txt").string() + "\",\"name\":\"a.txt\",\"size\":3}]"));
  host.set_open_files_answer({});
  EXPECT_EQ(dump_json(ok("pick_files", Json::object())), "[]");
  // Each call opens a dialog with the same title, even the one answered with nothing.
  EXPECT_EQ(host.open_files_dialogs(),
            (std::vector<std::string>{"Joindre des fichiers", "Joindre des fichiers"}));

  // Dropped paths are filtered the same way: only the existing file is described.
  Json dropped =
      ok("file_infos",
         {{"paths",
           {(home / "absent").string(), (home / "a.txt").string(), (home / "dossier").string()}}});
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["name"], "a.txt");
}

}  // namespace
}  // namespace ovmail::message
