#include "app/window_events.h"

#include <gtest/gtest.h>

#include "app/notifications.h"
#include "settings/store.h"
#include "shell_fixture.h"

namespace ovmail::app {
namespace {

class WindowEvents : public ShellTest {
 protected:
  WindowEvents() {
    host.create_window({"settings", "index.html?settings=1", "Réglages", 940, 700, 760, 520},
                       {"main", {}});
    host.create_tray(
        "ORVELO Mail", {{"open", "Ouvrir ORVELO Mail"}, {"quit", "Quitter"}},
        [this](std::string_view id) { on_tray_menu_event(host, id); },
        [this](const platform::TrayIconEvent& event) { on_tray_icon_event(host, event); });
  }

  void set_close_to_tray(bool on) {
    auto settings = settings::load_settings();
    settings.closeToTray = on;
    settings::cache_settings(settings);
  }

  // "main" out of the way: hidden and minimised, without focus.
  void put_main_back() {
    host.hide_window("main");
    host.minimize_window("main");
  }
  bool main_in_front() const {
    auto main = host.window("main");
    return main->visible && !main->minimized && main->focused;
  }
};

struct CloseCase {
  const char* label;
  WindowEvent event;
  bool close_to_tray;
  bool tray_shown;
  CloseDecision decision;
  bool main_visible;
  bool main_minimized;
  std::optional<int> exit_code;
};

TEST_F(WindowEvents, CloseTable) {
  using E = WindowEvent;
  using D = CloseDecision;
  const CloseCase cases[] = {
      // Close-to-tray hides "main", or minimises it when no tray could bring it back.
      {"main", E::CloseRequested, true, true, D::Veto, false, false, {}},
      {"main", E::CloseRequested, true, false, D::Veto, true, true, {}},
      // Otherwise closing "main" ends the program.
      {"main", E::CloseRequested, false, true, D::Allow, true, false, 0},
      // Other windows close normally; other events change nothing.
      {"settings", E::CloseRequested, true, true, D::Allow, true, false, {}},
      {"settings", E::CloseRequested, false, true, D::Allow, true, false, {}},
      {"Main", E::CloseRequested, false, true, D::Allow, true, false, {}},
      {"main", E::Focused, false, true, D::Allow, true, false, {}},
      {"main", E::Resized, true, true, D::Allow, true, false, {}},
      {"main", E::Destroyed, false, true, D::Allow, true, false, {}},
  };
  for (const auto& c : cases) {
    testsupport::FakeHost fresh({"main", "settings"});
    fresh.create_tray("ORVELO Mail", {}, nullptr, nullptr);
    fresh.set_tray_shown(c.tray_shown);
    set_close_to_tray(c.close_to_tray);
    CloseDecision decision = on_main_window_event(fresh, c.label, c.event);
    SCOPED_TRACE(std::string(c.label) + " tray=" + std::to_string(c.close_to_tray));
    EXPECT_EQ(decision, c.decision);
    EXPECT_EQ(fresh.window("main")->visible, c.main_visible);
    EXPECT_EQ(fresh.window("main")->minimized, c.main_minimized);
    EXPECT_EQ(fresh.window("settings")->visible, true);
    EXPECT_EQ(fresh.exit_code(), c.exit_code);
  }
}

TEST_F(WindowEvents, PreferenceReadAtEachClose) {
  set_close_to_tray(true);
  EXPECT_EQ(on_main_window_event(host, "main", WindowEvent::CloseRequested), CloseDecision::Veto);
  EXPECT_FALSE(host.exit_code());
  set_close_to_tray(false);
  EXPECT_EQ(on_main_window_event(host, "main", WindowEvent::CloseRequested), CloseDecision::Allow);
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(WindowEvents, TrayIconTable) {
  using K = platform::TrayIconEvent::Kind;
  using B = platform::MouseButton;
  using S = platform::ButtonState;
  struct Case {
    platform::TrayIconEvent event;
    bool shows;
  } cases[] = {
      {{K::Click, B::Left, S::Up}, true},        {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},      {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},        {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& c : cases) {
    put_main_back();
    host.point_at_tray(c.event);
    EXPECT_EQ(main_in_front(), c.shows)
        << static_cast<int>(c.event.kind) << " " << static_cast<int>(c.event.button) << " "
        << static_cast<int>(c.event.state);
  }
}

TEST_F(WindowEvents, TrayMenuTable) {
  struct Case {
    const char* id;
    bool shows;
    std::optional<int> exit_code;
  } cases[] = {
      {"open", true, {}},   {"Open", false, {}}, {"", false, {}},
      {"quit ", false, {}}, {"quit", false, 0},
  };
  for (const auto& c : cases) {
    put_main_back();
    host.choose_tray_item(c.id);
    EXPECT_EQ(main_in_front(), c.shows) << c.id;
    EXPECT_EQ(host.exit_code(), c.exit_code) << c.id;
  }
}

TEST_F(WindowEvents, SecondStartShowsMainWhateverItsArguments) {
  put_main_back();
  on_second_instance(host, {"orvelo-mail", "--minimized"}, "/");
  EXPECT_TRUE(main_in_front());
  EXPECT_FALSE(host.exit_code());
}

TEST_F(WindowEvents, NoMainWindowNoHarm) {
  host.close_window("main");
  show_main_window(host);
  on_tray_menu_event(host, "open");
  EXPECT_FALSE(host.window("main"));
  EXPECT_TRUE(host.window("settings")->visible);
}

// A new-mail notification: shown with its texts and sound; activated, it brings the main
// window forward and opens its message there, and only there. A reminder's has no message.
TEST_F(WindowEvents, ActivatedNotificationsOpenTheirMessageInMain) {
  struct Case {
    const char* name;
    std::optional<mail::OpenMessageTarget> target;
    std::vector<testsupport::FakeHost::Delivery> sent;
  } cases[] = {
      {"new mail",
       mail::OpenMessageTarget{"a1", "INBOX", 42},
       {{"main", "open-message", R"({"account":"a1","folder":"INBOX","uid":42})"}}},
      {"reminder", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    put_main_back();
    const auto before = host.deliveries().size();
    show_notification(app, {"Éloïse · Perso", "Bonjour <b>", c.target, true});
    auto shown = host.notifications();
    ASSERT_FALSE(shown.empty()) << c.name;
    EXPECT_EQ(shown.back().title, "Éloïse · Perso") << c.name;
    EXPECT_EQ(shown.back().body, "Bonjour <b>") << c.name;
    EXPECT_TRUE(shown.back().sound) << c.name;
    ASSERT_TRUE(shown.back().on_activate) << c.name;
    shown.back().on_activate();
    EXPECT_TRUE(main_in_front()) << c.name;
    auto sent = host.deliveries();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

}  // namespace
}  // namespace ovmail::app
