// Which provider is usable, and what ai_status tells the page, from stored settings.
#include "ai/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "settings/records.h"
#include "settings/secrets.h"
#include "support/temp_home.h"

namespace ovmail::ai {
namespace {

using AiStatus = testsupport::TempHomeTest;

TEST_F(AiStatus, FollowsTheStoredProviderItsKeyAndItsAddress) {
  const std::string claude_key = settings::seal_secret("sk-ant-1");
  const std::string openai_key = settings::seal_secret("sk-2");
  struct Case {
    std::string name;
    std::string provider;
    std::string claude_key;
    std::string openai_key;
    std::string url;
    std::string model;
    std::string status;  // provider, label, local
  };
  const std::vector<Case> cases = {
      {"ChatGPT by its other name", "ChatGPT", "", openai_key, "", "", "openai|ChatGPT|false"},
      {"openai", "openai", "", openai_key, "", "", "openai|ChatGPT|false"},
      {"openai without its key", "openai", claude_key, "", "", "", "||false"},
      {"Claude in capitals, no key", "CLAUDE", "", openai_key, "", "", "||false"},
      {"Claude in capitals", "CLAUDE", claude_key, "", "", "", "claude|Claude|false"},
      {"claude after a space", " claude", claude_key, "", "", "", "||false"},
      {"a key that no longer opens", "claude", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "", "", "",
       "||false"},
      {"ollama without an address", "ollama", "", "", "", "", "||false"},
      {"ollama at one space", "ollama", "", "", " ", "", "ollama|Ollama · modèle par défaut|false"},
      {"ollama on this machine", "ollama", "", "", "http://localhost:11434", " qwen3 ",
       "ollama|Ollama ·  qwen3 |true"},
      {"ollama on 127.0.0.2", "ollama", "", "", "http://127.0.0.2:11434/", "",
       "ollama|Ollama · modèle par défaut|true"},
      {"ollama on ::1", "ollama", "", "", "http://[::1]:11434", "",
       "ollama|Ollama · modèle par défaut|true"},
      {"ollama elsewhere", "ollama", "", "", "http://192.168.1.20:11434", "m",
       "ollama|Ollama · m|false"},
      {"ollama at a name ending in localhost", "ollama", "", "", "http://evil-localhost:1", "m",
       "ollama|Ollama · m|false"},
      {"ollama behind a user part", "ollama", "", "", "http://localhost@10.0.0.1:1", "m",
       "ollama|Ollama · m|false"},
      {"none", "", claude_key, openai_key, "http://localhost", "", "||false"},
      {"unknown", "mistral", claude_key, openai_key, "http://localhost", "", "||false"},
  };
  for (const Case& c : cases) {
    for (const bool consent : {false, true}) {
      settings::Settings stored;
      stored.aiProvider = c.provider;
      stored.aiClaudeKey = c.claude_key;
      stored.aiOpenaiKey = c.openai_key;
      stored.aiOllamaUrl = c.url;
      stored.aiOllamaModel = c.model;
      stored.aiConsent = consent;
      const Json status = ai_status_of(ai_config_of(stored));
      ASSERT_EQ(status.size(), 4u);
      EXPECT_EQ(status["provider"].get<std::string>() + "|" + status["label"].get<std::string>() +
                    "|" + (status["local"].get<bool>() ? "true" : "false"),
                c.status)
          << c.name;
      EXPECT_EQ(status["consent"], consent) << c.name;
    }
  }
}

TEST_F(AiStatus, OpensTheKeysForTheRequestOnly) {
  settings::Settings stored;
  stored.aiClaudeKey = settings::seal_secret("sk-ant-secret");
  const AiConfig config = ai_config_of(stored);
  EXPECT_EQ(config.claudeKey, "sk-ant-secret");
  EXPECT_EQ(dump_json(ai_status_of(config)).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace ovmail::ai
