/*
 * Builds the assistant's settings from the stored settings, opening the two stored keys, and
 * decides which provider a request can use. effective_provider turns the chosen name into an
 * identifier only when the key or address that provider needs is present. provider_name and
 * ai_status_of build the status the page reads from that identifier. Each load reads the settings
 * afresh; nothing is kept between calls.
 */
#include "ai/config.h"

#include <nlohmann/json.hpp>

#include "mime/unicode.h"
#include "net/http.h"
#include "settings/records.h"
#include "settings/secrets.h"
#include "settings/store.h"

namespace ovmail::ai {

AiConfig ai_config_of(const settings::Settings& settings) {
  AiConfig config;
  config.provider = settings.aiProvider;
  config.claudeKey = settings::decrypt_secret(settings.aiClaudeKey);
  config.claudeModel = settings.aiClaudeModel;
  config.openaiKey = settings::decrypt_secret(settings.aiOpenaiKey);
  config.openaiModel = settings.aiOpenaiModel;
  config.ollamaUrl = settings.aiOllamaUrl;
  config.ollamaModel = settings.aiOllamaModel;
  config.style = settings.aiStyle;
  config.consent = settings.aiConsent;
  return config;
}

AiConfig load_ai_config() { return ai_config_of(settings::load_settings()); }

std::string effective_provider(const AiConfig& config) {
  // Lower-cased but not trimmed: " claude" is no provider.
  const std::string provider = mime::lower_case(config.provider);
  // "Claude" or "CLAUDE" match after lower-casing, and "chatgpt" is taken for "openai". A chosen
  // provider without its key or address gives "": "ChatGPT" with an empty openaiKey is no
  // provider.
  if (provider == "claude") return config.claudeKey.empty() ? "" : "claude";
  if (provider == "openai" || provider == "chatgpt")
    return config.openaiKey.empty() ? "" : "openai";
  if (provider == "ollama") return config.ollamaUrl.empty() ? "" : "ollama";
  return "";
}

std::string provider_name(const std::string& provider) {
  if (provider == "claude") return "Claude";
  if (provider == "openai") return "ChatGPT";
  if (provider == "ollama") return "Ollama";
  return "";
}

bool is_loopback_url(std::string_view url) { return net::is_loopback_url(std::string(url)); }

Json ai_status_of(const AiConfig& config) {
  const std::string provider = effective_provider(config);
  std::string label = provider_name(provider);
  // Only the local server's label names its model, with the default wording when the model is
  // blank.
  if (provider == "ollama") {
    label += " · " +
             (config.ollamaModel.empty() ? std::string("modèle par défaut") : config.ollamaModel);
  }
  Json status = Json::object();
  status["provider"] = provider;
  status["label"] = label;
  // True only for the local server at a loopback address; an Ollama on another host counts as not
  // local.
  status["local"] = provider == "ollama" && is_loopback_url(config.ollamaUrl);
  status["consent"] = config.consent;
  return status;
}

Json ai_status() { return ai_status_of(load_ai_config()); }

}  // namespace ovmail::ai
