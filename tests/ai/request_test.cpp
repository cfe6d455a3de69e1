// Requests to the three providers against local servers that speak their protocols: what goes
// on the wire, streams cut at awkward points, every error text, and a cancel.
#include "ai/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "ai/provider.h"
#include "core/error.h"
#include "support/fake_http_server.h"
#include "support/fake_imap_server.h"
#include "support/wait_limit.h"

namespace ovmail::ai {
namespace {

using fixtures::provider;
using testsupport::FakeHttpAnswer;
using testsupport::FakeHttpOptions;
using testsupport::FakeHttpServer;
using testsupport::HttpPiece;
using testsupport::RecordedRequest;
using namespace std::chrono_literals;

FakeHttpOptions plain() {
  FakeHttpOptions options;
  options.tls = false;
  return options;
}

AiRequestOptions towards(const FakeHttpServer& server) {
  AiRequestOptions options;
  options.claude_url = server.url("/v1/messages");
  options.openai_url = server.url("/v1/chat/completions");
  return options;
}

// The request's outcome: every partial text in order, then "= final" or "! error".
std::vector<std::string> run(const AiConfig& config, const AiRequestOptions& options,
                             std::stop_token stop = {},
                             const std::function<void()>& after_partial = {}) {
  std::vector<std::string> seen;
  try {
    const std::string answer = run_ai_request(
        config, "S", "U",
        [&](const Partial& partial) {
          if (!partial.ended) seen.push_back(partial.text());
          if (after_partial) after_partial();
        },
        stop, options);
    seen.push_back("= " + answer);
  } catch (const Error& e) {
    seen.push_back(std::string("! ") + e.what());
  }
  return seen;
}

// A body sent in pieces that end at the given byte offsets (and one more piece for the rest).
FakeHttpAnswer streamed(const std::string& body, const std::vector<std::size_t>& cuts,
                        std::string content_type) {
  FakeHttpAnswer answer;
  answer.headers = {{"Content-Type", std::move(content_type)}};
  answer.framing = FakeHttpAnswer::Framing::Chunked;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    answer.body.push_back({body.substr(from, cut - from), 2ms});
    from = cut;
  }
  answer.body.push_back({body.substr(from), 2ms});
  return answer;
}

std::vector<std::size_t> every_byte(const std::string& body) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  return cuts;
}

// Cuts just after each occurrence of `marks` (inside a character, an event, a JSON object...).
std::vector<std::size_t> cuts_after(const std::string& body,
                                    const std::vector<std::string>& marks) {
  std::vector<std::size_t> cuts;
  for (const std::string& mark : marks) {
    const std::size_t at = body.find(mark);
    if (at == std::string::npos) throw std::logic_error("no mark " + mark);
    cuts.push_back(at + mark.size());
  }
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

TEST(AiRequest, SendsEachProvidersRequestExactly) {
  FakeHttpServer tls(FakeHttpAnswer::text(200, "", "text/event-stream"));
  FakeHttpServer local(FakeHttpAnswer::text(200, "", "application/x-ndjson"), plain());
  struct Case {
    AiConfig config;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  AiConfig claude = provider("claude");
  AiConfig openai = provider("openai");
  openai.openaiModel = " gpt-x ";
  AiConfig ollama = provider("ollama", local.url("//"));
  ollama.ollamaModel = "  ";
  const std::vector<Case> cases = {
      {claude,
       "/v1/messages",
       {{"content-type", "application/json"},
        {"x-api-key", "sk-ant-key"},
        {"anthropic-version", "2023-06-01"}},
       R"({"max_tokens":2000,"messages":[{"content":"U","role":"user"}],"model":"claude-sonnet-5-5","stream":true,"system":"S"})"},
      {openai,
       "/v1/chat/completions",
       {{"content-type", "application/json"}, {"authorization", "Bearer sk-openai-key"}},
       R"({"messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"gpt-x","stream":true})"},
      {ollama,
       "/api/chat",
       {{"content-type", "application/json"}},
       R"({"keep_alive":"30m","messages":[{"content":"S","role":"system"},{"content":"U","role":"user"}],"model":"llama3.2","options":{"num_ctx":8192},"stream":true,"think":false})"},
  };
  for (const Case& c : cases) {
    const FakeHttpServer& server = c.config.provider == "ollama" ? local : tls;
    const std::size_t before = server.requests().size();
    EXPECT_EQ(run(c.config, towards(tls)), std::vector<std::string>{"= "}) << c.path;
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.path;
    const RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, c.path);
    EXPECT_EQ(sent.body, c.body);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.header(name), value) << name;
    // No key travels to another provider.
    const bool claude_side = c.config.provider == "claude";
    EXPECT_EQ(sent.header("x-api-key").has_value(), claude_side) << c.path;
    EXPECT_EQ(sent.header("authorization").has_value(), c.config.provider == "openai") << c.path;
  }
}

TEST(AiRequest, TextStreamedInAwkwardPiecesArrivesWholeAndInOrder) {
  const std::string claude_stream =
      "event: message_start\r\ndata: {\"type\":\"message_start\",\"message\":{}}\r\n\r\n"
      "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\" Bon\"}}\r\n\r\n"
      "event: ping\r\ndata: {\"type\":\"ping\"}\r\n\r\n"
      "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"jour l'été 😀 \"}}\r\n\r\n"
      "event: message_stop\r\ndata: {\"type\":\"message_stop\"}\r\n\r\n";
  const std::string openai_stream =
      "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":\"\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Cher \"}}]}\n\n"
      "data: {\"choices\":[]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"ami, ça va ?\"}}]}\n\n"
      "data: [DONE]\n\n";
  const std::string ollama_stream =
      "{\"message\":{\"role\":\"assistant\",\"content\":\"<think>je\"}}\n"
      "{\"message\":{\"content\":\" réfléchis</think>Voilà \"}}\r\n"
      "{\"message\":{\"content\":\"enfin ✓\"},\"done\":false}\n"
      "[1,2]\n"
      "{\"done\":true}\n";
  struct Case {
    std::string name;
    std::string kind;
    std::string body;
    std::vector<std::string> marks;  // where the awkward cuts fall
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"claude",
       "claude",
       claude_stream,
       {"\xC3", "\xF0\x9F", "\r", "\"text_de", "event: con"},
       {" Bon", " Bonjour l'été 😀 ", "= Bonjour l'été 😀"}},
      {"openai",
       "openai",
       openai_stream,
       {"\xC3", "{\"choices\":[{\"del", "data: [DO", "\n"},
       {"", "Cher ", "Cher ami, ça va ?", "= Cher ami, ça va ?"}},
      {"ollama",
       "ollama",
       ollama_stream,
       {"<thi", "\xE2\x9C", "\r", "{\"message\":{\"con"},
       {"", "Voilà ", "Voilà enfin ✓", "= Voilà enfin ✓"}},
      {"ollama, last line without its end",
       "ollama",
       "{\"message\":{\"content\":\"Bon\"}}\n{\"message\":{\"content\":\"jour\"}}",
       {"{\"message\":{\"con"},
       {"Bon", "Bonjour", "= Bonjour"}},
  };
  for (const Case& c : cases) {
    const std::string type = c.kind == "ollama" ? "application/x-ndjson" : "text/event-stream";
    for (const auto& cuts : {cuts_after(c.body, c.marks), every_byte(c.body)}) {
      FakeHttpServer server(streamed(c.body, cuts, type),
                            c.kind == "ollama" ? plain() : FakeHttpOptions{});
      EXPECT_EQ(run(provider(c.kind, server.url("/")), towards(server)), c.expected)
          << c.name << " in " << cuts.size() + 1 << " pieces";
    }
  }
}

TEST(AiRequest, EveryFailureHasItsText) {
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::refused_port());
  FakeHttpAnswer silent;
  silent.silent = true;
  FakeHttpAnswer trickle;
  trickle.framing = FakeHttpAnswer::Framing::Chunked;
  trickle.body = {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", 0ms}};
  trickle.endless = HttpPiece{": still here\n", 300ms};
  FakeHttpAnswer endless_line;
  endless_line.framing = FakeHttpAnswer::Framing::Chunked;
  endless_line.endless = HttpPiece{std::string(4096, 'x'), 0ms};
  FakeHttpAnswer endless_events;
  endless_events.framing = FakeHttpAnswer::Framing::Chunked;
  endless_events.endless =
      HttpPiece{"data: {\"choices\":[{\"delta\":{\"content\":\"blabla \"}}]}\n\n", 0ms};
  FakeHttpAnswer cut = streamed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", {},
                                "text/event-stream");
  cut.cut_short = true;
  FakeHttpAnswer ollama_error = streamed(
      "{\"message\":{\"content\":\"a\"}}\n{\"error\":\"model crashed\"}\n"
      "{\"message\":{\"content\":\"b\"}}\n",
      {}, "application/x-ndjson");
  // Unicode's line breaks (LINE SEPARATOR, NEXT LINE) and paragraph separator in the message.
  FakeHttpAnswer ollama_lines_error = streamed(
      "{\"error\":\"model\\u2028crashed\\u0085twice\\u2029\"}\n", {}, "application/x-ndjson");

  struct Case {
    std::string name;
    std::string kind;
    FakeHttpAnswer answer;
    std::vector<std::string> expected;
    // Only the cases about time have a short bound: the others must not race it, the endless
    // ones not even on a slow machine.
    std::chrono::milliseconds total = 60s;
  };
  const std::vector<Case> cases = {
      {"claude refuses the key",
       "claude",
       FakeHttpAnswer::text(
           401,
           R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"),
       {"! Claude refuse la clé : vérifiez-la dans les réglages."}},
      {"openai forbidden",
       "openai",
       FakeHttpAnswer::text(403, "{}"),
       {"! ChatGPT refuse la clé : vérifiez-la dans les réglages."}},
      {"openai quota",
       "openai",
       FakeHttpAnswer::text(429, R"({"error":{"message":"You exceeded your current quota"}})"),
       {"! ChatGPT : trop de demandes ou crédit épuisé. You exceeded your current quota"}},
      {"claude overloaded",
       "claude",
       FakeHttpAnswer::text(529, R"({"error":{"type":"overloaded_error","message":"Overloaded"}})"),
       {"! Claude a répondu 529. Overloaded"}},
      {"server error without JSON",
       "claude",
       FakeHttpAnswer::text(500, "<html>oops</html>", "text/html"),
       {"! Claude a répondu 500. "}},
      {"ollama without the model",
       "ollama",
       FakeHttpAnswer::text(404, R"({"error":"model not found"})"),
       {"! Modèle « llama3.2 » absent d'Ollama : choisissez-en un autre dans les réglages de la "
        "1.x."}},
      {"ollama refuses",
       "ollama",
       FakeHttpAnswer::text(400, R"({"error":"bad request"})"),
       {"! Ollama a répondu 400. bad request"}},
      {"ollama error in the stream", "ollama", ollama_error, {"a", "! Ollama : model crashed"}},
      {"ollama error on several lines",
       "ollama",
       ollama_lines_error,
       {"! Ollama : model crashed twice"}},
      {"no answer in time",
       "claude",
       silent,
       {"! Claude ne répond pas : délai de 1 s dépassé pour la requête"},
       1s},
      {"body past the time",
       "openai",
       trickle,
       {"a", "! délai de 1 s dépassé pour la requête"},
       1s},
      {"endless line",
       "openai",
       endless_line,
       {"! ligne trop longue dans la réponse (plus de 65536 octets)"},
       10min},
      {"endless stream",
       "openai",
       endless_events,
       {"! réponse trop longue (plus de 262144 octets)"},
       10min},
      {"stream that stops before its end",
       "openai",
       cut,
       {"a", "! réponse incomplète : connexion interrompue"}},
  };
  for (const Case& c : cases) {
    FakeHttpServer server(c.answer, c.kind == "ollama" ? plain() : FakeHttpOptions{});
    AiRequestOptions options = towards(server);
    options.total_timeout = c.total;
    options.max_frame = 64 * 1024;
    options.max_body = 256 * 1024;
    std::vector<std::string> seen = run(provider(c.kind, server.url("/")), options);
    // A long stream's partial texts are not what this test is about.
    if (c.name == "endless stream") seen.erase(seen.begin(), seen.end() - 1);
    EXPECT_EQ(seen, c.expected) << c.name;
  }

  // Nothing reached.
  AiConfig bad_key = provider("claude");
  bad_key.claudeKey = "sk\r\nX-Other: 1";
  struct Unsent {
    AiConfig config;
    std::string error;
  };
  AiRequestOptions nowhere;
  nowhere.claude_url = "https://" + refused + "/v1/messages";
  nowhere.openai_url = "https://" + refused + "/v1/chat/completions";
  const std::vector<Unsent> unsent = {
      {provider("claude"), "! Claude ne répond pas : connexion à " + refused + " refusée"},
      {provider("openai"), "! ChatGPT ne répond pas : connexion à " + refused + " refusée"},
      {provider("ollama", "http://" + refused + "/"),
       "! Ollama ne répond pas à http://" + refused +
           " : vérifiez qu'il est lancé (ollama serve)."},
      {provider("ollama", " "),
       "! Ollama ne répond pas à   : vérifiez qu'il est lancé (ollama serve)."},
      {bad_key, "! Claude ne répond pas : en-tête « x-api-key » invalide"},
      {provider("mistral"),
       "! Assistant IA non configuré : choisissez Ollama, Claude ou ChatGPT dans les réglages de "
       "ORVELO Mail 1.x."},
  };
  for (const Unsent& u : unsent) {
    EXPECT_EQ(run(u.config, nowhere), std::vector<std::string>{u.error}) << u.error;
  }
}

// A stream that began with status 200 and then carries the provider's own error (an overloaded
// model) fails with the provider's message, after the text it streamed; a body of which nothing
// can be read says so instead of answering nothing.
TEST(AiRequest, AnErrorInsideAStreamIsAFailure) {
  const std::string claude_overloaded =
      "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":"
      "{\"type\":\"text_delta\",\"text\":\"Bonjour\"}}\n\n"
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\","
      "\"message\":\"Overloaded\"}}\n\n";
  const std::string openai_error =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Bonjour\"}}]}\n\n"
      "data: {\"error\":{\"message\":\"The server had an error\",\"type\":\"server_error\"}}\n\n"
      "data: [DONE]\n\n";
  const std::string openai_error_type_only = "data: {\"error\":{\"type\":\"server_error\"}}\n\n";
  const struct {
    const char* name;
    const char* kind;
    FakeHttpAnswer answer;
    std::vector<std::string> expected;
  } cases[] = {
      {"claude error event",
       "claude",
       streamed(claude_overloaded, {}, "text/event-stream"),
       {"Bonjour", "! Claude : Overloaded"}},
      {"chatgpt error object",
       "openai",
       streamed(openai_error, {}, "text/event-stream"),
       {"Bonjour", "! ChatGPT : The server had an error"}},
      {"chatgpt error without message",
       "openai",
       streamed(openai_error_type_only, {}, "text/event-stream"),
       {"! ChatGPT : server_error"}},
      {"an answer that cannot be read",
       "claude",
       FakeHttpAnswer::text(200, "<html>Portail captif</html>", "text/html"),
       {"! Claude : réponse illisible"}},
      // A stream that is read well but carries no text is an empty answer, as before.
      {"a readable stream without text",
       "openai",
       streamed("data: {\"choices\":[]}\n\ndata: [DONE]\n\n", {}, "text/event-stream"),
       {"= "}},
  };
  for (const auto& c : cases) {
    FakeHttpServer server(c.answer);
    EXPECT_EQ(run(provider(c.kind), towards(server)), c.expected) << c.name;
  }
}

TEST(AiRequest, ACancelClosesTheConnectionAtOnce) {
  FakeHttpAnswer answer;
  answer.framing = FakeHttpAnswer::Framing::Chunked;
  answer.body = {{"data: {\"choices\":[{\"delta\":{\"content\":\"Bonjour\"}}]}\n\n", 0ms}};
  answer.endless = HttpPiece{"data: {\"choices\":[{\"delta\":{\"content\":\".\"}}]}\n\n", 10s};
  FakeHttpServer server(answer);
  std::stop_source cancel;
  std::vector<std::string> seen;
  std::mutex lock;
  std::promise<void> first_partial;
  std::jthread request([&] {
    bool told = false;
    const auto outcome = run(provider("openai"), towards(server), cancel.get_token(), [&] {
      if (!std::exchange(told, true)) first_partial.set_value();
    });
    std::lock_guard guard(lock);
    seen = outcome;
  });
  // The cancel comes once the first words are shown, whatever the time they take.
  auto partial = first_partial.get_future();
  testsupport::get_within("the answer's first words", partial);
  cancel.request_stop();
  EXPECT_TRUE(server.wait_until_closed(1, 2s));
  testsupport::within("the interrupted request", [&] { request.join(); });
  EXPECT_EQ(seen, (std::vector<std::string>{"Bonjour", "! requête interrompue"}));
}

TEST(AiRequest, ThinkBlocksAreStripped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<think>a</think>b", "b"},        {"x<think>a</think>y<think>b</think>z", "xyz"},
      {"<think>still thinking", ""},     {"ok<think>partial", "ok"},
      {"a</think>b", "a</think>b"},      {"a</think>b<think>c</think>d", "a</think>b"},
      {"<think><think>x</think>y", "y"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_think(text), expected) << text;
}

}  // namespace
}  // namespace ovmail::ai
