/*
 * Tests the settings commands: the view that turns stored settings into display JSON, the strict
 * readers of the preference, rule and assistant forms, and the saves that each write one section
 * back. Each TEST_F runs in a temporary home from TempHome, so load_settings and the saves touch a
 * throwaway settings file and secret key. Tests reload through load_settings or read_settings to
 * see what a save really persisted, including after saves that fail.
 */
#include "settings/commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "settings/secrets.h"
#include "temp_home.h"

namespace ovmail::settings {
namespace {

namespace fs = std::filesystem;

using SettingsCommands = TempHome;

TEST_F(SettingsCommands, ViewWithoutAccountsOrRules) {
  // With nothing stored, the view still lists every key in a fixed order, with empty arrays, the
  // default Ollama URL and the given version string last; the exact string pins that order.
  EXPECT_EQ(dump_json(settings_view(load_settings(), "2.0.9")),
            R"({"accounts":[],"hasPassword":[],"theme":"light","notifications":true,)"
            R"("sound":true,"closeToTray":true,"ai":{"provider":"","hasClaudeKey":false,)"
            R"("claudeModel":"","hasOpenaiKey":false,"openaiModel":"",)"
            R"("ollamaUrl":"http://localhost:11434","ollamaModel":"","style":""},"rules":[],)"
            R"("protectFlagged":true,"protectWritten":true,"version":"2.0.9"})");
}

TEST_F(SettingsCommands, ViewShowsFlagsInsteadOfSecrets) {
  Settings s = new_settings();
  AccountCfg with_password;
  with_password.id = "a";
  with_password.password = "bm88SW8aFT1cKjyz";  // opens to nothing, still a stored password
  AccountCfg without;
  without.id = "b";
  s.accounts = {with_password, without};
  s.aiClaudeKey = "Y2xhdWRl";
  s.rules = {Rule{}};
  const std::string view = dump_json(settings_view(s, "2.0.9"));
  // Each account shows an empty password field, and the parallel hasPassword array says, by
  // position, whether one is stored.
  EXPECT_NE(view.find(R"("password":"","imapHost")"), std::string::npos);
  EXPECT_NE(view.find(R"("hasPassword":[true,false])"), std::string::npos);
  EXPECT_NE(view.find(R"("hasClaudeKey":true,"claudeModel":"","hasOpenaiKey":false)"),
            std::string::npos);
  // Neither the stored password and key nor the consent and imported fields may appear anywhere in
  // the view text.
  for (const char* secret : {"bm88SW8aFT1cKjyz", "Y2xhdWRl", "aiConsent", "imported"}) {
    EXPECT_EQ(view.find(secret), std::string::npos) << secret;
  }
  // A default-constructed Rule shows enabled, INBOX scope, matchAll and the DELETE action.
  EXPECT_NE(view.find(R"("rules":[{"id":"","name":"","enabled":true,"accountId":"",)"
                      R"("scope":"INBOX","matchAll":true,"conditions":[],"action":"DELETE",)"
                      R"("targetFolder":""}])"),
            std::string::npos);
}

struct FormCase {
  const char* json;
  const char* error;  // "" when it reads
};

TEST(SettingsForms, ReadStrictly) {
  // The rows expect an empty string for inputs that read; otherwise the text of what the read
  // throws is compared.
  auto prefs_error = [](const char* json) {
    return error_of([&] { read_prefs(*parse_json(json)); });
  };
  // Objects take fields in any order and skip unknown ones like more, and a four-element array
  // maps by position; a missing, repeated or null field, a wrong array length or a bare string is
  // refused.
  const FormCase prefs[] = {
      {R"({"sound":false,"theme":"x","closeToTray":true,"notifications":true,"more":1})", ""},
      {R"(["dark",true,false,true])", ""},
      {R"({"theme":"dark","notifications":true,"closeToTray":true})", "missing field `sound`"},
      {R"({"theme":"dark","theme":"light","notifications":true,"sound":true,"closeToTray":true})",
       "duplicate field `theme`"},
      {R"(["dark",true,false])", "invalid length 3, expected struct Prefs with 4 elements"},
      {R"({"theme":null,"notifications":true,"sound":true,"closeToTray":true})",
       "invalid type: null, expected a string"},
      {R"("dark")", "invalid type: string \"dark\", expected struct Prefs"},
  };
  for (const auto& c : prefs) EXPECT_EQ(prefs_error(c.json), c.error) << c.json;

  // In the array form the third element lands in sound, so false here turns sound off.
  Prefs read = read_prefs(*parse_json(R"(["dark",true,false,true])"));
  EXPECT_EQ(read.theme, "dark");
  EXPECT_FALSE(read.sound);

  auto rules_error = [](const char* json) {
    return error_of([&] { read_rules_form(*parse_json(json)); });
  };
  // Rules forms also take an object or a three-element array, and nested rule objects may be
  // empty, but rules must be a sequence and conditions cannot be null.
  const FormCase rules[] = {
      {R"({"rules":[{}],"protectFlagged":true,"protectWritten":false})", ""},
      {R"([[],false,false])", ""},
      {R"({"rules":{},"protectFlagged":true,"protectWritten":false})",
       "invalid type: map, expected a sequence"},
      {R"({"rules":[{"conditions":null}],"protectFlagged":true,"protectWritten":false})",
       "invalid type: null, expected a sequence"},
      {R"({"rules":[],"protectFlagged":true})", "missing field `protectWritten`"},
  };
  for (const auto& c : rules) EXPECT_EQ(rules_error(c.json), c.error) << c.json;

  // A provider alone fails on the first missing field, claudeKey.
  EXPECT_EQ(error_of([] { read_ai_form(*parse_json(R"({"provider":""})")); }),
            "missing field `claudeKey`");
}

TEST_F(SettingsCommands, SavesChangeOnlyTheirSection) {
  // The rules save that follows must not reset the theme and flags written here.
  prefs_save({"dark", false, false, false});
  rules_save(read_rules_form(
      *parse_json(R"({"rules":[{"id":"r","conditions":[{"value":"x"}]}],"protectFlagged":false,)"
                  R"("protectWritten":true})")));
  Settings s = load_settings();
  EXPECT_EQ(s.theme, "dark");
  EXPECT_FALSE(s.notifications || s.sound || s.closeToTray);
  ASSERT_EQ(s.rules.size(), 1u);
  // The rule gave only an id and one condition value, so scope, action and the condition's FROM
  // and CONTAINS are defaults.
  EXPECT_EQ(s.rules[0].scope, "INBOX");
  EXPECT_EQ(s.rules[0].action, "DELETE");
  EXPECT_EQ(s.rules[0].conditions[0], (Condition{"FROM", "CONTAINS", "x"}));
  EXPECT_FALSE(s.protectFlagged);
  // The file on disk parses to the same Settings that load_settings returns.
  EXPECT_EQ(read_settings(content(settings_path())), s);

  // An empty rule list clears the rules while the earlier theme survives.
  rules_save({{}, true, true});
  EXPECT_TRUE(load_settings().rules.empty());
  EXPECT_EQ(load_settings().theme, "dark");
}

TEST_F(SettingsCommands, AiKeysAreSealedClearedOrKept) {
  // Rows run in order and share state: whitespace, even no-break and em spaces, is trimmed; an
  // empty or blank key keeps the previous one; a lone dash, spaced or not, clears it; and "--" is
  // stored as is.
  struct {
    const char* received;
    const char* opens_to;  // what the stored key opens to afterwards
  } cases[] = {
      {" key one ", "key one"},
      {"", "key one"},
      {" \t ", "key one"},
      {" - ", ""},
      {"--", "--"},
      {"-", ""},
      {"\u00A0k2\u2003", "k2"},
  };
  for (const auto& c : cases) {
    // Model, URL and style keep their surrounding spaces, unlike keys.
    ai_settings_save({"claude", c.received, " m ", "", "", " http://h:1 ", "", "style "});
    Settings s = load_settings();
    EXPECT_EQ(decrypt_secret(s.aiClaudeKey), c.opens_to) << c.received;
    EXPECT_EQ(s.aiClaudeModel, " m ");
    EXPECT_EQ(s.aiOllamaUrl, " http://h:1 ");
    EXPECT_EQ(s.aiStyle, "style ");
    EXPECT_TRUE(s.aiOpenaiKey.empty());
  }
  // The last row left k2, and an empty Claude key keeps it while the OpenAI key is sealed.
  ai_settings_save({"openai", "", "", "o-key", "", "", "", ""});
  Settings s = load_settings();
  EXPECT_EQ(decrypt_secret(s.aiClaudeKey), "k2");
  EXPECT_EQ(decrypt_secret(s.aiOpenaiKey), "o-key");
  // A dash clears the OpenAI key, which the view then reports as absent.
  ai_settings_save({"openai", "", "", "-", "", "", "", ""});
  EXPECT_FALSE(settings_view(load_settings(), "")["ai"]["hasOpenaiKey"].get<bool>());
}

TEST_F(SettingsCommands, FailedSaveChangesNothing) {
  Settings before = load_settings();
  // With a non-empty directory in place of the settings file, every save fails with the system's
  // message behind the French prefix.
  fs::remove(settings_path());
  fs::create_directories(settings_path() / "x");
  const std::string error = "Réglages non enregistrés : Is a directory";
  EXPECT_EQ(error_of([] { prefs_save({"dark", false, false, false}); }), error);
  EXPECT_EQ(error_of([] { rules_save({{Rule{}}, false, false}); }), error);
  EXPECT_EQ(error_of([] { ai_settings_save({"p", "k", "", "", "", "", "", ""}); }), error);
  // The failed saves left the stored settings exactly as before.
  EXPECT_EQ(load_settings(), before);
}

TEST_F(SettingsCommands, KeyThatCannotBeSealedIsRefusedNotStoredAsNothing) {
  ai_settings_save({"claude", "old", "", "", "", "", "", ""});
  Settings before = load_settings();
  // A key file that gives no key makes sealing fail, and the save is refused instead of storing an
  // empty key; the settings file and key file stay unchanged.
  put(secret_key_path(), "damaged");
  EXPECT_EQ(error_of([] {
              ai_settings_save({"claude", "new", "", "", "", "", "", ""});
            }),
            "Réglages non enregistrés : secret.key : contenu illisible");
  EXPECT_EQ(load_settings(), before);
  EXPECT_EQ(read_settings(content(settings_path())), before);
  EXPECT_EQ(content(secret_key_path()), "damaged");
}

}  // namespace
}  // namespace ovmail::settings
