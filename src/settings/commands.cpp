/*
 * Turns the settings window's forms into typed structs, writes each one into the stored settings,
 * and builds the masked view that the window displays. A form is first normalised by form_object,
 * whether it arrives as an object or as an array in field order. RecordReader then reads it key by
 * key. The matching save function copies only that section's fields inside an update_settings
 * callback. Secret keys never go back to the window: the view carries only presence flags, and a
 * key received in a form is sealed before it is stored.
 */
#include "settings/commands.h"

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/utf8.h"
#include "settings/secrets.h"
#include "settings/store.h"

namespace ovmail::settings {
namespace {

// The stored key after a form's key: "-" clears it, blank keeps it, any other text replaces it.
void apply_key(std::string& stored, std::string_view received) {
  // Trimming comes first, so " - " counts as the clear marker, and a value of only spaces counts
  // as blank and leaves the stored token untouched.
  std::string_view key = trim_white_space(received);
  if (key == "-") {
    stored.clear();
  } else if (!key.empty()) {
    // Only a non-empty key is sealed. A sealing failure throws out of the update callback instead
    // of storing an empty token.
    stored = seal_for_settings(key);
  }
}

}  // namespace

Prefs read_prefs(const Json& value) {
  // The listed names fix both the keys read below and the order used when the form arrives as a
  // four-value array.
  const Json object =
      form_object(value, "Prefs", {"theme", "notifications", "sound", "closeToTray"});
  RecordReader reader(object, "Prefs");
  Prefs prefs;
  prefs.theme = reader.text("theme");
  prefs.notifications = reader.boolean("notifications");
  prefs.sound = reader.boolean("sound");
  prefs.closeToTray = reader.boolean("closeToTray");
  return prefs;
}

RulesForm read_rules_form(const Json& value) {
  const Json object =
      form_object(value, "RulesForm", {"rules", "protectFlagged", "protectWritten"});
  RecordReader reader(object, "RulesForm");
  RulesForm form;
  // Each rule goes through the strict record reader, so one rule with a repeated key or a wrongly
  // typed field fails the whole form.
  const Json& rules = reader.require("rules");
  if (!rules.is_array()) throw_type_error(rules, "a sequence");
  for (const auto& rule : rules) form.rules.push_back(rule_from_json(rule));
  form.protectFlagged = reader.boolean("protectFlagged");
  form.protectWritten = reader.boolean("protectWritten");
  return form;
}

AiForm read_ai_form(const Json& value) {
  const Json object = form_object(value, "AiForm",
                                  {"provider", "claudeKey", "claudeModel", "openaiKey",
                                   "openaiModel", "ollamaUrl", "ollamaModel", "style"});
  RecordReader reader(object, "AiForm");
  AiForm form;
  form.provider = reader.text("provider");
  form.claudeKey = reader.text("claudeKey");
  form.claudeModel = reader.text("claudeModel");
  form.openaiKey = reader.text("openaiKey");
  form.openaiModel = reader.text("openaiModel");
  form.ollamaUrl = reader.text("ollamaUrl");
  form.ollamaModel = reader.text("ollamaModel");
  form.style = reader.text("style");
  return form;
}

// The view is built field by field rather than from to_json(settings), so aiConsent and imported
// are left out and secrets are reduced to flags.
Json settings_view(const Settings& settings, std::string_view version) {
  Json view = Json::object();
  Json accounts = Json::array();
  Json has_password = Json::array();
  for (const auto& account : settings.accounts) {
    Json shown = to_json(account);
    // Only the copy's password is blanked. Its presence goes to hasPassword at the same index, so
    // accounts[i] pairs with hasPassword[i].
    shown["password"] = "";
    accounts.push_back(std::move(shown));
    has_password.push_back(!account.password.empty());
  }
  view["accounts"] = std::move(accounts);
  view["hasPassword"] = std::move(has_password);
  view["theme"] = settings.theme;
  view["notifications"] = settings.notifications;
  view["sound"] = settings.sound;
  view["closeToTray"] = settings.closeToTray;
  Json ai = Json::object();
  ai["provider"] = settings.aiProvider;
  ai["hasClaudeKey"] = !settings.aiClaudeKey.empty();
  ai["claudeModel"] = settings.aiClaudeModel;
  ai["hasOpenaiKey"] = !settings.aiOpenaiKey.empty();
  ai["openaiModel"] = settings.aiOpenaiModel;
  ai["ollamaUrl"] = settings.aiOllamaUrl;
  ai["ollamaModel"] = settings.aiOllamaModel;
  ai["style"] = settings.aiStyle;
  view["ai"] = std::move(ai);
  Json rules = Json::array();
  for (const auto& rule : settings.rules) rules.push_back(to_json(rule));
  view["rules"] = std::move(rules);
  view["protectFlagged"] = settings.protectFlagged;
  view["protectWritten"] = settings.protectWritten;
  view["version"] = std::string(version);
  return view;
}

void prefs_save(const Prefs& prefs) {
  // Only these four fields are assigned; everything else in the settings the callback receives is
  // left as it is.
  update_settings([&](Settings& settings) {
    settings.theme = prefs.theme;
    settings.notifications = prefs.notifications;
    settings.sound = prefs.sound;
    settings.closeToTray = prefs.closeToTray;
  });
}

void rules_save(const RulesForm& form) {
  update_settings([&](Settings& settings) {
    // The rule list is replaced whole, so a rule missing from the form is dropped.
    settings.rules = form.rules;
    settings.protectFlagged = form.protectFlagged;
    settings.protectWritten = form.protectWritten;
  });
}

void ai_settings_save(const AiForm& form) {
  update_settings([&](Settings& settings) {
    settings.aiProvider = form.provider;
    // Keys go through apply_key, while models, URL and style are copied as received, even when
    // empty.
    apply_key(settings.aiClaudeKey, form.claudeKey);
    settings.aiClaudeModel = form.claudeModel;
    apply_key(settings.aiOpenaiKey, form.openaiKey);
    settings.aiOpenaiModel = form.openaiModel;
    settings.aiOllamaUrl = form.ollamaUrl;
    settings.aiOllamaModel = form.ollamaModel;
    settings.aiStyle = form.style;
  });
}

std::string seal_for_settings(std::string_view secret) {
  try {
    // The rewrapped error keeps the sealing failure's own text after the settings-not-saved
    // prefix, so the window can show both.
    return seal_secret(secret);
  } catch (const Error& e) {
    throw Error(std::string("Réglages non enregistrés : ") + e.what());
  }
}

}  // namespace ovmail::settings
