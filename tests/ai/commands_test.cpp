// The assistant's commands through the command table, as the page calls them: a real Dovecot
// holds the messages, the fake server speaks the local model server's protocol.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "core/pool.h"
#include "support/call_command.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/fake_http_server.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/test_ca.h"

namespace ovmail::ai {
namespace {

using testsupport::Dovecot;
using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpServer;
using testsupport::HttpPiece;
using namespace std::chrono_literals;

// A chunked answer in the local model server's streaming form: one {"message":{"content":text}}
// JSON line per text, each sent 5 ms after the one before. {"a", "b"} gives two chunks.
FakeHttpAnswer ndjson(const std::vector<std::string>& texts) {
  FakeHttpAnswer answer;
  answer.headers = {{"Content-Type", "application/x-ndjson"}};
  answer.framing = FakeHttpAnswer::Framing::Chunked;
  for (const std::string& text : texts) {
    answer.body.push_back(
        {dump_json(Json::object({{"message", Json::object({{"content", text}})}})) + "\n", 5ms});
  }
  return answer;
}

// The IMAP server is shared by the whole suite and holds one message in INBOX for user "me". Each
// test gets a fresh temporary home and an engine rebuilt with one account on that server.
class AiCommands : public testsupport::TempHomeTest {
 protected:
  static void SetUpTestSuite() {
    testsupport::TestCa::shared();
    // The server is a static pointer, so it lives across tests; it is deleted in
    // TearDownTestSuite.
    imap_ = new Dovecot(testsupport::DovecotOptions{});
    imap_->add_user("me", "secret");
    imap_->add_messages(
        "me", "INBOX",
        {{testsupport::simple_message("Claire <claire@example.org>", "me@example.org", "Devis",
                                      "Pouvez-vous confirmer le devis ?", 1700000000),
          1700000000, ""}});
  }
  static void TearDownTestSuite() { delete imap_; }

  void SetUp() override {
    TempHomeTest::SetUp();
    settings::Account account = testsupport::test_account(imap_->port());
    account.email = "me@example.org";
    // The display name set here is the one the ai_write system prompt must name.
    account.displayName = "Anne Martin";
    app.engine.rebuild({account}, {});
  }

  void use_model(const FakeHttpServer& server) {
    // Saves AI settings that select the local provider at the fake server's root address, with
    // every other key and model empty.
    const Json ai = {{"provider", "ollama"}, {"claudeKey", ""},   {"claudeModel", ""},
                     {"openaiKey", ""},      {"openaiModel", ""}, {"ollamaUrl", server.url("/")},
                     {"ollamaModel", ""},    {"style", ""}};
    ASSERT_TRUE(call("ai_settings_save", {{"ai", ai}}).ok);
  }

  testsupport::CommandAnswer call(const std::string& command, const Json& args) {
    return testsupport::call_command(host, app, command, args);
  }

  // The texts of the "ai-partial" events of request `id`, in order.
  std::vector<std::string> partials(const std::string& id) {
    // An empty task is run on the host's main thread before the deliveries are read.
    host.run_on_main([] {});
    std::vector<std::string> texts;
    for (const auto& delivery : host.deliveries()) {
      if (delivery.event != "ai-partial") continue;
      const Json payload = parse_json(delivery.payload).value_or(Json());
      if (payload.value("id", "") == id) texts.push_back(payload.value("text", ""));
    }
    return texts;
  }

  // Wraps the fields ai_write reads under "req". "origin", the folder and uid of the message being
  // answered, is set only when given, so null writes a new message.
  static Json write_request(const std::string& id, const std::string& account, Json origin) {
    Json request = {{"requestId", id},           {"account", account},
                    {"instruction", "confirme"}, {"to", "claire@example.org"},
                    {"subject", "Re: Devis"},    {"draft", ""},
                    {"hasSignature", false}};
    if (!origin.is_null()) request["origin"] = std::move(origin);
    return {{"req", request}};
  }

  static inline Dovecot* imap_ = nullptr;
  // host and pool are declared before app, which is built on them, so both are constructed before
  // it and destroyed after it.
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  app::App app{host, pool};
};

TEST_F(AiCommands, ASummaryStreamsToThePagesAndAnswersTheWholeText) {
  // The three chunks join into the whole answer. The last "ai-partial" event already holds that
  // whole text, so each partial carries the text so far.
  FakeHttpServer model(ndjson({"Demande ", "de confirmation ", "du devis."}), {.tls = false});
  use_model(model);
  const auto answer = call(
      "ai_summarize", {{"requestId", "r1"}, {"account", "a1"}, {"folder", "INBOX"}, {"uid", 1}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "Demande de confirmation du devis.");
  const std::vector<std::string> texts = partials("r1");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Demande de confirmation du devis.");
  ASSERT_EQ(model.requests().size(), 1u);
  const Json sent = parse_json(model.requests()[0].body).value_or(Json());
  // The second chat message holds the summarized mail as sender, subject, a blank line and its
  // body.
  EXPECT_EQ(sent["messages"][1]["content"],
            "De : Claire <claire@example.org>\nObjet : Devis\n\nPouvez-vous confirmer le devis ?");
}

TEST_F(AiCommands, FailuresBeforeTheRequestSendNothing) {
  FakeHttpServer model(ndjson({"x"}), {.tls = false});
  use_model(model);
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Uid 99 does not exist in INBOX, and account "zz" is not configured. Each case must fail before
  // the model server is contacted.
  const std::vector<Case> cases = {
      {"ai_summarize",
       {{"requestId", "gone"}, {"account", "a1"}, {"folder", "INBOX"}, {"uid", 99}},
       "Message introuvable sur le serveur (supprimé ou déplacé ?)"},
      {"ai_summarize",
       {{"requestId", "nobody"}, {"account", "zz"}, {"folder", "INBOX"}, {"uid", 1}},
       "Compte inconnu"},
      {"ai_write", write_request("w-nobody", "zz", nullptr), "Compte inconnu"},
      {"ai_write", write_request("w-gone", "a1", {{"folder", "INBOX"}, {"uid", 99}}),
       "Message introuvable sur le serveur (supprimé ou déplacé ?)"},
  };
  for (const Case& c : cases) {
    const auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.error;
    EXPECT_EQ(answer.value, c.error);
    // ai_write carries its request id under "req"; ai_summarize carries it at the top level.
    EXPECT_TRUE(partials(c.args.contains("req") ? c.args["req"]["requestId"].get<std::string>()
                                                : c.args["requestId"].get<std::string>())
                    .empty());
  }
  // Checked after all cases: none of them reached the model server.
  EXPECT_TRUE(model.requests().empty());
}

TEST_F(AiCommands, AReplyIsWrittenFromTheAnsweredMessageUnderTheWritersName) {
  FakeHttpServer model(ndjson({"Bonjour Claire,\n\nC'est confirmé."}), {.tls = false});
  use_model(model);
  const auto answer =
      call("ai_write", write_request("w1", "a1", {{"folder", "INBOX"}, {"uid", 1}}));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, "Bonjour Claire,\n\nC'est confirmé.");
  const Json sent = parse_json(model.requests().at(0).body).value_or(Json());
  // The system prompt begins with the writer's display name. The user message holds the answered
  // mail, then the recipients, subject and instruction.
  EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with(
      "Tu es l'assistant de rédaction d'e-mails de Anne Martin."));
  EXPECT_EQ(sent["messages"][1]["content"],
            "Message reçu, auquel il faut répondre :\nDe : Claire <claire@example.org>\nObjet : "
            "Devis\n\nPouvez-vous confirmer le devis ?\n\n---\nDestinataire(s) : "
            "claire@example.org\nObjet : Re: Devis\n\nConsigne : confirme");
}

TEST_F(AiCommands, ACancelEndsTheRequestAndItsConnectionAtOnce) {
  FakeHttpAnswer slow = ndjson({"Bonjour"});
  // After "Bonjour", one more line follows every 10 s without end, so the request stays open until
  // it is cancelled.
  slow.endless = HttpPiece{"{\"message\":{\"content\":\".\"}}\n", 10s};
  FakeHttpServer model(slow, {.tls = false});
  use_model(model);
  auto answered = std::async(
      std::launch::async, [&] { return call("ai_write", write_request("w-stop", "a1", nullptr)); });
  // Polls for the first partial, up to 2000 × 5 ms = 10 s.
  for (int i = 0; i < 2000 && partials("w-stop").empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(partials("w-stop"), std::vector<std::string>{"Bonjour"});
  ASSERT_TRUE(call("ai_cancel", {{"requestId", "w-stop"}}).ok);
  // The connection to the model server must be closed within 2 s of the cancel. The command then
  // answers, as a failure, within 5 s.
  EXPECT_TRUE(model.wait_until_closed(1, 2s));
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(answered.get().ok);
}

// The composer and the message window each ask for a streamed answer; closing the window ends
// the request and its connection to the model server within a second.
TEST_F(AiCommands, ClosingTheWindowThatAskedEndsItsRequest) {
  FakeHttpAnswer slow = ndjson({"Bonjour"});
  slow.endless = HttpPiece{"{\"message\":{\"content\":\".\"}}\n", 10s};
  FakeHttpServer model(slow, {.tls = false});
  use_model(model);
  // Window closes reported by the host are forwarded to the app, which ends the requests started
  // from that window.
  host.on_window_closed([this](std::string_view label) { app.window_closed(label); });
  struct Case {
    std::string window;
    std::string command;
    Json args;
  };
  const Case cases[] = {
      {"compose-1", "ai_write", write_request("w-closed", "a1", nullptr)},
      {"message-1",
       "ai_summarize",
       {{"requestId", "s-closed"}, {"account", "a1"}, {"folder", "INBOX"}, {"uid", 1}}},
  };
  // Counts the cases run so far; it is passed as the number of closed connections to wait for.
  int closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    host.create_window({c.window, "/", c.window}, {"main", {}});
    const std::string id = c.args.contains("req") ? c.args["req"]["requestId"].get<std::string>()
                                                  : c.args["requestId"].get<std::string>();
    // The command is started from the case's window, so its request belongs to that window.
    auto answered = testsupport::start_command(host, app, c.command, c.args, c.window);
    for (int i = 0; i < 2000 && partials(id).empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(partials(id).empty()) << "no streamed text arrived";
    host.close_window(c.window);
    // Each case must add its closed connection within 1 s of the window closing.
    EXPECT_TRUE(model.wait_until_closed(++closed, 1s))
        << "the model server's connection is still open a second after the window closed";
    ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(answered.get().ok);
  }
}

}  // namespace
}  // namespace ovmail::ai
