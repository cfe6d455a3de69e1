#pragma once

// The assistant's settings, read afresh for every request, and which provider is usable.

#include <string>
#include <string_view>

#include "core/json.h"
#include "settings/commands.h"

namespace ovmail::ai {

// The AI members of the settings: the fields of the settings window's form with both keys
// opened, and the consent. Lives for one command; never cached, logged or sent to the page.
struct AiConfig : settings::AiForm {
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

// Whether an address names this machine by a loopback host (localhost, 127.0.0.0/8 or ::1) as
// the HTTP client reads it. Only then does the local server's text stay on the machine: the
// client never sends such a request through a proxy.
bool is_loopback_url(std::string_view url);

// The answer of `ai_status`: {provider, label, local, consent}.
Json ai_status_of(const AiConfig& config);
Json ai_status();

}  // namespace ovmail::ai
