// How a request reaches its provider on a machine with proxies and hostile servers: a model
// server of this machine is reached directly whatever the proxy variables say, the status of a
// provider behind an HTTPS proxy is read, a refused certificate is told as such, and a provider's
// own error text reaches the page bounded and on one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

#include "ai/config.h"
#include "ai/provider.h"
#include "ai/request.h"
#include "core/error.h"
#include "support/fake_http_server.h"
#include "support/fake_proxy.h"

namespace ovmail::ai {
namespace {

using fixtures::provider;
using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpOptions;
using testsupport::FakeHttpServer;
using testsupport::FakeProxy;
using testsupport::RecordedRequest;

// "= answer" or "! error".
std::string outcome(const AiConfig& config, const AiRequestOptions& options = {}) {
  // Runs the request with system text "S" and user text "U" and ignores the partial answers. The
  // result is "= " plus the answer, or "! " plus the Error's text, so one EXPECT_EQ checks success
  // and failure alike.
  try {
    return "= " + run_ai_request(
                      config, "S", "U", [](const Partial&) {}, {}, options);
  } catch (const Error& e) {
    return std::string("! ") + e.what();
  }
}

TEST(AiTransport, AModelServerOfThisMachineIsReachedDirectlyWhateverTheProxySays) {
  FakeHttpServer model(FakeHttpAnswer::text(200, "{\"message\":{\"content\":\"Bonjour\"}}\n",
                                            "application/x-ndjson"),
                       {.tls = false});
  // The proxy forwards to the model's own port, so a proxied request would succeed too. Only the
  // two request logs at the end tell which path each request took.
  FakeProxy proxy(model.port());
  testsupport::ProxyVariables variables;
  const AiConfig local = provider("ollama", model.url("/"));
  // Each pass sets just one proxy variable. Three passes give three direct requests to the model
  // and none through the proxy.
  for (const char* variable : {"http_proxy", "ALL_PROXY", "https_proxy"}) {
    variables.only(variable, proxy.url());
    EXPECT_EQ(outcome(local), "= Bonjour") << variable;
    // What the page is told: the text stays on this machine, so no consent is asked.
    EXPECT_EQ(ai_status_of(local)["local"], true) << variable;
  }
  EXPECT_EQ(model.requests().size(), 3u);
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(AiTransport, BehindAnHttpsProxyTheProvidersStatusGivesItsText) {
  FakeHttpOptions distant;
  distant.certificate_names = {"api.example.test"};
  std::mutex lock;
  // `status` is read by the server's handler thread and set by the test thread, so both sides take
  // `lock`.
  int status = 200;
  FakeHttpServer provider_server(
      [&](const RecordedRequest&) {
        std::lock_guard hold(lock);
        // A redirect answer with a Location header. The expected outcome shows it is not followed:
        // it is reported as status 302 with an empty provider text.
        if (status == 302) {
          FakeHttpAnswer moved = FakeHttpAnswer::text(302, "", "text/plain");
          moved.headers.emplace_back("Location", "https://api.example.test/elsewhere");
          return moved;
        }
        return FakeHttpAnswer::text(status, R"({"error":{"message":"invalid request"}})");
      },
      distant);
  FakeProxy proxy(provider_server.port());
  testsupport::ProxyVariables variables;
  variables.only("https_proxy", proxy.url());
  AiRequestOptions options;
  options.claude_url = "https://api.example.test/v1/messages";
  options.openai_url = "https://api.example.test/v1/chat/completions";
  // Statuses 400 and 500 give the provider's name, the status and the "message" field of the JSON
  // error. A 302 has no body text. A 401 from openai gives the fixed wording about the key
  // instead.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"claude", 400, "! Claude a répondu 400. invalid request"},
      {"openai", 500, "! ChatGPT a répondu 500. invalid request"},
      {"claude", 302, "! Claude a répondu 302. "},
      {"openai", 401, "! ChatGPT refuse la clé : vérifiez-la dans les réglages."},
  };
  for (const auto& [kind, answered, expected] : cases) {
    {
      std::lock_guard hold(lock);
      status = answered;
    }
    EXPECT_EQ(outcome(provider(kind), options), expected) << kind << " " << answered;
  }
  // Every one of the four requests went through the HTTPS proxy exactly once.
  EXPECT_EQ(proxy.requests().size(), cases.size());
}

TEST(AiTransport, ARefusedCertificateOfAModelServerIsToldAsSuch) {
  FakeHttpOptions untrusted;
  untrusted.untrusted = true;
  FakeHttpServer model(FakeHttpAnswer::text(200, ""), untrusted);
  // The local model's message names its URL, while the cloud provider's below does not. Both end
  // with the certificate's host and the reason it was refused.
  EXPECT_EQ(outcome(provider("ollama", model.url("/"))),
            "! Ollama ne répond pas à " + model.url("") +
                " : certificat de 127.0.0.1 refusé : autorité de certification inconnue");
  // As the cloud providers tell it.
  AiRequestOptions options;
  options.claude_url = model.url("/v1/messages");
  EXPECT_EQ(outcome(provider("claude"), options),
            "! Claude ne répond pas : certificat de 127.0.0.1 refusé : autorité de certification "
            "inconnue");
  // The handshake fails before any HTTP request exists, so the server records none.
  EXPECT_TRUE(model.requests().empty());
}

TEST(AiTransport, AProvidersErrorTextReachesThePageBoundedOnOneLine) {
  // Builds a JSON-escaped text holding a newline, a tab, BEL and ESC. It is padded with "blabla "
  // to at least `size` bytes: 60,000 for the cloud error and 300,000 for the local stream line.
  const auto message = [](std::size_t size) {
    std::string text = "first line\\nsecond\\tline\\u0007 and \\u001b[31mcolour ";
    while (text.size() < size) text += "blabla ";
    return text;
  };
  FakeHttpServer cloud(
      FakeHttpAnswer::text(500, R"({"error":{"message":")" + message(60'000) + R"("}})"));
  FakeHttpServer local(FakeHttpAnswer::text(200, R"({"error":")" + message(300'000) + "\"}\n",
                                            "application/x-ndjson"),
                       {.tls = false});
  AiRequestOptions options;
  options.claude_url = cloud.url("/v1/messages");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {outcome(provider("claude"), options), "! Claude a répondu 500. "},
      {outcome(provider("ollama", local.url("/"))), "! Ollama : "},
  };
  for (const auto& [text, start] : cases) {
    EXPECT_TRUE(text.starts_with(start + "first line second line  and  [31mcolour blabla"))
        << text.substr(0, 200);
    // At most 400 bytes of text plus the 3 UTF-8 bytes of "…".
    EXPECT_LE(text.size(), start.size() + 400 + 3) << start;
    EXPECT_TRUE(text.ends_with("…")) << text.substr(text.size() - 40);
    // Read as unsigned, the bytes of "…" are at least 0x80, so only control characters can fail
    // this check.
    for (char c : text) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << text.substr(0, 200);
  }
}

TEST(AiTransport, TheLastEventOfAStreamIsReadWithoutItsBlankLine) {
  // The second event ends with a single newline and no blank line, yet its "jour" must still join
  // "Bon".
  FakeHttpServer server(
      FakeHttpAnswer::text(200,
                           "data: {\"choices\":[{\"delta\":{\"content\":\"Bon\"}}]}\n\n"
                           "data: {\"choices\":[{\"delta\":{\"content\":\"jour\"}}]}\n",
                           "text/event-stream"));
  AiRequestOptions options;
  options.openai_url = server.url("/v1/chat/completions");
  EXPECT_EQ(outcome(provider("openai"), options), "= Bonjour");
}

// An answer costs what it shows: a provider that writes on and on ends the request at the cap of
// the text, long before the cap of the body.
TEST(AiTransport, AnAnswerPastItsCapEndsTheRequest) {
  FakeHttpAnswer endless;
  endless.framing = FakeHttpAnswer::Framing::Chunked;
  // A chunked body that repeats one NDJSON line without end, each line adding 4000 bytes of answer
  // text.
  endless.endless = testsupport::HttpPiece{
      "{\"message\":{\"content\":\"" + std::string(4000, 'x') + "\"}}\n", {}};
  FakeHttpServer model(endless, {.tls = false});
  AiRequestOptions options;
  // The cap is 100,000 bytes of text. Each line adds 4000, so the last partial below the cap is
  // within 4000 of it, which is why the check expects more than 90,000.
  options.max_answer = 100'000;
  std::size_t longest = 0;
  std::string error;
  try {
    run_ai_request(
        provider("ollama", model.url("/")), "S", "U",
        [&](const Partial& partial) { longest = std::max(longest, partial.answer.size()); }, {},
        options);
  } catch (const Error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "réponse trop longue (plus de 100000 octets de texte)");
  EXPECT_LE(longest, 100'000u);
  EXPECT_GT(longest, 90'000u);
}

}  // namespace
}  // namespace ovmail::ai
