/*
 * Tests how stored account configs become runtime accounts. A blank name or login falls back to
 * the address, and the colour comes from colorIndex or else from the position. load_accounts keeps
 * the stored order and opens sealed passwords.
 */
#include "settings/accounts.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "settings/secrets.h"
#include "temp_home.h"

namespace ovmail::settings {
namespace {

using RuntimeAccounts = TempHome;

TEST_F(RuntimeAccounts, NameAndLoginFallBackToTheAddressWhenBlank) {
  AccountCfg cfg;
  cfg.email = "a@x.fr";
  // A tab and a no-break space count as blank; the non-blank values below are kept untrimmed.
  cfg.name = " \t\u00A0";
  cfg.username = "";
  Account account = account_from_cfg(cfg, 0);
  EXPECT_EQ(account.name, "a@x.fr");
  EXPECT_EQ(account.username, "a@x.fr");
  cfg.name = " Travail ";
  cfg.username = " jm ";
  account = account_from_cfg(cfg, 0);
  EXPECT_EQ(account.name, " Travail ");
  EXPECT_EQ(account.username, " jm ");
}

TEST_F(RuntimeAccounts, ColourByIndexElsePosition) {
  // The cases agree with a cycle of eight colours: index 0 and index 8 match, and index 10 matches
  // position 2. Index -1 and INT64_MIN fall back to the position.
  struct {
    std::int64_t color_index;
    std::size_t position;
    const char* color;
  } cases[] = {{-1, 9, "#2B6CB0"}, {10, 0, "#2F855A"}, {0, 5, "#E0A100"},        {8, 3, "#E0A100"},
               {13, 0, "#D53F8C"}, {-1, 7, "#9C4221"}, {INT64_MIN, 2, "#2F855A"}};
  for (const auto& c : cases) {
    AccountCfg cfg;
    cfg.colorIndex = c.color_index;
    EXPECT_EQ(account_from_cfg(cfg, c.position).color, c.color) << c.color_index;
  }
}

TEST_F(RuntimeAccounts, LoadedInStoredOrderWithPasswordsOpened) {
  update_settings([](Settings& s) {
    for (const char* id : {"a", "b", "c"}) {
      AccountCfg cfg;
      cfg.id = id;
      cfg.colorIndex = -1;
      cfg.imapPort = 993;
      cfg.password = id == std::string("b") ? encrypt_secret("pw-b") : "";
      s.accounts.push_back(cfg);
    }
    // This copy of "b" has a password that cannot be opened; it loads with an empty password
    // instead of failing.
    s.accounts.push_back(s.accounts[1]);
    s.accounts.back().password = "not a token";
  });
  auto accounts = load_accounts();
  ASSERT_EQ(accounts.size(), 4u);
  EXPECT_EQ(accounts[0].color, "#E0A100");
  EXPECT_EQ(accounts[1].color, "#2B6CB0");
  EXPECT_EQ(accounts[2].color, "#2F855A");
  EXPECT_EQ(accounts[1].password, "pw-b");
  EXPECT_EQ(accounts[3].password, "");
  EXPECT_EQ(accounts[1].imapPort, 993);

  // With two "b" entries, the first is found. Lookup is exact, so a different case, a trailing
  // space or "" is unknown.
  EXPECT_EQ(account_by_id(accounts, "b").password, "pw-b");
  for (const char* unknown : {"B", "b ", ""}) {
    EXPECT_EQ(error_of([&] { account_by_id(accounts, unknown); }), "Compte inconnu") << unknown;
  }
}

}  // namespace
}  // namespace ovmail::settings
