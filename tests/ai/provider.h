#pragma once

// The settings of a provider as the tests of requests use them: both keys set, the local
// server's address given.

#include <string>

#include "ai/config.h"

namespace ovmail::ai::fixtures {

inline AiConfig provider(const std::string& kind, const std::string& url = "") {
  AiConfig config;
  config.provider = kind;
  config.claudeKey = "sk-ant-key";
  config.openaiKey = "sk-openai-key";
  config.ollamaUrl = url;
  return config;
}

}  // namespace ovmail::ai::fixtures
