#pragma once

// One streamed chat request to the usable provider: the text so far goes to `on_partial` after
// each piece, the whole answer (trimmed) comes back, or a French error text is thrown as
// ovmail::Error.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "ai/config.h"

namespace ovmail::ai {

struct AiRequestOptions {
  // Where the cloud providers are reached (tests point them at a local server).
  std::string claude_url = "https://api.anthropic.com/v1/messages";
  std::string openai_url = "https://api.openai.com/v1/chat/completions";
  // From the start of the request to the end of the answer's body.
  std::chrono::milliseconds total_timeout{300'000};
  std::chrono::milliseconds connect_timeout{30'000};
  // What one answer may hold, and one line or event of it: an endless stream fails.
  std::size_t max_body = 16u << 20;
  std::size_t max_frame = 1u << 20;
  // The text of the answer, think blocks included: what a request holds and shows stays
  // small however long the provider writes.
  std::size_t max_answer = 256u << 10;
};

// The answer so far, after each piece and once more when the body has ended. The text is made
// only when asked for: a stream of many pieces is not copied whole for each.
struct Partial {
  const std::string& answer;
  bool local = false;  // the local server's text loses its think blocks
  bool ended = false;  // the body ended: no piece follows
  std::string text() const;
};
using PartialText = std::function<void(const Partial& partial)>;

std::string run_ai_request(const AiConfig& config, const std::string& system_text,
                           const std::string& user_text, const PartialText& on_partial,
                           std::stop_token stop = {}, const AiRequestOptions& options = {});

// The text without its think blocks; an unfinished one hides everything after it.
std::string strip_think(std::string_view text);

// The French text of a non-success answer, with the provider's own message where it helps.
std::string ai_http_error(int status, std::string_view body, std::string_view display_name);

// The local server's base address: `url` without its trailing "/".
std::string ollama_base(std::string_view url);

}  // namespace ovmail::ai
