// The local model server's list of models.
#include "ai/models.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/error.h"
#include "support/fake_http_server.h"
#include "support/fake_imap_server.h"

namespace ovmail::ai {
namespace {

using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpServer;

std::string outcome(std::string_view url) {
  try {
    std::string names;
    for (const std::string& name : ollama_models(url)) names += name + ";";
    return names;
  } catch (const Error& e) {
    return std::string("! ") + e.what();
  }
}

TEST(OllamaModels, ListsTheNamesTheServerGives) {
  struct Case {
    FakeHttpAnswer answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {FakeHttpAnswer::text(
           200, R"({"models":[{"name":"llama3.2:latest"},{"model":"x"},3,{"name":"qwen3"}]})"),
       "llama3.2:latest;qwen3;"},
      {FakeHttpAnswer::text(200, R"({"models":[]})"), ""},
      {FakeHttpAnswer::text(500, R"({"error":"boom"})"), ""},
      {FakeHttpAnswer::text(200, "<html>not here</html>", "text/html"),
       "! réponse illisible : le serveur n'a pas répondu en JSON"},
  };
  for (const Case& c : cases) {
    FakeHttpServer server([&](const testsupport::RecordedRequest&) { return c.answer; },
                          {.tls = false});
    // Spaces and trailing slashes reach the same endpoint.
    EXPECT_EQ(outcome("  " + server.url("//") + " "), c.expected);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].target, "/api/tags");
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::refused_port());
  EXPECT_EQ(outcome(refused + "/"), "! Ollama ne répond pas à " + refused);
  EXPECT_EQ(outcome(" "), "! Ollama ne répond pas à ");
}

TEST(OllamaModels, AServerThatTakesTheRequestButNeverAnswersIsGivenEightSeconds) {
  FakeHttpAnswer silent;
  silent.silent = true;
  FakeHttpServer server(silent, {.tls = false});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(server.url("/")), "! Ollama ne répond pas à " + server.url(""));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
}

}  // namespace
}  // namespace ovmail::ai
