#pragma once

// The assistant's settings, read afresh for every request, and which provider is usable.

#include <string>
#include <string_view>

#include "core/json.h"

namespace ovmail::settings {
struct Settings;
}

namespace ovmail::ai {

// The AI members of the settings with both keys opened. Lives for one command; never cached,
// logged or sent to the page.
struct AiConfig {
  std::string provider;
  std::string claudeKey;
  std::string claudeModel;
  std::string openaiKey;
  std::string openaiModel;
  std::string ollamaUrl;
  std::string ollamaModel;
  std::string style;
  bool consent = false;
};

// From the settings; a key that cannot be opened is the empty text.
AiConfig ai_config_of(const settings::Settings& settings);
// From the process's settings.
AiConfig load_ai_config();

// "claude", "openai", "ollama", or "" when none is usable.
std::string effective_provider(const AiConfig& config);

// The display name of a provider identifier ("Claude", "ChatGPT", "Ollama").
std::string provider_name(const std::string& provider);

// Whether an address names this machine by a loopback host: localhost, 127.0.0.0/8 or ::1.
// Only then does the local server's text stay on the machine.
bool is_loopback_url(std::string_view url);

// The answer of `ai_status`: {provider, label, local, consent}.
Json ai_status_of(const AiConfig& config);
Json ai_status();

}  // namespace ovmail::ai
