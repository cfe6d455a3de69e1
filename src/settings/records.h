#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace ovmail::settings {

// Every field starts at the value it takes when its key is missing from the JSON being read,
// and fields are declared in the order in which the file writes their keys.

struct Condition {
  std::string kind = "FROM";
  std::string op = "CONTAINS";
  std::string value;
  bool operator==(const Condition&) const = default;
};

struct Rule {
  std::string id;
  std::string name;
  bool enabled = true;
  std::string accountId;
  std::string scope = "INBOX";
  bool matchAll = true;
  std::vector<Condition> conditions;
  std::string action = "DELETE";
  std::string targetFolder;
  bool operator==(const Rule&) const = default;
};

struct AccountCfg {
  std::string id;
  std::string name;
  std::string email;
  std::string displayName;
  std::string username;
  std::string password;  // sealed by the secret store; clear only in the account form
  std::string imapHost;
  std::uint16_t imapPort = 0;
  bool imapSsl = false;
  std::string smtpHost;
  std::uint16_t smtpPort = 0;
  std::string smtpSecurity;
  std::string signature;
  std::int64_t colorIndex = 0;  // negative: the position in the list picks the colour
  bool operator==(const AccountCfg&) const = default;
};

inline constexpr std::string_view kDefaultOllamaUrl = "http://localhost:11434";

// A stored file is current only when its `imported` is at least this.
inline constexpr std::uint32_t IMPORT_VERSION = 2;

struct Settings {
  std::vector<AccountCfg> accounts;
  std::string theme = "light";
  bool notifications = true;
  bool sound = true;
  bool closeToTray = true;
  std::string aiProvider;
  std::string aiClaudeKey;  // sealed
  std::string aiClaudeModel;
  std::string aiOpenaiKey;  // sealed
  std::string aiOpenaiModel;
  std::string aiOllamaUrl = std::string(kDefaultOllamaUrl);
  std::string aiOllamaModel;
  std::string aiStyle;
  bool aiConsent = false;
  std::vector<Rule> rules;
  bool protectFlagged = true;
  bool protectWritten = true;
  std::uint32_t imported = 0;
  bool operator==(const Settings&) const = default;
};

// The settings the system builds when it has no usable file: the defaults, marked current.
Settings new_settings();

Json to_json(const Condition& condition);
Json to_json(const Rule& rule);
Json to_json(const AccountCfg& account);
Json to_json(const Settings& settings);

// Strict readers: the value must be an object; keys in any order, unknown keys skipped, a key
// given twice, a null or a value of another type fails with JsonTypeError.
Condition condition_from_json(const Json& value);
Rule rule_from_json(const Json& value);
AccountCfg account_cfg_from_json(const Json& value);
Settings settings_from_json(const Json& value);

// The text of settings.json: pretty JSON, two spaces a level, no line break at the end.
std::string write_settings(const Settings& settings);
// Reads the text of settings.json: one JSON object and nothing but white space after it.
// Throws ovmail::Error (JsonTypeError for a value of the wrong type).
Settings read_settings(std::string_view text);

// Throws JsonTypeError unless `value` is an object holding no key twice.
void check_record(const Json& value, std::string_view record_name);

// The object of a form whose every field is required: as check_record, except that the form
// may also come as an array of exactly as many values as it has `fields`, in field order; the
// answer is then the object that they make.
Json form_object(const Json& value, std::string_view record_name,
                 std::initializer_list<std::string_view> fields);

}  // namespace ovmail::settings
