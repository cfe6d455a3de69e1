/*
 * Tests shell commands called by name with JSON arguments through ShellTest::call, comparing each
 * JSON answer and what the fake host recorded. They cover opening and reusing the settings window,
 * picking and opening folders, printing the caller's page and reading autostart. A final test
 * checks that mailbox commands run their own input checks before looking up the account.
 */
#include "app/shell_commands.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "shell_fixture.h"

namespace ovmail::app {
namespace {

class ShellCommands : public ShellTest {
 protected:
  // Settings-tab events delivered by the host, in order, with their target window and payload.
  std::vector<testsupport::FakeHost::Delivery> settings_tabs() const {
    std::vector<testsupport::FakeHost::Delivery> tabs;
    for (auto& d : host.deliveries()) {
      if (d.event == "settings-tab") tabs.push_back(d);
    }
    return tabs;
  }
};

// The first open creates the window with the accounts tab in its address and main as opener, and
// sends no settings-tab event since the tab is already in the address.
TEST_F(ShellCommands, OpenSettingsCreatesTheWindowOnce) {
  EXPECT_EQ(call("open_settings", "{}", "main").json, "null");
  auto settings = host.window("settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->spec.url, "index.html?settings=1&tab=accounts");
  EXPECT_EQ(settings->spec.title, "Réglages");
  EXPECT_EQ(std::tie(settings->spec.width, settings->spec.height, settings->spec.min_width,
                     settings->spec.min_height),
            std::tuple(940, 700, 760, 520));
  EXPECT_EQ(settings->opener, "main");
  EXPECT_TRUE(settings_tabs().empty());

  // Open already: shown and focused (a minimised window stays so), told the tab if one is given.
  host.hide_window("settings");
  // Hidden and minimized; reopening with a null tab shows and focuses it without restoring it and
  // sends no tab.
  host.minimize_window("settings");
  EXPECT_EQ(call("open_settings", R"({"tab":null})", "main").json, "null");
  EXPECT_TRUE(host.window("settings")->visible);
  EXPECT_TRUE(host.window("settings")->focused);
  EXPECT_TRUE(host.window("settings")->minimized);
  EXPECT_TRUE(settings_tabs().empty());

  // A given tab on an open window is sent as a JSON string event to that window, and the address
  // keeps the tab it was created with.
  EXPECT_EQ(call("open_settings", R"({"tab":"rules"})", "main").json, "null");
  std::vector<testsupport::FakeHost::Delivery> expected = {
      {"settings", "settings-tab", "\"rules\""}};
  EXPECT_EQ(settings_tabs(), expected);
  EXPECT_EQ(host.window("settings")->spec.url, "index.html?settings=1&tab=accounts");
}

TEST_F(ShellCommands, OpenSettingsTabGoesIntoTheAddressUnchanged) {
  // The tab goes into the address as given, and opener and opener_instance come from the calling
  // page.
  EXPECT_EQ(call("open_settings", R"({"tab":"backup"})", "compose-1", "c7").json, "null");
  EXPECT_EQ(host.window("settings")->spec.url, "index.html?settings=1&tab=backup");
  // The page that asked, for a host where one label may show in several pages.
  EXPECT_EQ(host.window("settings")->opener, "compose-1");
  EXPECT_EQ(host.window("settings")->opener_instance, "c7");
  // A tab that is not a string or null is refused.
  EXPECT_FALSE(call("open_settings", R"({"tab":3})").ok);
}

TEST_F(ShellCommands, PickFolder) {
  std::filesystem::create_directories(home / "start");
  write_file_atomic(home / "a-file", "x");
  // The dialog's answer is returned as a JSON string of the chosen path.
  host.set_folder_answer(home / "chosen");
  EXPECT_EQ(call("pick_folder", dump_json(Json{{"start", (home / "start").string()}})).json,
            dump_json(Json((home / "chosen").string())));
  // A start that is no folder is not handed to the dialog; the choice still comes back.
  for (const char* start : {"a-file", "missing"}) {
    EXPECT_EQ(call("pick_folder", dump_json(Json{{"start", (home / start).string()}})).json,
              dump_json(Json((home / "chosen").string())))
        << start;
  }
  // No answer, as after a cancelled dialog, gives null; the call without a start also hands the
  // dialog no start.
  host.set_folder_answer(std::nullopt);
  EXPECT_EQ(call("pick_folder", "{}").json, "null");

  auto dialogs = host.folder_dialogs();
  // Four dialogs, one per call: only the first had an existing folder as start, and all share the
  // title.
  ASSERT_EQ(dialogs.size(), 4u);
  for (auto& d : dialogs) EXPECT_EQ(d.title, "Choisir un dossier");
  EXPECT_EQ(dialogs[0].start, home / "start");
  EXPECT_FALSE(dialogs[1].start);
  EXPECT_FALSE(dialogs[2].start);
  EXPECT_FALSE(dialogs[3].start);
}

TEST_F(ShellCommands, OpenFolderOnlyOpensExistingFolders) {
  std::filesystem::create_directories(home / "Sauvegardes");
  write_file_atomic(home / "run-me.desktop", "[Desktop Entry]\n");
  // Only an existing directory reaches the host's opener, with its path as given.
  EXPECT_EQ(call("open_folder", dump_json(Json{{"path", (home / "Sauvegardes").string()}})).json,
            "null");
  EXPECT_EQ(host.opened(), std::vector<std::string>{(home / "Sauvegardes").string()});

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(home / "missing").string(), "\"No such file or directory\""},
      {(home / "run-me.desktop").string(), "\"Not a directory\""},
      {"https://example.org/", "\"No such file or directory\""},
      {"", "\"No such file or directory\""},
  };
  // Each refusal is a JSON string of the system error; a URL or an empty path is treated as a
  // missing file, and none of them reaches the host, so one opening is recorded.
  for (const auto& c : cases) {
    auto answer = call("open_folder", dump_json(Json{{"path", c.path}}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, c.error) << c.path;
  }
  EXPECT_EQ(host.opened().size(), 1u);

  // A failure of the host's opener comes back as the command's error text.
  host.set_open_failure("Aucune application pour ce dossier");
  EXPECT_EQ(call("open_folder", dump_json(Json{{"path", home.string()}})).json,
            "\"Aucune application pour ce dossier\"");
}

TEST_F(ShellCommands, PrintWindowPrintsTheCallersPage) {
  host.create_window({"print-1", "index.html?print=1", "Imprimer", 860, 900, 600, 500},
                     {"main", {}});
  // The page printed is the caller's own: print-1 gets one print and main none.
  EXPECT_EQ(call("print_window", "{}", "print-1").json, "null");
  EXPECT_EQ(host.window("print-1")->prints, 1);
  EXPECT_EQ(host.window("main")->prints, 0);
  // A caller label with no window gets an error string.
  EXPECT_EQ(call("print_window", "{}", "gone").json, "\"current webview is not a WebviewWindow\"");
  host.set_print_failure("Impression refusée");
  EXPECT_EQ(call("print_window", "{}", "main").json, "\"Impression refusée\"");
}

// autostart_get follows the host's state and reports false, not an error, when the host fails to
// tell.
TEST(Autostart, FollowsTheHostAndIsFalseWhenItCannotTell) {
  testsupport::FakeHost host;
  EXPECT_FALSE(autostart_get(host));
  host.set_autostart(true);
  EXPECT_TRUE(autostart_get(host));
  host.set_autostart_failure("Permission denied");
  EXPECT_FALSE(autostart_get(host));
}

}  // namespace
}  // namespace ovmail::app

namespace ovmail::app {
namespace {

// The mailbox commands' own checks come before the account is looked up, as their rows run
// them; block_sender stores its rule even then.
TEST_F(ShellTest, MailboxCommandsCheckTheirInputBeforeTheAccount) {
  struct Case {
    const char* command;
    const char* args;
    const char* answer;
  };
  // Order matters: "Seen" fails the flag check before the unknown account zz is looked up, while
  // "seen" passes it and meets the account error; search_all takes no account and answers an empty
  // list.
  const Case cases[] = {
      {"set_flags", R"({"account":"zz","folder":"INBOX","uids":[1],"flag":"Seen","on":true})",
       R"("Drapeau inconnu")"},
      {"set_flags", R"({"account":"zz","folder":"INBOX","uids":[1],"flag":"seen","on":true})",
       R"("Compte inconnu")"},
      {"sort_sender", R"({"account":"zz","address":"a@b.fr","folderName":" "})",
       R"("Donnez un nom au dossier")"},
      {"block_sender", R"({"account":"zz","address":" ","domain":false})",
       R"("Adresse de l'expéditeur invalide")"},
      {"search_all", R"({"text":"devis"})", "[]"},
      {"block_sender", R"({"account":"zz","address":"a@b.fr","domain":false})",
       R"("Compte inconnu")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args).json, c.answer) << c.command << " " << c.args;
  }
  // Exactly one rule: the blank address stored nothing, and the valid address stored its rule
  // before the unknown account was reported.
  auto rules = settings::load_settings().rules;
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Bloqué : a@b.fr");
}

}  // namespace
}  // namespace ovmail::app
