/*
 * Builds settings from a pair of legacy properties files: config.properties supplies accounts,
 * display preferences and assistant fields, and rules.properties supplies filter rules. Each value
 * is looked up by a flat dotted key and converted by a small parser. A value that is absent or
 * does not convert falls back to a fixed default. Counts are capped, so a damaged file cannot ask
 * for unbounded entries. Entries are indexed from 0 up to the stored count, so an index gap yields
 * an entry made only of defaults.
 */
#include "settings/import.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "core/files.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace ovmail::settings {
namespace {

std::optional<Properties> read_properties(const std::filesystem::path& file) {
  auto text = read_file(file);
  // A file that cannot be read or is not valid UTF-8 answers nothing, the same as one that
  // parse_properties rejects.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_properties(*text);
}

std::string value_of(const Properties& properties, const std::string& key) {
  auto found = properties.find(key);
  return found == properties.end() ? std::string() : found->second;
}

// Decimal digits with an optional leading "+" (or "-" where `T` is signed), nothing else.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  // For example, " +42 " gives 42, while "42x" and "" give nothing. from_chars accepts no "+", so
  // one is stripped here. "+-5" is refused because from_chars would otherwise read -5 for a signed
  // T.
  text = trim_white_space(text);
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::size_t count(const Properties& properties, const std::string& key, std::size_t bound) {
  // A missing or unparseable count reads as 0 entries, and a large one is clamped, so "5000"
  // accounts yields kMaxImportedAccounts.
  return std::min<std::uint64_t>(parse_number<std::uint64_t>(value_of(properties, key)).value_or(0),
                                 bound);
}

std::uint16_t port(const std::string& value, std::uint16_t fallback) {
  auto number = parse_number<std::uint64_t>(value);
  // The value is parsed as 64-bit first, so an out-of-range value is caught instead of wrapping:
  // "70000" for IMAP gives the fallback 993.
  return number && *number <= UINT16_MAX ? static_cast<std::uint16_t>(*number) : fallback;
}

// Unlike prop_flag, only an explicit "true" grants consent, so an absent key gives false.
bool consent(const std::string& value) { return trim_white_space(value) == "true"; }

std::string or_default(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

std::string theme(std::string value) {
  for (char& c : value) {
    // Only ASCII letters are upper-cased, making the match case-insensitive. "Ocean" or "darkMode"
    // yields "dark", and an empty or unknown theme yields "light".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return value.find("DARK") != std::string::npos || value.find("OCEAN") != std::string::npos
             ? "dark"
             : "light";
}

AccountCfg imported_account(const Properties& config, std::size_t i) {
  auto field = [&](std::string_view name) { return account_prop(config, i, name); };
  AccountCfg account;
  // A missing id is made from the index, so account 3 becomes "compte-3". A missing or unparseable
  // colour index also takes the index.
  account.id = or_default(field("id"), "compte-" + std::to_string(i));
  account.name = field("name");
  account.email = field("email");
  account.displayName = field("displayName");
  account.username = field("username");
  account.password = field("password");
  account.imapHost = or_default(field("imapHost"), kLegacyMailHost);
  account.imapPort = port(field("imapPort"), 993);
  // Read through prop_flag, so an absent SSL key means true.
  account.imapSsl = prop_flag(config, "account." + std::to_string(i) + ".imapSsl");
  account.smtpHost = or_default(field("smtpHost"), kLegacyMailHost);
  account.smtpPort = port(field("smtpPort"), 465);
  account.smtpSecurity = or_default(field("smtpSecurity"), "SSL");
  account.signature = field("signature");
  account.colorIndex =
      parse_number<std::int64_t>(field("colorIndex")).value_or(static_cast<std::int64_t>(i));
  return account;
}

Rule imported_rule(const Properties& rules, std::size_t i) {
  const std::string prefix = "rule." + std::to_string(i) + ".";
  auto field = [&](std::string_view name) { return rule_prop(rules, i, name); };
  Rule rule;
  rule.id = or_default(field("id"), "regle-" + std::to_string(i));
  rule.name = field("name");
  rule.enabled = prop_flag(rules, prefix + "enabled");
  rule.accountId = field("account");
  // Unlike the condition type below, the scope falls back to "INBOX" when absent.
  rule.scope = or_default(field("scope"), "INBOX");
  rule.matchAll = prop_flag(rules, prefix + "matchAll");
  const std::size_t conditions = count(rules, prefix + "conditions", kMaxImportedConditions);
  for (std::size_t j = 0; j < conditions; ++j) {
    // Condition keys nest under their rule, e.g. rule 2, condition 0 reads "rule.2.c.0.type".
    const std::string key = prefix + "c." + std::to_string(j) + ".";
    Condition condition;
    // The type has no fallback here, so a missing type gives the empty kind rather than the
    // Condition default.
    condition.kind = value_of(rules, key + "type");
    condition.op = or_default(value_of(rules, key + "op"), "CONTAINS");
    condition.value = value_of(rules, key + "value");
    rule.conditions.push_back(std::move(condition));
  }
  rule.action = or_default(field("action"), "DELETE");
  rule.targetFolder = field("target");
  return rule;
}

}  // namespace

std::string account_prop(const Properties& config, std::size_t i, std::string_view field) {
  return value_of(config, "account." + std::to_string(i) + "." + std::string(field));
}

std::string rule_prop(const Properties& rules, std::size_t i, std::string_view field) {
  return value_of(rules, "rule." + std::to_string(i) + "." + std::string(field));
}

bool prop_flag(const Properties& properties, const std::string& key) {
  return trim_white_space(value_of(properties, key)) != "false";
}

Settings import_legacy(Settings settings) {
  const auto folder = data_dir();
  const auto config = read_properties(folder / "config.properties");
  // Without a usable config file, the given defaults come back untouched and rules.properties is
  // not consulted.
  if (!config) return settings;

  const std::size_t accounts = count(*config, "accounts", kMaxImportedAccounts);
  for (std::size_t i = 0; i < accounts; ++i) {
    settings.accounts.push_back(imported_account(*config, i));
  }

  settings.theme = theme(value_of(*config, "theme"));
  settings.notifications = prop_flag(*config, "notifications");
  // The sound flag is stored under newMailSound in the legacy file.
  settings.sound = prop_flag(*config, "newMailSound");
  settings.closeToTray = prop_flag(*config, "closeToTray");

  settings.aiProvider = value_of(*config, "ai.provider");
  // Key tokens are copied as stored, without being opened or resealed.
  settings.aiClaudeKey = value_of(*config, "ai.claude.key");
  settings.aiClaudeModel = value_of(*config, "ai.claude.model");
  settings.aiOpenaiKey = value_of(*config, "ai.openai.key");
  settings.aiOpenaiModel = value_of(*config, "ai.openai.model");
  // An absent URL keeps whatever the incoming settings hold.
  settings.aiOllamaUrl = or_default(value_of(*config, "ai.ollama.url"), settings.aiOllamaUrl);
  settings.aiOllamaModel = value_of(*config, "ai.ollama.model");
  settings.aiStyle = value_of(*config, "ai.style");
  settings.aiConsent = consent(value_of(*config, "ai.consent"));

  const auto rules = read_properties(folder / "rules.properties");
  // A missing rules file still returns the accounts, preferences and assistant fields already
  // filled.
  if (!rules) return settings;
  const std::size_t rule_count = count(*rules, "rules", kMaxImportedRules);
  for (std::size_t i = 0; i < rule_count; ++i) settings.rules.push_back(imported_rule(*rules, i));
  settings.protectFlagged = prop_flag(*rules, "protectFlagged");
  settings.protectWritten = prop_flag(*rules, "protectWritten");
  return settings;
}

}  // namespace ovmail::settings
