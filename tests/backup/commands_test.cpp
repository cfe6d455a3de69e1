#include "backup/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "backup/progress.h"
#include "core/paths.h"
#include "support/temp_home.h"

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

TEST(BackupProgressEvent, KeysInTheirOrder) {
  EXPECT_EQ(
      to_json({"a", "INBOX", 3, 10, std::nullopt, false}).dump(),
      R"({"account":"a","folder":"INBOX","done":3,"total":10,"finished":null,"error":false})");
  EXPECT_EQ(to_json({"a", "", 0, 0, "Échec", true}).dump(),
            R"({"account":"a","folder":"","done":0,"total":0,"finished":"Échec","error":true})");
}

}  // namespace
}  // namespace ovmail::backup
