#include "backup/commands.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "backup/progress.h"
#include "backup/rules_copy.h"
#include "core/files.h"
#include "core/paths.h"
#include "settings/store.h"
#include "support/temp_home.h"
#include "support/wait_limit.h"

namespace ovmail::backup {
namespace {

using BackupCommands = testsupport::TempHomeTest;

settings::Account account(std::string id, std::string email) {
  settings::Account a;
  a.id = std::move(id);
  a.email = std::move(email);
  return a;
}

void touch(const std::filesystem::path& path, const std::string& text = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST_F(BackupCommands, StartMakesTheDatedFolderCopiesDataFilesAndStartsChosenAccounts) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  touch(data_dir() / "calendar.ics", "BEGIN:VCALENDAR");
  touch(data_dir() / "written.txt", "a@b.fr");
  touch(data_dir() / "rules-log.txt");
  touch(data_dir() / "ovmail2" / "settings.json");

  std::vector<std::string> started;
  const auto folder = backup_start(
      {account("a", "a@x.fr"), account("b", "b@x.fr"), account("c", "c@x.fr")},
      {"c", "nobody", "a", "a"}, home / "root",
      [&](const settings::Account& a, const std::filesystem::path& f) {
        started.push_back(a.id);
        EXPECT_EQ(f, home / "root" / "ORVELO-Mail-2024-03-05_14h07");
      },
      1709647629);  // 2024-03-05 14:07:09 UTC
  ::unsetenv("TZ");
  ::tzset();

  EXPECT_EQ(folder, home / "root" / "ORVELO-Mail-2024-03-05_14h07");
  EXPECT_EQ(started, (std::vector<std::string>{"a", "c"}));  // the accounts' order, once each
  std::set<std::string> copied;
  for (const auto& e : std::filesystem::directory_iterator(folder / "ORVELO-Mail-donnees")) {
    copied.insert(e.path().filename().string());
  }
  EXPECT_EQ(copied, (std::set<std::string>{"calendar.ics", "written.txt"}));
}

TEST_F(BackupCommands, StartThatCannotCreateItsFolderSaysWhereAndStartsNothing) {
  touch(home / "file");
  bool started = false;
  try {
    backup_start({account("a", "a@x.fr")}, {"a"}, home / "file",
                 [&](const settings::Account&, const std::filesystem::path&) { started = true; });
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Impossible de créer " +
                                                  (home / "file").string() + "/ORVELO-Mail-"))
        << e.what();
  }
  EXPECT_FALSE(started);
}

TEST_F(BackupCommands, ListFindsAccountFoldersOneLevelDown) {
  const auto root = home / "ORVELO-Mail-2024-03-05_14h07";
  touch(root / "a@x.fr" / "INBOX.mbox");
  touch(root / "a@x.fr" / "Sent.mbox");
  touch(root / "b@x.fr" / "INBOX.MBOX");
  touch(root / "c@x.fr" / "deep" / "INBOX.mbox");
  touch(root / "ORVELO-Mail-donnees" / "calendar.ics");
  touch(root / "INBOX.mbox");  // an account without an address wrote here

  const Json list = backup_list(root);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["dir"], root.string());
  EXPECT_EQ(list[0]["name"], "ORVELO-Mail-2024-03-05_14h07");
  EXPECT_EQ(list[0]["folders"], 1);
  EXPECT_EQ(list[1]["dir"], (root / "a@x.fr").string());
  EXPECT_EQ(list[1]["name"], "a@x.fr");
  EXPECT_EQ(list[1]["folders"], 2);
  EXPECT_EQ(backup_list(home / "missing"), Json::array());
}

// A backup stopped before its first folder was whole holds its list of folders and no mbox
// file: listed with no folder and the names it did not save, the root itself too. A list that
// cannot be read names nothing there, and is answered at once.
TEST_F(BackupCommands, ListShowsABackupThatSavedNothing) {
  const auto root = home / "ORVELO-Mail-2024-03-05_14h07";
  const std::string header = "#ORVELO Mail - fichier incomplet -> dossier IMAP\n";
  touch(root / "a@x.fr" / "incomplets.properties", header + "Sent.mbox=Sent\nINBOX.mbox=INBOX\n");
  // A list that names no file of its own folder is no backup.
  touch(root / "b@x.fr" / "incomplets.properties", header + "../INBOX.mbox=INBOX\n");
  touch(root / "c@x.fr" / "incomplets.properties", header);
  // Nor one that cannot be read: a pipe no one writes, 1 GiB, a malformed escape.
  std::filesystem::create_directories(root / "d@x.fr");
  ASSERT_EQ(::mkfifo((root / "d@x.fr" / "incomplets.properties").c_str(), 0600), 0);
  touch(root / "e@x.fr" / "incomplets.properties", header + "INBOX.mbox=INBOX\n");
  std::filesystem::resize_file(root / "e@x.fr" / "incomplets.properties", std::uintmax_t{1} << 30);
  touch(root / "f@x.fr" / "incomplets.properties", header + "INBOX.mbox=\\u00zz\n");

  const Json list = testsupport::within("the list of backups", [&] { return backup_list(root); });
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["dir"], (root / "a@x.fr").string());
  EXPECT_EQ(list[0]["folders"], 0);
  EXPECT_EQ(list[0]["incomplete"], Json::array({"INBOX", "Sent"}));
  const Json itself = backup_list(root / "a@x.fr");
  ASSERT_EQ(itself.size(), 1u) << itself.dump();
  EXPECT_EQ(itself[0], list[0]);
}

settings::AccountCfg account_cfg(std::string id, std::string email, std::string password) {
  settings::AccountCfg a;
  a.id = std::move(id);
  a.email = std::move(email);
  a.password = std::move(password);
  return a;
}

settings::Rule rule(std::string id, std::string account) {
  settings::Rule r;
  r.id = std::move(id);
  r.name = "règle " + r.id;
  r.accountId = std::move(account);
  r.conditions = {{"FROM", "CONTAINS", "promo@"}};
  r.action = "MOVE";
  r.targetFolder = "Promos";
  return r;
}

void use_settings(const settings::Settings& s) {
  settings::settings_store().forget();
  settings::save_settings(s);
  settings::cache_settings(s);
}

// (identifier, account) of each rule, in order.
std::vector<std::pair<std::string, std::string>> rules_now() {
  std::vector<std::pair<std::string, std::string>> rules;
  for (const auto& r : settings::load_settings().rules) rules.emplace_back(r.id, r.accountId);
  return rules;
}

TEST_F(BackupCommands, RulesGoIntoTheBackupAndComeBackOntoTheAccountRestored) {
  settings::Settings mine = settings::new_settings();
  mine.accounts = {account_cfg("a1", "Moi@X.fr", "mot-de-passe-a"),
                   account_cfg("a2", "autre@x.fr", "mot-de-passe-b"),
                   account_cfg("a3", "", "mot-de-passe-c")};
  mine.rules = {rule("r-all", ""), rule("r-a1", "a1"), rule("r-a2", "a2"), rule("r-a3", "a3")};
  use_settings(mine);
  const auto folder = backup_start({}, {}, home / "root", [](const auto&, const auto&) {});
  const auto copy = read_file(folder / "ORVELO-Mail-donnees" / kRulesCopy);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->find("mot-de-passe"), std::string::npos) << *copy;
  // What a backup holds, as a backup writes its account folders.
  std::filesystem::create_directories(folder / "Moi@X.fr");

  // Another machine: the same addresses under identifiers of its own, a rule of its own.
  struct Case {
    std::string name;
    std::filesystem::path dir;
    std::vector<std::pair<std::string, std::string>> after;
  };
  const Case cases[] = {
      {"an account folder", folder / "Moi@X.fr", {{"r-here", ""}, {"r-all", ""}, {"r-a1", "n1"}}},
      {"the backup folder of an account without address",
       folder,
       {{"r-here", ""}, {"r-all", ""}, {"r-a3", "n1"}}},
      {"a backup without rules", home / "ailleurs" / "moi@x.fr", {{"r-here", ""}}},
      {"a pipe no one writes in the copy's place", home / "tube" / "moi@x.fr", {{"r-here", ""}}},
  };
  std::filesystem::create_directories(home / "tube" / "ORVELO-Mail-donnees");
  ASSERT_EQ(::mkfifo((home / "tube" / "ORVELO-Mail-donnees" / kRulesCopy).c_str(), 0600), 0);
  for (const Case& c : cases) {
    settings::Settings other = settings::new_settings();
    other.accounts = {account_cfg("n1", "moi@x.fr", "")};
    other.rules = {rule("r-here", "")};
    use_settings(other);
    EXPECT_EQ(
        testsupport::within("the rules of " + c.name, [&] { return restore_rules(c.dir, "n1"); }),
        c.after.size() - 1)
        << c.name;
    EXPECT_EQ(rules_now(), c.after) << c.name;
    // A second restore finds them there.
    EXPECT_EQ(restore_rules(c.dir, "n1"), 0u) << c.name;
    EXPECT_EQ(rules_now(), c.after) << c.name;
  }
  settings::settings_store().forget();
}

TEST(BackupProgressEvent, KeysInTheirOrder) {
  EXPECT_EQ(
      to_json({"a", "INBOX", 3, 10, std::nullopt, false}).dump(),
      R"({"account":"a","folder":"INBOX","done":3,"total":10,"finished":null,"error":false})");
  EXPECT_EQ(to_json({"a", "", 0, 0, "Échec", true}).dump(),
            R"({"account":"a","folder":"","done":0,"total":0,"finished":"Échec","error":true})");
}

}  // namespace
}  // namespace ovmail::backup
