// rules_apply_now through the command table, on two accounts of a real Dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/dispatcher.h"
#include "imap/client.h"
#include "imap/command.h"
#include "mail/session.h"
#include "message/address_lists.h"
#include "settings/store.h"
#include "support/call_command.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/temp_home.h"
#include "support/test_account.h"
#include "support/test_ca.h"

namespace ovmail::app {
namespace {

using testsupport::MaildirMessage;

MaildirMessage from(const std::string& sender, const std::string& flags = "") {
  return {
      testsupport::simple_message(sender, "me@example.org", "De " + sender, "Texte", 1'700'000'000),
      1'700'000'000, flags};
}

// A one-condition rule, FROM CONTAINS `word`, acting on folders of `scope`; `id` is copied rather
// than moved because the name "Règle <id>" is built from it on the next line.
settings::Rule rule(std::string id, std::string word, std::string scope, std::string action) {
  settings::Rule r;
  r.id = id;
  r.name = "Règle " + id;
  r.scope = std::move(scope);
  r.conditions = {{"FROM", "CONTAINS", std::move(word)}};
  r.action = std::move(action);
  return r;
}

// Each test gets a temporary home, an empty settings cache and its own Dovecot with a slash
// hierarchy, Sent and Trash special-use folders, and two users, each with a Trash folder.
class RulesNow : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    settings::settings_store().forget();
    testsupport::TestCa::shared();
    server.emplace(testsupport::DovecotOptions{testsupport::Hierarchy::Slash,
                                               {{"Sent", "\\Sent"}, {"Trash", "\\Trash"}}});
    for (const char* user : {"me", "you"}) {
      server->add_user(user, "secret");
      server->add_folder(user, "Trash");
    }
    // me's INBOX holds three promo senders (the second flagged, the third in mixed case) and one
    // friend; me's Trash holds one old message, and you's INBOX holds two more promo senders.
    server->add_messages("me", "INBOX",
                         {from("promo1@shop.fr"), from("promo2@shop.fr", "F"),
                          from("Promo3@Shop.fr"), from("ami@example.fr")});
    server->add_messages("me", "Trash", {from("vieux@example.fr")});
    server->add_messages("you", "INBOX", {from("promo4@shop.fr"), from("promo5@shop.fr")});
    // The second account, id a2 named "Pro", logs in as "you" on the same server; rebuild gives
    // the engine exactly these two accounts.
    auto second = testsupport::test_account(server->port(), "a2", "Pro");
    second.username = "you";
    app.engine.rebuild({testsupport::test_account(server->port()), second}, {});
  }
  void TearDown() override {
    server.reset();
    // Dropped again so nothing cached from this home reaches the next test.
    settings::settings_store().forget();
    TempHomeTest::TearDown();
  }

  // Counts through a fresh connection as `user`; EXAMINE opens the folder read-only so counting
  // changes no flags, and a failed search counts as 0.
  std::size_t count(const std::string& user, const std::string& folder,
                    const std::string& criteria = "ALL") {
    auto account = testsupport::test_account(server->port());
    account.username = user;
    auto client = std::move(mail::imap_connect(account).value());
    EXPECT_TRUE(client->examine(folder));
    auto uids = client->uid_search(imap::Arguments().atom(criteria));
    return uids ? uids->size() : 0;
  }
  // Payloads of the host's mail-changed events, in delivery order.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& d : host.deliveries()) {
      if (d.event == "mail-changed") out.push_back(d.payload);
    }
    return out;
  }

  std::optional<testsupport::Dovecot> server;
  testsupport::FakeHost host{{"main"}};
  WorkerPool pool;
  App app{host, pool};
};

TEST_F(RulesNow, SortsEveryAccountsFoldersAndLeavesProtectedMessagesAlone) {
  message::record_written({"promo3@shop.fr"});
  settings::update_settings([](settings::Settings& s) {
    s.protectFlagged = true;
    s.protectWritten = true;
    s.rules = {rule("1", "promo", "INBOX", "DELETE"), rule("2", "vieux", "TRASH", "DELETE"),
               rule("3", "ami", "SPAM", "FLAG")};
  });
  auto answer = testsupport::call_command(host, app, "rules_apply_now", Json::object());
  ASSERT_TRUE(answer.ok) << answer.value;
  // Four sorted: promo1 leaves me's INBOX, vieux is deleted from me's Trash, promo4 and promo5
  // leave you's INBOX, while promo2 (flagged), Promo3 (written to) and ami (ruled only in SPAM)
  // stay.
  EXPECT_EQ(answer.value, "4 message(s) triés. Détail dans le journal.");
  // One event per changed folder, in account order; only the INBOX events carry a folders list.
  EXPECT_EQ(changes(),
            (std::vector<std::string>{
                R"({"account":"a1","folder":"INBOX","newMessages":0,"folders":["INBOX","Trash"]})",
                R"({"account":"a1","folder":"Trash","newMessages":0})",
                R"({"account":"a2","folder":"INBOX","newMessages":0,"folders":["INBOX","Trash"]})",
            }));
  // The flagged message and the written-to sender stay, and a SPAM rule never acts on the
  // INBOX; a DELETE rule in the trash deletes for good.
  EXPECT_EQ(count("me", "INBOX"), 3u);
  EXPECT_EQ(count("me", "INBOX", "FLAGGED"), 1u);
  // Trash ends at 1: vieux is gone for good and promo1 has come in from the INBOX.
  EXPECT_EQ(count("me", "Trash"), 1u);
  EXPECT_EQ(count("you", "INBOX"), 0u);
  EXPECT_EQ(count("you", "Trash"), 2u);

  // With no rules nothing is sorted and no mail-changed event is added, so the count stays at the
  // first run's three.
  settings::update_settings([](settings::Settings& s) { s.rules.clear(); });
  answer = testsupport::call_command(host, app, "rules_apply_now", Json::object());
  EXPECT_EQ(answer.value, "Aucun message concerné.");
  EXPECT_EQ(changes().size(), 3u);
}

// An account whose folders cannot be read (its server refuses the login) is named in the
// answer, folder by folder; the others are sorted as ever.
TEST_F(RulesNow, AFolderThatCannotBeReadIsNamed) {
  // Account a3, shown as "Bloqué", logs in with a wrong password; this rebuild drops a2, so only
  // a1 and a3 are sorted.
  auto locked = testsupport::test_account(server->port(), "a3", "Bloqué");
  locked.password = "wrong";
  app.engine.rebuild({testsupport::test_account(server->port()), locked}, {});
  settings::update_settings(
      [](settings::Settings& s) { s.rules = {rule("1", "promo1", "INBOX", "FLAG")}; });
  auto answer = testsupport::call_command(host, app, "rules_apply_now", Json::object());
  ASSERT_TRUE(answer.ok) << answer.value;
  // Only promo1 in a1 is flagged; the locked account's three folders follow the count, each with
  // the account's display name in parentheses.
  EXPECT_EQ(answer.value,
            "1 message(s) triés. Détail dans le journal. 3 dossier(s) non lu(s) : « Boîte de "
            "réception » (Bloqué), « Indésirables » (Bloqué), « Corbeille » (Bloqué).");
}

}  // namespace
}  // namespace ovmail::app
