/*
 * Checks Engine lookups. With no accounts, the list is empty and account_slot throws "Compte
 * inconnu" for any id, including empty or differently cased ones. engine_accounts returns copies
 * that later edits to the engine leave unchanged.
 */
#include "app/engine.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace ovmail::app {
namespace {

TEST(Engine, EmptyEngineLookups) {
  Engine engine;
  EXPECT_TRUE(engine_accounts(engine).empty());
  for (const char* id : {"a1", "", "A1"}) {
    try {
      account_slot(engine, id);
      FAIL() << id;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Compte inconnu");
    }
  }
}

TEST(Engine, AccountsAreCopiedOut) {
  Engine engine;
  settings::Account account;
  account.id = "a1";
  account.signature = "old";
  engine.accounts.push_back(account);
  auto copy = engine_accounts(engine);
  engine.accounts[0].signature = "new";
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].signature, "old");
}

}  // namespace
}  // namespace ovmail::app
