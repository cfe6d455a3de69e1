#include "ai/request.h"

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "core/utf8.h"
#include "net/framers.h"
#include "net/http.h"

namespace ovmail::ai {
namespace {

using net::HttpError;

constexpr std::string_view kNotConfigured =
    "Assistant IA non configuré : choisissez Ollama, Claude ou ChatGPT dans les réglages de "
    "ORVELO Mail 1.x.";
// The body of an error answer is read for its message up to this much.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// A provider's own message, as the page shows it: on one line, and this long at most.
constexpr std::size_t kMaxShownMessage = 400;

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The model's name, or the provider's default when it is blank.
std::string model_or(const std::string& model, const char* fallback) {
  const std::string name = trimmed(model);
  return name.empty() ? fallback : name;
}

Json message(const char* role, const std::string& content) {
  // Members in byte order of their names, as the providers' own examples write them.
  Json value = Json::object();
  value["content"] = content;
  value["role"] = role;
  return value;
}

// A JSON string member's text, when it is one.
const std::string* text_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found != object.end() ? &*found : nullptr;
}

struct Plan {
  std::string kind;  // "claude", "openai", "ollama"
  std::string name;  // as shown in error texts
  std::string model;
  std::string base;  // the local server's base address
  net::HttpRequest request;
};

Plan plan(const AiConfig& config, const std::string& kind, const std::string& system_text,
          const std::string& user_text, const AiRequestOptions& options) {
  Plan p;
  p.kind = kind;
  p.name = provider_name(kind);
  p.request.method = "POST";
  p.request.headers.push_back({"Content-Type", "application/json"});
  Json body = Json::object();
  if (kind == "claude") {
    p.model = model_or(config.claudeModel, "claude-sonnet-5-5");
    p.request.url = options.claude_url;
    p.request.headers.push_back({"x-api-key", config.claudeKey});
    p.request.headers.push_back({"anthropic-version", "2023-06-01"});
    body["max_tokens"] = 2000;
    body["messages"] = Json::array({message("user", user_text)});
    body["model"] = p.model;
    body["stream"] = true;
    body["system"] = system_text;
  } else if (kind == "openai") {
    p.model = model_or(config.openaiModel, "gpt-5-mini");
    p.request.url = options.openai_url;
    p.request.headers.push_back({"Authorization", "Bearer " + config.openaiKey});
    body["messages"] = Json::array({message("system", system_text), message("user", user_text)});
    body["model"] = p.model;
    body["stream"] = true;
  } else {
    p.model = model_or(config.ollamaModel, "llama3.2");
    p.base = ollama_base(config.ollamaUrl);
    p.request.url = p.base + "/api/chat";
    body["keep_alive"] = "30m";
    body["messages"] = Json::array({message("system", system_text), message("user", user_text)});
    body["model"] = p.model;
    body["options"] = Json::object({{"num_ctx", 8192}});
    body["stream"] = true;
    body["think"] = false;
  }
  p.request.body = dump_json(body);
  return p;
}

// The places in each line or event that the reader wants, by provider: read without building
// the line's value, since an answer comes in thousands of them.
enum Wanted : std::size_t { kPiece, kSecond, kErrorMessage, kErrorType };

JsonPicker picker_for(const std::string& kind) {
  if (kind == "claude") {
    return JsonPicker({{"delta", "text"}, {"type"}, {"error", "message"}, {"error", "type"}});
  }
  if (kind == "openai") {
    return JsonPicker(
        {{"choices", "0", "delta", "content"}, {"error"}, {"error", "message"}, {"error", "type"}});
  }
  return JsonPicker({{"message", "content"}, {"error"}});
}

// The text piece of one server-sent event's data, when it carries one.
const std::string* cloud_piece(const std::string& kind, const JsonPicker& read) {
  if (kind == "claude") {
    const std::string* type = read.text(kSecond);
    if (!type || *type != "content_block_delta") return nullptr;
  }
  return read.text(kPiece);
}

// The provider's own error inside a stream that began well (an overloaded model): Claude's
// event of type "error", a ChatGPT data object with an `error`. Its message, else its type.
std::optional<std::string> cloud_error(const std::string& kind, const JsonPicker& read) {
  if (kind == "claude") {
    const std::string* type = read.text(kSecond);
    if (!type || *type != "error") return std::nullopt;
  }
  for (const Wanted which : {kErrorMessage, kErrorType}) {
    if (const std::string* text = read.text(which)) return *text;
  }
  if (kind == "openai") {
    if (const std::string* text = read.text(kSecond)) return *text;
    return std::nullopt;
  }
  return std::string();
}

}  // namespace

std::string Partial::text() const { return local ? strip_think(answer) : answer; }

std::string ollama_base(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string strip_think(std::string_view input) {
  std::string text(input);
  for (;;) {
    const std::size_t open = text.find("<think>");
    const std::size_t close = text.find("</think>");
    if (open == std::string::npos || close == std::string::npos || close < open) break;
    text.erase(open, close + std::string_view("</think>").size() - open);
  }
  if (const std::size_t open = text.find("<think>"); open != std::string::npos) text.resize(open);
  return text;
}

std::string ai_http_error(int status, std::string_view body, std::string_view display_name) {
  const std::string name(display_name);
  if (status == 401 || status == 403) {
    return name + " refuse la clé : vérifiez-la dans les réglages.";
  }
  std::string detail;
  if (const std::optional<Json> value = parse_json(body)) {
    if (const Json* error = member(*value, "error")) {
      if (const std::string* text = text_member(*error, "message")) {
        detail = *text;
      } else if (error->is_string()) {
        detail = error->get<std::string>();
      }
    }
  }
  detail = shown_text(detail, kMaxShownMessage);
  if (status == 429) return name + " : trop de demandes ou crédit épuisé. " + detail;
  return name + " a répondu " + std::to_string(status) + ". " + detail;
}

std::string run_ai_request(const AiConfig& config, const std::string& system_text,
                           const std::string& user_text, const PartialText& on_partial,
                           std::stop_token stop, const AiRequestOptions& options) {
  const std::string kind = effective_provider(config);
  if (kind.empty()) throw Error(std::string(kNotConfigured));
  const Plan p = plan(config, kind, system_text, user_text, options);
  const bool local = kind == "ollama";

  net::HttpOptions http;
  http.connect_timeout = options.connect_timeout;
  // The model may think long before its first word: only the whole request is bounded.
  http.stall_timeout = options.total_timeout;
  http.total_timeout = options.total_timeout;
  http.max_body = options.max_body;

  std::string answer;
  // The answer costs what it shows: past its cap the request ends.
  const auto add_piece = [&](const std::string& piece) -> std::optional<HttpError> {
    if (answer.size() + piece.size() > options.max_answer) {
      return HttpError{HttpError::Kind::TooLarge, "réponse trop longue (plus de " +
                                                      std::to_string(options.max_answer) +
                                                      " octets de texte)"};
    }
    answer += piece;
    on_partial(Partial{answer, local, false});
    return std::nullopt;
  };
  int status = 0;
  std::string error_body;
  std::optional<std::string> stream_error;  // "{name} : {}" from the stream itself
  bool readable = false;                    // some line or event of the body was JSON
  bool any_body = false;
  net::SseFramer events(options.max_frame);
  net::JsonLinesFramer lines(options.max_frame);
  JsonPicker read = picker_for(kind);
  const net::SseFramer::Handler on_event =
      [&](const net::SseEvent& event) -> std::optional<HttpError> {
    if (!read.read(trim_white_space(event.data))) return std::nullopt;
    readable = true;
    if (auto error = cloud_error(kind, read)) {
      stream_error = p.name + " : " + shown_text(*error, kMaxShownMessage);
      return HttpError{};
    }
    if (const std::string* piece = cloud_piece(kind, read)) return add_piece(*piece);
    return std::nullopt;
  };
  net::HttpStreamHandlers handlers;
  handlers.head = [&](const net::HttpHead& head) -> std::optional<HttpError> {
    status = head.status;
    return std::nullopt;
  };
  const net::JsonLinesFramer::Handler on_line =
      [&](const net::JsonLine& line) -> std::optional<HttpError> {
    if (!read.read(line.text)) return std::nullopt;
    readable = true;
    if (const std::string* error = read.text(kSecond)) {
      stream_error = "Ollama : " + shown_text(*error, kMaxShownMessage);
      return HttpError{};
    }
    if (const std::string* piece = read.text(kPiece)) return add_piece(*piece);
    return std::nullopt;
  };
  handlers.body = [&](std::string_view bytes) -> std::optional<HttpError> {
    if (status < 200 || status > 299) {
      if (error_body.size() + bytes.size() > kMaxErrorBody) return HttpError{};
      error_body.append(bytes);
      return std::nullopt;
    }
    any_body = any_body || !bytes.empty();
    return local ? lines.feed(bytes, on_line) : events.feed(bytes, on_event);
  };

  net::HttpHead head;
  std::optional<HttpError> failure =
      net::http_stream(p.request, http, handlers, std::move(stop), &head);
  // A whole body's last event, or last line, is read even without the blank line or the line
  // end that should close it.
  if (!failure && status >= 200 && status <= 299) {
    failure = local ? lines.finish(on_line) : events.finish(on_event);
  }
  if (stream_error) throw Error(*stream_error);
  if (status == 0) {
    // No answer at all.
    const std::string why = failure ? failure->text : "aucune réponse";
    // A server that answers but whose certificate is refused is no server to start.
    const bool secured = failure && (failure->kind == HttpError::Kind::Certificate ||
                                     failure->kind == HttpError::Kind::Tls);
    if (local && secured) throw Error("Ollama ne répond pas à " + p.base + " : " + why);
    if (local) {
      throw Error("Ollama ne répond pas à " + p.base +
                  " : vérifiez qu'il est lancé (ollama serve).");
    }
    throw Error(p.name + " ne répond pas : " + why);
  }
  if (local && status == 404) {
    throw Error("Modèle « " + p.model +
                " » absent d'Ollama : choisissez-en un autre dans les réglages de la 1.x.");
  }
  if (status < 200 || status > 299) {
    // A body that cannot be read whole counts as none.
    throw Error(ai_http_error(status, failure ? std::string_view() : error_body, p.name));
  }
  if (failure) throw Error(failure->text);
  // A body of which nothing could be read is no empty answer: an HTML page, another format.
  if (any_body && !readable) throw Error(p.name + " : réponse illisible");
  const Partial last{answer, local, true};
  on_partial(last);
  return trimmed(last.text());
}

}  // namespace ovmail::ai
