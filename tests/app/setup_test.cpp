/*
 * Tests the start of the app shell on ShellTest's fake host and private home. started_minimized
 * must accept only the exact "--minimized" argument, and setup_app must remove what interrupted
 * atomic saves left while keeping the settings, the key and lookalike files. The later tests check
 * the host identity and tray, a minimized start on hosts with or without a tray or main window, a
 * tray failure, the move from an older autostart entry and the main window's fixed spec.
 */
#include "app/setup.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/paths.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "shell_fixture.h"
#include "support/error_of.h"

namespace ovmail::app {
namespace {

using testsupport::error_of;

// The match is exact and may sit at any position: a different case, a single dash, a value, a
// trailing space or non-text bytes all count as not minimized, and empty args give false.
TEST(StartedMinimized, ExactArgumentOnly) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  } cases[] = {
      {{"orvelo-mail", "--minimized"}, true},
      {{"orvelo-mail", "--other", "--minimized"}, true},
      {{"orvelo-mail"}, false},
      {{}, false},
      {{"orvelo-mail", "--Minimized"}, false},
      {{"orvelo-mail", "-minimized"}, false},
      {{"orvelo-mail", "--minimized=1"}, false},
      {{"orvelo-mail", "--minimized "}, false},
      {{"orvelo-mail", "\xff\xfe"}, false},
  };
  for (const auto& c : cases) {
    // Printing the args makes a failing case identifiable.
    EXPECT_EQ(started_minimized(c.args), c.minimized) << ::testing::PrintToString(c.args);
  }
}

class Setup : public ShellTest {
 protected:
  // Copies the embedded PNG into a string so it compares directly with file contents read back.
  std::string icon_bytes() const {
    auto icon = app_icon_png();
    return {reinterpret_cast<const char*>(icon.data()), icon.size()};
  }
};

// What saves killed between creating and renaming their temporary file leave behind (some of
// it copies of the sealed passwords) goes at the next start; the settings, the key and files
// that only look alike stay.
TEST_F(Setup, StartRemovesTheLeftoversOfKilledSaves) {
  namespace fs = std::filesystem;
  // Cache of account "acc", with the messages and listes folders where the leftovers below sit.
  const fs::path cache = data2_dir() / "cache" / "acc";
  fs::create_directories(cache / "messages");
  fs::create_directories(cache / "listes");
  // An account with a sealed password, so a settings file and a secret key exist on disk before
  // the start, as the ASSERT below requires.
  settings::update_settings([](settings::Settings& s) {
    settings::AccountCfg account;
    account.id = "acc";
    account.password = settings::seal_secret("secret");
    s.accounts.push_back(account);
  });
  // Lookalikes that must survive: ".secret.key-toolong" has a seven-character suffix where every
  // removed name has six, "notes.tmp" survives while "dossiers.tmp" in the cache goes, and the
  // webview folder is left alone.
  const std::vector<fs::path> kept = {
      data2_dir() / "settings.json.bad-1", data_dir() / ".secret.key-toolong",
      data2_dir() / "notes.tmp",           cache / "messages" / "INBOX-4.eml",
      cache / "listes" / "INBOX.json",     data2_dir() / "webview" / "x.tmp"};
  const std::vector<fs::path> leftovers = {data2_dir() / ".settings.json.tmp-Ab12Cd",
                                           data2_dir() / ".settings.json.tmp-000000",
                                           data2_dir() / "settings.json.tmp",
                                           data_dir() / ".secret.key-Qw34Er",
                                           data_dir() / ".secret.key.tmp-Zx56Cv",
                                           cache / "messages" / ".INBOX-5.eml.tmp-a1b2c3",
                                           cache / "listes" / "INBOX.tmp",
                                           cache / "dossiers.tmp",
                                           cache / ".dossiers.json.tmp-a1b2c3"};
  // Each kept file holds its own name, so a file replaced or swapped by the cleanup would show in
  // the comparison.
  for (const fs::path& file : kept) {
    fs::create_directories(file.parent_path());
    write_file_atomic(file, "kept " + file.filename().string());
  }
  for (const fs::path& file : leftovers) write_file_atomic(file, "sealed copy");
  const auto settings_bytes = read_file(settings::settings_path());
  const auto key_bytes = read_file(settings::secret_key_path());
  ASSERT_TRUE(settings_bytes && key_bytes);

  // The start that must do the cleanup.
  setup_app(app, {"orvelo-mail"});

  EXPECT_EQ(read_file(settings::settings_path()), settings_bytes);
  EXPECT_EQ(read_file(settings::secret_key_path()), key_bytes);
  for (const fs::path& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
  for (const fs::path& file : kept) {
    EXPECT_EQ(read_file(file), "kept " + file.filename().string()) << file;
  }
}

// An older icon.png is overwritten with the embedded PNG, whose bytes 1 to 3 are "PNG" as in every
// PNG signature, and that path becomes the host identity's icon.
TEST_F(Setup, IdentityTrayAndShownMain) {
  std::filesystem::create_directories(data2_dir());
  write_file_atomic(data2_dir() / "icon.png", "an older picture");
  setup_app(app, {"orvelo-mail"});

  EXPECT_EQ(read_file(data2_dir() / "icon.png"), icon_bytes());
  EXPECT_EQ(icon_bytes().substr(1, 3), "PNG");
  ASSERT_TRUE(host.identity());
  EXPECT_EQ(host.identity()->first, "ORVELO Mail");
  EXPECT_EQ(host.identity()->second, data2_dir() / "icon.png");

  auto tray = host.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "ORVELO Mail");
  ASSERT_EQ(tray->items.size(), 2u);
  EXPECT_EQ(tray->items[0].id, "open");
  EXPECT_EQ(tray->items[0].text, "Ouvrir ORVELO Mail");
  EXPECT_EQ(tray->items[1].id, "quit");
  EXPECT_EQ(tray->items[1].text, "Quitter");
  // A left click released on the tray brings back a hidden main window.
  host.hide_window("main");
  host.point_at_tray({platform::TrayIconEvent::Kind::Click, platform::MouseButton::Left,
                      platform::ButtonState::Up});
  EXPECT_TRUE(host.window("main")->visible);
  // Quitting from the tray exits with code 0, leaves the main window as it was and empties the
  // engine's accounts.
  host.choose_tray_item("quit");
  EXPECT_EQ(host.exit_code(), 0);

  EXPECT_TRUE(host.window("main")->visible);
  EXPECT_TRUE(app.engine.accounts().empty());
}

// With a tray the main window is hidden; without a shown tray it stays visible but minimized, so
// it can still be reached; with no main window the start still makes the tray.
TEST_F(Setup, MinimizedStartPutsMainAway) {
  setup_app(app, {"orvelo-mail", "--minimized"});
  EXPECT_FALSE(host.window("main")->visible);

  testsupport::FakeHost no_tray_shown;
  no_tray_shown.set_tray_shown(false);
  App other{no_tray_shown, pool};
  setup_app(other, {"orvelo-mail", "--minimized"});
  EXPECT_TRUE(no_tray_shown.window("main")->visible);
  EXPECT_TRUE(no_tray_shown.window("main")->minimized);

  testsupport::FakeHost no_main(std::vector<std::string>{});
  App without_main{no_main, pool};
  setup_app(without_main, {"--minimized"});
  EXPECT_TRUE(no_main.tray());
}

TEST_F(Setup, TrayFailureEndsTheStart) {
  host.set_tray_failure("no tray for you");
  // The tray's error ends setup_app and reaches the caller unchanged, and the main window is not
  // hidden before the tray exists.
  EXPECT_EQ(error_of([&] { setup_app(app, {"orvelo-mail", "--minimized"}); }), "no tray for you");
  EXPECT_TRUE(host.window("main")->visible);
}

// The older entry is removed only once ours is written; when writing ours fails, the older entry
// stays so the session still starts the app.
TEST_F(Setup, OlderAutostartEntryMovesToOurs) {
  struct Case {
    bool legacy;
    std::optional<std::string> autostart_failure;
    bool autostart_after;
    bool legacy_after;
  } cases[] = {
      {true, {}, true, false},
      // Ours cannot be written: the older entry stays, and the user still starts with the session.
      {true, "Permission denied", false, true},
      {false, {}, false, false},
  };
  for (const auto& c : cases) {
    testsupport::FakeHost fresh;
    App fresh_app{fresh, pool};
    fresh.set_legacy_autostart(c.legacy);
    fresh.set_autostart_failure(c.autostart_failure);
    setup_app(fresh_app, {"orvelo-mail"});
    // Cleared before the checks so they read the entries rather than the injected failure.
    fresh.set_autostart_failure(std::nullopt);
    EXPECT_EQ(fresh.legacy_autostart(), c.legacy_after);
    EXPECT_EQ(fresh.autostart_enabled(), c.autostart_after);
  }
}

// The main window loads index.html at 1400 by 860, shrinks no smaller than 900 by 560 and takes no
// dropped files.
TEST(MainWindow, Configuration) {
  auto main = main_window_spec();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "ORVELO Mail");
  EXPECT_EQ(std::tie(main.width, main.height, main.min_width, main.min_height),
            std::tuple(1400, 860, 900, 560));
  EXPECT_FALSE(main.file_drop);
}

}  // namespace
}  // namespace ovmail::app
