/*
 * Tests the JSON settings record: write_settings must produce byte-exact text matching fixtures in
 * OVMAIL_SETTINGS_FIXTURES, and read_settings must read it back to an equal Settings. Reading
 * allows any key order, unknown keys and surrounding whitespace and fills defaults for missing
 * keys. It throws Error on duplicate keys, wrong types, out-of-range numbers and anything beyond
 * one UTF-8 JSON object.
 */
#include "settings/records.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/files.h"

namespace ovmail::settings {
namespace {

std::string fixture(const char* name) {
  return read_file(std::string(OVMAIL_SETTINGS_FIXTURES) + "/" + name).value();
}

// Moves every field off its default and adds quotes, accents, a tab, a backslash, a control byte,
// port 65535, a negative color and a large imported count, to cover escaping and number ranges.
Settings full_settings() {
  Settings s;
  AccountCfg a;
  a.id = "1718000000000000000";
  a.name = "Élodie \"pro\"";
  a.email = "elodie@example.fr";
  a.displayName = "Élodie Dupré";
  a.password = "c2VhbGVk";
  a.imapHost = "imap.example.fr";
  a.imapPort = 993;
  a.imapSsl = true;
  a.smtpHost = "smtp.example.fr";
  a.smtpPort = 65535;
  a.smtpSecurity = "STARTTLS";
  a.signature = "<p>Bien à vous,</p>\n<p>É.</p>\t\\";
  a.colorIndex = -1;
  s.accounts = {a};
  s.theme = "dark";
  s.notifications = s.sound = s.closeToTray = false;
  s.aiProvider = "claude";
  s.aiClaudeKey = "a2V5";
  s.aiClaudeModel = "claude-x";
  s.aiOllamaUrl = "http://127.0.0.1:11434";
  s.aiOllamaModel = "llama";
  s.aiStyle = "court \x01";
  s.aiConsent = true;
  Rule r;
  r.id = "r1";
  r.name = "Lettres";
  r.enabled = false;
  r.accountId = a.id;
  r.scope = "SPAM";
  r.matchAll = false;
  r.conditions = {{"FROM", "DOMAIN", "news.example.com, promo.example.com"},
                  {"OLDER_THAN", "CONTAINS", "30"}};
  r.action = "MOVE";
  r.targetFolder = "INBOX/Lettres";
  s.rules = {r};
  s.protectFlagged = false;
  s.imported = 4294967295u;
  return s;
}

TEST(SettingsFile, NewSettingsAreWrittenByteExactAndReadBack) {
  const std::string text = write_settings(new_settings());
  EXPECT_EQ(text, fixture("defaults.json"));
  // new_settings carry imported 2, while a read of {} gives 0.
  EXPECT_EQ(read_settings(text), new_settings());
  EXPECT_EQ(read_settings(text).imported, 2u);
}

TEST(SettingsFile, EveryFieldIsWrittenByteExactAndReadBack) {
  EXPECT_EQ(write_settings(full_settings()), fixture("full.json"));
  EXPECT_EQ(read_settings(fixture("full.json")), full_settings());
}

TEST(SettingsFile, EmptyObjectReadsAsTheMissingKeyValues) {
  Settings read = read_settings("{}");
  // Missing keys read as Settings{} values, which are not all empty: the Ollama URL and five flags
  // start set.
  EXPECT_EQ(read, Settings{});
  EXPECT_EQ(read.imported, 0u);
  EXPECT_EQ(read.aiOllamaUrl, "http://localhost:11434");
  EXPECT_TRUE(read.notifications && read.sound && read.closeToTray && read.protectFlagged &&
              read.protectWritten);
  EXPECT_FALSE(read.aiConsent);
}

TEST(SettingsFile, EmptyRecordsReadAsTheirDefaults) {
  // Empty account objects read as AccountCfg{}, with port 0 and SSL off, not the import defaults;
  // empty rules and conditions get enabled, INBOX, DELETE and FROM with CONTAINS.
  Settings read = read_settings(R"({"accounts":[{}],"rules":[{"conditions":[{}]}],"imported":1})");
  ASSERT_EQ(read.accounts.size(), 1u);
  EXPECT_EQ(read.accounts[0], AccountCfg{});
  EXPECT_EQ(read.accounts[0].imapPort, 0);
  EXPECT_FALSE(read.accounts[0].imapSsl);
  ASSERT_EQ(read.rules.size(), 1u);
  const Rule& rule = read.rules[0];
  EXPECT_TRUE(rule.enabled && rule.matchAll);
  EXPECT_EQ(rule.scope, "INBOX");
  EXPECT_EQ(rule.action, "DELETE");
  ASSERT_EQ(rule.conditions.size(), 1u);
  EXPECT_EQ(rule.conditions[0], (Condition{"FROM", "CONTAINS", ""}));
  EXPECT_EQ(read.imported, 1u);
}

TEST(SettingsFile, KeysInAnyOrderAndUnknownKeysAreSkipped) {
  // Keys are case-sensitive, so Theme and OP are skipped along with the nested unknown values and
  // the float; only the lowercase theme counts, and whitespace after the object is allowed.
  Settings read = read_settings(R"( {
    "imported": 2, "Theme": "dark", "extra": {"a": [1, {"b": null}]}, "n": 1.5,
    "rules": [{"x": [], "conditions": [{"value": "v", "OP": "EQUALS", "kind": "TO"}],
               "id": "r"}],
    "accounts": [{"colorIndex": -1, "nope": "x", "id": "a"}],
    "theme": "system" } )"
                                "\r\n\t ");
  EXPECT_EQ(read.theme, "system");
  EXPECT_EQ(read.imported, 2u);
  ASSERT_EQ(read.rules.size(), 1u);
  EXPECT_EQ(read.rules[0].id, "r");
  EXPECT_EQ(read.rules[0].conditions[0], (Condition{"TO", "CONTAINS", "v"}));
  ASSERT_EQ(read.accounts.size(), 1u);
  EXPECT_EQ(read.accounts[0].colorIndex, -1);
  // The writer puts a space after each colon, as the search text shows.
  EXPECT_NE(write_settings(read).find("\"colorIndex\": -1"), std::string::npos);
}

// The name becomes the suffix of the parameterized test.
struct BadFile {
  const char* name;
  std::string text;
};

class UnreadableSettings : public ::testing::TestWithParam<BadFile> {};

TEST_P(UnreadableSettings, FailWithoutARecord) {
  EXPECT_THROW(read_settings(GetParam().text), Error) << GetParam().text;
}

// Duplicate keys at any depth, even unknown ones, fail, as do numbers of the wrong kind or range,
// null where a value or list is needed, a non-object top level, extra text, a byte order mark,
// invalid UTF-8, comments, trailing commas and empty input.
const BadFile kBadFiles[] = {
    {"theme_twice", R"({"theme":"a","theme":"b"})"},
    {"unknown_key_twice", R"({"x":1,"x":2})"},
    {"key_twice_in_an_account", R"({"accounts":[{"id":"a","id":"b"}]})"},
    {"sound_null", R"({"sound":null})"},
    {"port_as_string", R"({"accounts":[{"imapPort":"993"}]})"},
    {"port_as_float", R"({"accounts":[{"imapPort":993.0}]})"},
    {"port_too_large", R"({"accounts":[{"imapPort":70000}]})"},
    {"port_negative", R"({"accounts":[{"imapPort":-1}]})"},
    {"imported_negative", R"({"imported":-1})"},
    {"imported_true", R"({"imported":true})"},
    {"color_index_too_large", R"({"accounts":[{"colorIndex":9223372036854775808}]})"},
    {"accounts_null", R"({"accounts":null})"},
    {"account_null", R"({"accounts":[null]})"},
    {"account_as_array", R"({"accounts":[["a"]]})"},
    {"conditions_as_object", R"({"rules":[{"conditions":{}}]})"},
    {"top_level_array", R"([])"},
    {"trailing_text", R"({"imported":2} x)"},
    {"two_values", R"({"imported":2}{})"},
    {"byte_order_mark", "\xEF\xBB\xBF{\"imported\":2}"},
    {"not_utf8", "{\"theme\":\"\xFF\"}"},
    {"comment", "{/* c */}"},
    {"trailing_comma", R"({"theme":"a",})"},
    {"empty", ""},
};

INSTANTIATE_TEST_SUITE_P(Table, UnreadableSettings, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, TextsWithAccentsAndControlsRoundTrip) {
  Settings s = new_settings();
  s.aiStyle = "é \"q\" \\ \n\t\x1f/";
  const std::string text = write_settings(s);
  EXPECT_NE(text.find(R"("aiStyle": "é \"q\" \\ \n\t\u001f/")"), std::string::npos) << text;
  EXPECT_EQ(read_settings(text).aiStyle, s.aiStyle);
}

}  // namespace
}  // namespace ovmail::settings
