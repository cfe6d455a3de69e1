#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "settings/records.h"

namespace ovmail::settings {

// The forms of the settings window. Every key is required; keys may come in any order, or as
// an array of the values in field order.
struct Prefs {
  std::string theme;
  bool notifications = true;
  bool sound = true;
  bool closeToTray = true;
};

struct RulesForm {
  std::vector<Rule> rules;
  bool protectFlagged = true;
  bool protectWritten = true;
};

struct AiForm {
  std::string provider;
  std::string claudeKey;  // clear; "-" clears the stored key, blank keeps it
  std::string claudeModel;
  std::string openaiKey;
  std::string openaiModel;
  std::string ollamaUrl;
  std::string ollamaModel;
  std::string style;
};

// Readers of the forms; throw JsonTypeError.
Prefs read_prefs(const Json& value);
RulesForm read_rules_form(const Json& value);
AiForm read_ai_form(const Json& value);

// The settings as the window shows them: every password and key replaced by a flag saying
// whether one is stored.
Json settings_view(const Settings& settings, std::string_view version);

// Each saves its section of the settings and throws ovmail::Error when the save fails; the
// caller announces the change.
void prefs_save(const Prefs& prefs);
void rules_save(const RulesForm& form);
void ai_settings_save(const AiForm& form);

// The token of a non-empty secret to be stored; a secret that cannot be sealed fails the
// change with "Réglages non enregistrés : {}" instead of being stored as nothing.
std::string seal_for_settings(std::string_view secret);

}  // namespace ovmail::settings
