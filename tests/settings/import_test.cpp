/*
 * Tests import_legacy, which fills a Settings from properties files in the data folder:
 * config.properties for accounts, preferences and assistant fields, and rules.properties for
 * filter rules. The Import fixture writes those files in a temporary home and imports into
 * new_settings(). The cases show how counts create positions, which values fall back to defaults,
 * and the escapes the reader handles. A missing or unreadable config imports nothing at all, while
 * an unreadable rules file only leaves the rule defaults.
 */
#include "settings/import.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "temp_home.h"

namespace ovmail::settings {
namespace {

class Import : public TempHome {
 protected:
  // Without rules, no rules file is written.
  Settings import(std::string_view config, std::optional<std::string_view> rules = {}) {
    put(data_dir() / "config.properties", config);
    if (rules) put(data_dir() / "rules.properties", *rules);
    return import_legacy(new_settings());
  }
  // Prepends accounts=1 and returns the single account, or an empty AccountCfg so a failed import
  // does not index an empty vector.
  AccountCfg one_account(const std::string& lines) {
    Settings s = import("accounts=1\n" + lines);
    EXPECT_EQ(s.accounts.size(), 1u);
    return s.accounts.empty() ? AccountCfg{} : s.accounts[0];
  }
};

// The account made for position i with no account.i keys: id compte-i, the legacy mail host for
// IMAP and SMTP on 993 and 465 with SSL, and colorIndex i.
AccountCfg default_imported_account(std::size_t i) {
  AccountCfg a;
  a.id = "compte-" + std::to_string(i);
  a.imapHost = a.smtpHost = std::string(kLegacyMailHost);
  a.imapPort = 993;
  a.imapSsl = true;
  a.smtpPort = 465;
  a.smtpSecurity = "SSL";
  a.colorIndex = static_cast<std::int64_t>(i);
  return a;
}

TEST_F(Import, WithoutConfigNothingIsImported) {
  // Rules alone are not imported: without config.properties the result equals fresh defaults.
  put(data_dir() / "rules.properties", "rules=1\nrule.0.name=r\nprotectWritten=false\n");
  EXPECT_EQ(import_legacy(new_settings()), new_settings());
}

TEST_F(Import, UnreadableConfigCountsAsAbsent) {
  for (std::string_view config : {"accounts=1\nname=\xFF\n", "accounts=1\nx=\\u12G4\n"}) {
    EXPECT_EQ(import(config, "rules=1\n"), new_settings());
  }
}

TEST_F(Import, EveryFieldOfAnAccount) {
  AccountCfg a = one_account(
      "account.0.id=a1\naccount.0.name=Jos\\u00e9 \\\n    Martin\naccount.0.email=j@x.fr\n"
      "account.0.displayName=José\naccount.0.username=jm\naccount.0.password=c2VhbGVk\n"
      "account.0.imapHost=imap.x.fr\naccount.0.imapPort=143\naccount.0.imapSsl=false\n"
      "account.0.smtpHost=smtp.x.fr\naccount.0.smtpPort=587\naccount.0.smtpSecurity=STARTTLS\n"
      "account.0.signature=<p>A</p>\\n<p>B\\=C</p>\naccount.0.colorIndex=5\n");
  AccountCfg expected{"a1",
                      "José Martin",
                      "j@x.fr",
                      "José",
                      "jm",
                      "c2VhbGVk",
                      "imap.x.fr",
                      143,
                      false,
                      "smtp.x.fr",
                      587,
                      "STARTTLS",
                      "<p>A</p>\n<p>B=C</p>",
                      5};
  EXPECT_EQ(a, expected);
}

TEST_F(Import, CountsMakeEveryPositionAndAreBounded) {
  // accounts=2 creates both positions though only position 1 has a key; position 0 gets every
  // default.
  Settings s = import("accounts=2\naccount.1.name=second\n");
  ASSERT_EQ(s.accounts.size(), 2u);
  EXPECT_EQ(s.accounts[0], default_imported_account(0));
  EXPECT_EQ(s.accounts[1].name, "second");
  EXPECT_EQ(s.accounts[1].id, "compte-1");
  // A count that is not a plain non-negative integer, or that overflows, imports no accounts.
  for (const char* count : {"accounts=abc", "accounts=-1", "x=1", "accounts=", "accounts=1.5",
                            "accounts=99999999999999999999999"}) {
    EXPECT_TRUE(import(count).accounts.empty()) << count;
  }
  // Spaces around key and value and a leading plus are accepted.
  EXPECT_EQ(import(" accounts = +3 ").accounts.size(), 3u);
  // A large count is capped rather than refused; rule and condition counts are capped the same
  // way, even at 18446744073709551615.
  EXPECT_EQ(import("accounts=4294967296000").accounts.size(), kMaxImportedAccounts);
  Settings big = import("x=1", "rules=18446744073709551615\nrule.7.conditions=5000\n");
  EXPECT_EQ(big.rules.size(), kMaxImportedRules);
  EXPECT_EQ(big.rules[7].conditions.size(), kMaxImportedConditions);
}

TEST_F(Import, ValuesThatDoNotConvertTakeTheirDefaults) {
  struct {
    const char* value;
    std::uint16_t port;
  } ports[] = {{"70000", 993}, {"", 993},     {"  143 ", 143}, {"+143", 143},
               {"-143", 993},  {"0x8F", 993}, {"65535", 65535}};
  for (const auto& c : ports) {
    EXPECT_EQ(one_account(std::string("account.0.imapPort=") + c.value).imapPort, c.port)
        << c.value;
  }
  struct {
    const char* value;
    bool flag;
  } flags[] = {{"FALSE", true}, {" false ", false}, {"no", true}, {"0", true}, {"", true}};
  for (const auto& c : flags) {
    EXPECT_EQ(one_account(std::string("account.0.imapSsl=") + c.value).imapSsl, c.flag) << c.value;
  }
  struct {
    const char* lines;
    std::int64_t color;
  } colors[] = {{"accounts=3\naccount.2.colorIndex=-1", -1},
                {"accounts=3\naccount.2.colorIndex=abc", 2},
                {"accounts=3\naccount.2.colorIndex=+9", 9},
                {"accounts=3\naccount.2.colorIndex=-9223372036854775808", INT64_MIN},
                {"accounts=3\naccount.2.colorIndex=9223372036854775808", 2}};
  for (const auto& c : colors)
    EXPECT_EQ(import(c.lines).accounts[2].colorIndex, c.color) << c.lines;
}

TEST_F(Import, PreferencesAndAssistant) {
  struct {
    const char* value;
    const char* theme;
  } themes[] = {{"ocean", "dark"}, {"Darkness", "dark"}, {"DARKER", "dark"}, {"night", "light"}};
  for (const auto& c : themes) EXPECT_EQ(import(std::string("theme=") + c.value).theme, c.theme);
  EXPECT_EQ(import("x=1").theme, "light");

  // Lowercase-only false leaves sound true; ai.consent is trimmed, so " true" counts but True does
  // not; ai.style loses only its leading spaces, an empty Ollama URL keeps the default, and keys
  // are copied unchanged.
  Settings s = import(
      "notifications=false\nnewMailSound=False\ncloseToTray=false\nai.provider=Claude\n"
      "ai.claude.key=a2V5\nai.claude.model=m1\nai.openai.key=b2s=\nai.openai.model=m2\n"
      "ai.ollama.url=\nai.ollama.model=m3\nai.style=  bref  \nai.consent= true\n");
  EXPECT_FALSE(s.notifications);
  EXPECT_TRUE(s.sound);
  EXPECT_FALSE(s.closeToTray);
  EXPECT_EQ(s.aiProvider, "Claude");
  EXPECT_EQ(s.aiClaudeKey, "a2V5");
  EXPECT_EQ(s.aiClaudeModel, "m1");
  EXPECT_EQ(s.aiOpenaiKey, "b2s=");
  EXPECT_EQ(s.aiOpenaiModel, "m2");
  EXPECT_EQ(s.aiOllamaUrl, kDefaultOllamaUrl);
  EXPECT_EQ(s.aiOllamaModel, "m3");
  EXPECT_EQ(s.aiStyle, "bref  ");
  EXPECT_TRUE(s.aiConsent);
  EXPECT_FALSE(import("ai.consent=True").aiConsent);
  EXPECT_EQ(import("ai.ollama.url=http://h:1").aiOllamaUrl, "http://h:1");
  EXPECT_EQ(s.imported, 2u);
}

TEST_F(Import, Rules) {
  // Rule 0 declares two conditions but sets only c.1, so c.0 gets an empty type with CONTAINS;
  // rule 1 gets id regle-1 and defaults; protectFlagged=no leaves true.
  Settings s = import("x=1",
                      "rules=2\n"
                      "rule.0.id=r0\nrule.0.name=Pubs\nrule.0.enabled=false\nrule.0.account=a1\n"
                      "rule.0.scope=SPAM\nrule.0.matchAll=false\nrule.0.action=MOVE\n"
                      "rule.0.target=INBOX/Pubs\nrule.0.conditions=2\n"
                      "rule.0.c.1.type=SUBJECT\nrule.0.c.1.value=promo, soldes\n"
                      "rule.1.conditions=1\nrule.1.c.0.type=FROM\nrule.1.c.0.op=DOMAIN\n"
                      "protectFlagged=no\nprotectWritten=false\n");
  ASSERT_EQ(s.rules.size(), 2u);
  Rule r0{"r0",
          "Pubs",
          false,
          "a1",
          "SPAM",
          false,
          {{"", "CONTAINS", ""}, {"SUBJECT", "CONTAINS", "promo, soldes"}},
          "MOVE",
          "INBOX/Pubs"};
  EXPECT_EQ(s.rules[0], r0);
  Rule r1{"regle-1", "", true, "", "INBOX", true, {{"FROM", "DOMAIN", ""}}, "DELETE", ""};
  EXPECT_EQ(s.rules[1], r1);
  EXPECT_TRUE(s.protectFlagged);
  EXPECT_FALSE(s.protectWritten);
}

TEST_F(Import, UnreadableRulesKeepTheDefaultsOfTheRulesOnly) {
  // A bad escape makes the rules unreadable, so no rules come in and both protect flags stay true,
  // while the theme still imports.
  Settings s = import("theme=dark", "rules=1\nprotectWritten=false\nx=\\uZZZZ\n");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_TRUE(s.rules.empty());
  EXPECT_TRUE(s.protectFlagged && s.protectWritten);
}

}  // namespace
}  // namespace ovmail::settings
