// Mail whose text goes on after an image or an attachment, read through the command table from a
// real Dovecot: the reader shows every text once in order with the pictures in place, the reply
// and the forward carry the whole body, and every attachment keeps its number.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/dispatcher.h"
#include "body_shapes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/pool.h"
#include "support/call_command.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/test_ca.h"

namespace fs = std::filesystem;

namespace ovmail::message {
namespace {

using testing_support::body_shapes;
using testing_support::BodyShape;
using testing_support::picture;
using testing_support::seen_in;
using testsupport::Dovecot;

constexpr std::int64_t kDate = 1'700'000'000;

// Mail travels with CR LF line ends.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A draft another mail program left: two texts around a picture, and a file.
const std::string kDraft = crlf(
    "From: me@example.org\nTo: bob@example.net\nSubject: Suite\nMessage-ID: <d@example.org>\n"
    "Content-Type: multipart/mixed; boundary=d\n\n"
    "--d\nContent-Type: text/html; charset=utf-8\n\n<p>Début texte1fin</p>\n"
    "--d\nContent-Type: image/png; name=vue.png\nContent-Transfer-Encoding: base64\n\n" +
    picture(4) +
    "\n--d\nContent-Type: text/html; charset=utf-8\n\n<p>Fin texte2fin</p>\n"
    "--d\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=plan.pdf\n\n"
    "%PDF\n--d--\n");

// INBOX holds the shapes in their order, from UID 1; Drafts 1 is the draft above.
class BodyPartsTest : public testsupport::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    testsupport::TestCa::shared();
    server_ = new Dovecot();
    server_->add_user("me", "secret");
    std::vector<testsupport::MaildirMessage> inbox;
    for (const BodyShape& shape : body_shapes()) inbox.push_back({crlf(shape.raw), kDate, ""});
    server_->add_messages("me", "INBOX", inbox);
    server_->add_messages("me", "Drafts", {{kDraft, kDate, "S"}});
  }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    TempHomeTest::SetUp();
    runtime_dir.emplace(home / "run");

    settings::Account account = testsupport::test_account(server_->port());
    account.email = "me@example.org";
    app.engine.rebuild({account}, {});
  }
  void TearDown() override {
    runtime_dir.reset();
    TempHomeTest::TearDown();
  }

  Json ok(std::string command, const Json& args) {
    auto got = testsupport::call_command(host, app, command, args);
    EXPECT_TRUE(got.ok) << command << ": " << got.value << "\n" << server_->log();
    return got.value;
  }
  static Json at(std::uint32_t uid, const char* folder = "INBOX") {
    return {{"account", "a1"}, {"folder", folder}, {"uid", uid}};
  }

  static inline Dovecot* server_ = nullptr;
  std::optional<testsupport::RuntimeDirAt> runtime_dir;
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  app::App app{host, pool};
};

TEST_F(BodyPartsTest, EveryTextOnceInOrderInTheReaderTheReplyAndTheForward) {
  for (std::uint32_t uid = 1; uid <= body_shapes().size(); ++uid) {
    const BodyShape& shape = body_shapes()[uid - 1];
    SCOPED_TRACE(shape.name);
    const Json view = ok("message", at(uid));
    EXPECT_EQ(seen_in(view["html"].get<std::string>()), shape.seen) << view["html"];
    EXPECT_EQ(dump_json(view["attachments"]), shape.attachments);
    Json args = at(uid);
    args["mode"] = "reply";
    EXPECT_EQ(seen_in(ok("reply_context", args)["quoteHtml"].get<std::string>()), shape.quoted);
    args["mode"] = "forward";
    const Json forward = ok("reply_context", args);
    EXPECT_EQ(seen_in(forward["quoteHtml"].get<std::string>()), shape.quoted);
    EXPECT_EQ(dump_json(forward["attachments"]), shape.forwarded);
  }
}

TEST_F(BodyPartsTest, AttachmentsKeepTheirNumbers) {
  // The phone's second picture is attachment 2, as when only the first text was shown.
  host.set_save_answer(home / "plage.jpg");
  Json args = at(1);
  args["index"] = 2;
  EXPECT_EQ(ok("save_attachment", args), true);
  EXPECT_EQ(read_file(home / "plage.jpg").value_or(""), "PIX2!");
  EXPECT_EQ(host.save_dialogs(), std::vector<std::string>{"IMG_2.jpg"});
}

TEST_F(BodyPartsTest, AReopenedDraftKeepsItsTextsInTheTextAndItsFilesAsFiles) {
  const Json draft = ok("draft_context", at(1, "Drafts"));
  // The picture between the texts comes back once, as an attachment.
  EXPECT_EQ(seen_in(draft["html"].get<std::string>()), (std::vector<std::string>{"T1", "T2"}));
  std::vector<std::string> names;
  for (const Json& file : draft["attachments"]) names.push_back(file["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"vue.png", "plan.pdf"}));
}

}  // namespace
}  // namespace ovmail::message
