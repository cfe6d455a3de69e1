#pragma once

// The writing assistant's request and the two texts it makes of it for the model.

#include <cstdint>
#include <optional>
#include <string>

#include "ai/summary.h"
#include "core/json.h"
#include "message/draft_record.h"

namespace ovmail::ai {

// The argument `req` of `ai_write`.
struct AiWrite {
  std::string requestId;
  std::string account;
  std::string instruction;
  std::string to;
  std::string subject;
  std::string draft;
  bool hasSignature = false;
  std::optional<message::Origin> origin;  // the message answered
};

// Throws JsonTypeError.
AiWrite read_ai_write(const Json& value);

struct Prompts {
  std::string system_text;
  std::string user_text;
};

// `writer` is the account's display name, else its name; `answered` the digest of the message
// answered, if any; `style` the stored style.
Prompts write_prompts(const AiWrite& request, const std::string& writer,
                      const std::optional<MessageDigest>& answered, const std::string& style);

}  // namespace ovmail::ai
