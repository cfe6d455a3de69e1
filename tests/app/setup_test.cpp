#include "app/setup.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/paths.h"
#include "shell_fixture.h"

namespace ovmail::app {
namespace {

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
    EXPECT_EQ(started_minimized(c.args), c.minimized) << ::testing::PrintToString(c.args);
  }
}

class Setup : public ShellTest {
 protected:
  std::string icon_bytes() const {
    auto icon = app_icon_png();
    return {reinterpret_cast<const char*>(icon.data()), icon.size()};
  }
};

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
  host.hide_window("main");
  host.point_at_tray({platform::TrayIconEvent::Kind::Click, platform::MouseButton::Left,
                      platform::ButtonState::Up});
  EXPECT_TRUE(host.window("main")->visible);
  host.choose_tray_item("quit");
  EXPECT_EQ(host.exit_code(), 0);

  EXPECT_TRUE(host.window("main")->visible);
  EXPECT_TRUE(app.engine.accounts().empty());
}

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
  try {
    setup_app(app, {"orvelo-mail", "--minimized"});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no tray for you");
  }
  EXPECT_TRUE(host.window("main")->visible);
}

TEST_F(Setup, OlderAutostartEntryMovesToOurs) {
  struct Case {
    bool legacy;
    std::optional<std::string> autostart_failure;
    bool autostart_after;
  } cases[] = {
      {true, {}, true},
      {true, "Permission denied", false},  // enabling fails: the older entry goes all the same
      {false, {}, false},
  };
  for (const auto& c : cases) {
    testsupport::FakeHost fresh;
    App fresh_app{fresh, pool};
    fresh.set_legacy_autostart(c.legacy);
    fresh.set_autostart_failure(c.autostart_failure);
    setup_app(fresh_app, {"orvelo-mail"});
    fresh.set_autostart_failure(std::nullopt);
    EXPECT_FALSE(fresh.legacy_autostart());
    EXPECT_EQ(fresh.autostart_enabled(), c.autostart_after);
  }
}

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
