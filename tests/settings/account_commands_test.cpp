/*
 * Tests the account commands against a temporary home, reading the results back through
 * load_settings. account_form reads a JSON form and type-checks it, and validate_account_form
 * checks the address and the hosts. account_save, account_delete and accounts_order change the
 * stored accounts. Saving seals a new password with the secret key and keeps the stored one when
 * the form's password is empty. A save that fails writes nothing.
 */
#include "settings/account_commands.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "settings/secrets.h"
#include "temp_home.h"

namespace ovmail::settings {
namespace {

// A form that passes validation; an empty id asks account_save to make one, and an empty password
// keeps any stored password.
AccountCfg form(std::string id, std::string password = "") {
  AccountCfg f;
  f.id = std::move(id);
  f.email = "a@x.fr";
  f.imapHost = "imap.x.fr";
  f.smtpHost = "smtp.x.fr";
  f.password = std::move(password);
  return f;
}

// Ids in stored order, loaded fresh on each call.
std::vector<std::string> stored_ids() {
  std::vector<std::string> ids;
  for (const auto& account : load_settings().accounts) ids.push_back(account.id);
  return ids;
}

TEST(AccountForm, ReadsTheFieldsOfAnAccount) {
  // The unknown key "x" is ignored, and a missing imapPort reads as 0.
  AccountCfg read = account_form(*parse_json(
      R"({"email":"a@x.fr","password":"clear","imapSsl":true,"colorIndex":-1,"x":null})"));
  EXPECT_EQ(read.password, "clear");
  EXPECT_EQ(read.imapPort, 0);
  EXPECT_EQ(read.colorIndex, -1);
  // Each is a type error: a port beyond 16 bits, a bool given as a string, a null id and a
  // repeated key.
  for (const char* bad : {R"({"imapPort":70000})", R"({"imapSsl":"true"})", R"({"id":null})",
                          R"({"id":"a","id":"b"})"}) {
    EXPECT_THROW(account_form(*parse_json(bad)), JsonTypeError) << bad;
  }
}

TEST(AccountForm, Validation) {
  const std::string email = "Adresse email invalide";
  const std::string hosts = "Indiquez les serveurs de réception (IMAP) et d'envoi (SMTP)";
  // The address check only needs an "@": "@" alone passes and "ax.fr" fails. Hosts made only of
  // spaces, a tab or a no-break space count as blank, while padded hosts pass untrimmed. With both
  // faults, only the address error is told.
  struct {
    const char* email;
    const char* imap;
    const char* smtp;
    std::string error;
  } cases[] = {
      {"a@x.fr", "imap", "smtp", ""},
      {"ax.fr", "", "", email},
      {"@", "imap", "smtp", ""},
      {"a@x.fr", "  ", "smtp", hosts},
      {"a@x.fr", "imap", "\u00A0\t", hosts},
      {"a@x.fr", " imap ", " smtp ", ""},
  };
  for (const auto& c : cases) {
    AccountCfg f;
    f.email = c.email;
    f.imapHost = c.imap;
    f.smtpHost = c.smtp;
    // An empty expected error means that nothing was thrown.
    EXPECT_EQ(error_of([&] { validate_account_form(f); }), c.error) << c.email << c.imap;
  }
}

using AccountCommands = TempHome;

TEST_F(AccountCommands, SaveCreatesOrReplacesInPlace) {
  // Two empty ids get two different generated ids, each of 19 decimal digits.
  const std::string first = account_save(form(""));
  const std::string second = account_save(form(""));
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 19u);
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(account_save(form("chosen")), "chosen");
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{first, second, "chosen"}));

  // Saving an existing id replaces that entry where it stands, keeping the padded host as given
  // and colorIndex -1 as it is.
  AccountCfg changed = form(second);
  changed.imapHost = " imap.y.fr ";
  changed.colorIndex = -1;
  account_save(changed);
  Settings s = load_settings();
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{first, second, "chosen"}));
  EXPECT_EQ(s.accounts[1].imapHost, " imap.y.fr ");
  EXPECT_EQ(s.accounts[1].colorIndex, -1);

  AccountCfg appended = form("new");
  appended.colorIndex = -1;
  // A new account with colorIndex -1 gets its position instead: it is the fourth account, so 3.
  account_save(appended);
  EXPECT_EQ(load_settings().accounts.back().colorIndex, 3);
}

TEST_F(AccountCommands, PasswordIsSealedOrKept) {
  account_save(form("a", "first secret"));
  const std::string sealed = load_settings().accounts[0].password;
  EXPECT_EQ(decrypt_secret(sealed), "first secret");
  EXPECT_EQ(sealed.find("first secret"), std::string::npos);

  // An empty password leaves the sealed value unchanged, byte for byte.
  account_save(form("a"));
  EXPECT_EQ(load_settings().accounts[0].password, sealed);

  // A non-empty password is sealed as typed, spaces included.
  account_save(form("a", " second "));
  EXPECT_EQ(decrypt_secret(load_settings().accounts[0].password), " second ");

  // A new account without a password stores "".
  account_save(form("b"));
  EXPECT_EQ(load_settings().accounts[1].password, "");
}

TEST_F(AccountCommands, InvalidFormOrUnsealablePasswordSavesNothing) {
  account_save(form("a"));
  Settings before = load_settings();
  AccountCfg bad = form("b");
  bad.email = "none";
  EXPECT_EQ(error_of([&] { account_save(bad); }), "Adresse email invalide");
  // An empty key file makes sealing fail; the error names the file and its 0 of 32 bytes.
  put(secret_key_path(), "");
  EXPECT_EQ(error_of([] { account_save(form("b", "pw")); }),
            "Réglages non enregistrés : secret.key : clé de 0 octets au lieu de 32");
  // Neither the loaded settings nor the file's own content changed.
  EXPECT_EQ(load_settings(), before);
  EXPECT_EQ(read_settings(content(settings_path())), before);
}

TEST_F(AccountCommands, DeleteRemovesEveryAccountWithTheIdAndNoRule) {
  update_settings([](Settings& s) {
    // Two entries share the id "a"; the rule on "a" must survive the delete.
    s.accounts = {form("a"), form("b"), form("a")};
    Rule rule;
    rule.accountId = "a";
    s.rules = {rule};
  });
  EXPECT_TRUE(account_delete("a"));
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"b"});
  EXPECT_EQ(load_settings().rules.size(), 1u);
  // An id with no entry answers false and changes nothing.
  EXPECT_FALSE(account_delete("nothing"));
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"b"});
}

TEST_F(AccountCommands, OrderIsAStableSortByPositionInIds) {
  using Ids = std::vector<std::string>;
  // Listed ids come first, in the order of their first mention, and ids that are not stored are
  // skipped. Unlisted accounts follow in stored order, and entries that share an id keep their
  // stored order.
  struct {
    Ids stored;
    Ids ids;
    Ids expected;
  } cases[] = {
      {{"a", "b", "c"}, {"b"}, {"b", "a", "c"}},
      {{"a", "b", "c"}, {}, {"a", "b", "c"}},
      {{"a", "b", "c"}, {"c", "x", "a", "c"}, {"c", "a", "b"}},
      {{"a", "b", "a"}, {"b", "a"}, {"b", "a", "a"}},
  };
  for (const auto& c : cases) {
    update_settings([&](Settings& s) {
      s.accounts.clear();
      for (const auto& id : c.stored) s.accounts.push_back(form(id));
      s.accounts.front().signature = "first";
    });
    accounts_order(c.ids);
    EXPECT_EQ(stored_ids(), c.expected);
  }
  // After the last case, the "a" that was first (marked by its signature) is still ahead of the
  // other "a": the sort is stable.
  EXPECT_EQ(load_settings().accounts[1].signature, "first");
}

}  // namespace
}  // namespace ovmail::settings
