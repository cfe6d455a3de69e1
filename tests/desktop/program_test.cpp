// The desktop program as a user starts it, in the private session of with_session.sh: its
// window on the X server, its tray icon through a StatusNotifierItem host, a second start.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <csignal>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "desktop_session.h"
#include "message/after_send.h"
#include "session_services.h"
#include "settings/account_commands.h"
#include "settings/store.h"
#include "support/fake_imap_server.h"
#include "support/test_account.h"
#include "support/test_ca.h"

namespace ovmail::desktoptest {
namespace {

constexpr const char* kTitle = "ORVELO Mail";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program's counts for the launcher, as a dock hears them on the session bus. The main
// window's page reports its count once it runs, shown or not.
class LauncherReports {
 public:
  LauncherReports() : m_context(g_main_context_new()) {
    // The signals come on this context, which count() runs.
    g_main_context_push_thread_default(m_context);
    m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (m_bus) {
      m_subscription = g_dbus_connection_signal_subscribe(
          m_bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
             gpointer count) { ++*static_cast<int*>(count); },
          &m_count, nullptr);
    }
    g_main_context_pop_thread_default(m_context);
  }
  ~LauncherReports() {
    if (m_bus) {
      g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
      g_object_unref(m_bus);
    }
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    g_main_context_unref(m_context);
  }
  LauncherReports(const LauncherReports&) = delete;
  LauncherReports& operator=(const LauncherReports&) = delete;

  int count() {
    while (g_main_context_iteration(m_context, FALSE)) {
    }
    return m_count;
  }

 private:
  GMainContext* m_context;
  GDBusConnection* m_bus = nullptr;
  guint m_subscription = 0;
  int m_count = 0;
};

class DesktopProgram : public ::testing::Test {
 protected:
  DesktopProgram()
      : home(std::filesystem::temp_directory_path() /
             ("ovmail-program-" + std::to_string(::getpid()))) {
    remove_home();
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    settings::settings_store().forget();
  }
  ~DesktopProgram() override {
    settings::settings_store().forget();
    if (!std::getenv("OVMAIL_KEEP_TEST_DIRS")) remove_home();
  }

  // The programs' process groups have ended (Program waits for them); a removal that meets a
  // file written meanwhile all the same is tried again, and never throws.
  void remove_home() {
    std::error_code ec;
    const bool removed = eventually([&] {
      std::filesystem::remove_all(home, ec);
      return !ec;
    });
    if (!removed) ADD_FAILURE() << "could not remove " << home << ": " << ec.message();
  }

  Program start(const std::vector<std::string>& args = {}) {
    return Program(OVMAIL_PROGRAM, args, home);
  }

  std::filesystem::path home;
};

TEST_F(DesktopProgram, ShowsThePageAndQuitsFromTheTray) {
  // The older program's entry for the start with the session, which the start replaces.
  const auto autostart = home / ".config" / "autostart";
  std::filesystem::create_directories(autostart);
  std::ofstream(autostart / "OVMail.desktop") << "[Desktop Entry]\nExec=ovmail\n";

  TrayWatcher tray;
  Program program = start();
  ASSERT_TRUE(wait_for_viewable(kTitle, true));
  auto window = find_window(kTitle);
  EXPECT_EQ(window->width, 1400);
  EXPECT_EQ(window->height, 860);

  // The page has drawn itself once the window holds more than a blank background.
  const char* kept = std::getenv("OVMAIL_SCREENSHOTS");
  auto png = (kept ? std::filesystem::path(kept) : home) / "desktop-main.png";
  std::filesystem::create_directories(png.parent_path());
  int colours = 0;
  eventually([&] {
    colours = capture_window(window->id, png);
    return colours >= 16;
  });
  EXPECT_GE(colours, 16) << "the window stayed blank";
  std::cout << "screenshot: " << png.string() << "\n";

  auto item = tray.wait_for_item();
  ASSERT_TRUE(item) << "no tray icon registered";

  // The set-up has run: the older entry has made way for ours, and the notifications have
  // their name and icon.
  EXPECT_FALSE(std::filesystem::exists(autostart / "OVMail.desktop"));
  EXPECT_NE(read_text(autostart / "fr.orvelo.mail2.desktop").find(" --minimized"),
            std::string::npos);
  const auto icon = home / ".ovmail" / "ovmail2" / "icon.png";
  EXPECT_EQ(read_text(icon).substr(1, 3), "PNG");
  const std::string entry =
      read_text(home / ".local" / "share" / "applications" / "fr.orvelo.mail2.desktop");
  EXPECT_NE(entry.find("\nName=ORVELO Mail\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << entry;

  EXPECT_TRUE(choose_tray_entry(item->first, item->second, "Quitter"));
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(DesktopProgram, MinimizedStartStaysHiddenUntilASecondStart) {
  TrayWatcher tray;
  LauncherReports reports;
  Program first = start({"--minimized"});
  auto item = tray.wait_for_item();
  ASSERT_TRUE(item) << "no tray icon registered";
  ASSERT_TRUE(wait_for_viewable(kTitle, false));
  // Once the page has run, nothing of the start is left to show the window.
  ASSERT_TRUE(eventually([&] { return reports.count() > 0; })) << "the page never reported";
  ASSERT_TRUE(find_window(kTitle));
  EXPECT_FALSE(find_window(kTitle)->viewable);

  // A second start hands over, ends with 0, and the first shows its window.
  Program second = start({"--minimized"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(wait_for_viewable(kTitle, true));

  // Close-to-tray is on by default: closing hides the window, the tray's entry shows it again.
  ASSERT_TRUE(request_close(find_window(kTitle)->id));
  EXPECT_TRUE(wait_for_viewable(kTitle, false));
  EXPECT_FALSE(first.wait(200ms));
  EXPECT_TRUE(choose_tray_entry(item->first, item->second, "Ouvrir ORVELO Mail"));
  EXPECT_TRUE(wait_for_viewable(kTitle, true));

  EXPECT_TRUE(choose_tray_entry(item->first, item->second, "Quitter"));
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(DesktopProgram, ClosingMainEndsItWithCloseToTrayOff) {
  settings::update_settings([](settings::Settings& s) { s.closeToTray = false; });
  Program program = start();
  ASSERT_TRUE(wait_for_viewable(kTitle, true));
  ASSERT_TRUE(request_close(find_window(kTitle)->id));
  EXPECT_EQ(program.wait(), 0);
}

// An account whose server takes the connection and never answers: its watcher is still
// connecting when the user quits, or when SIGTERM comes, and the program ends within its grace
// period all the same, its jobs stopped rather than killed.
TEST_F(DesktopProgram, QuitsWithinItsGracePeriodWhileAWatcherConnects) {
  testsupport::TestCa::shared();
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "Quitter");
    testsupport::FakeImapServer silent({{"STALL"}});
    settings::update_settings([](settings::Settings& s) { s.accounts.clear(); });
    settings::account_save(testsupport::test_account_form(silent.port(), "Muet"));
    settings::settings_store().forget();

    TrayWatcher tray;
    Program program = start();
    auto item = tray.wait_for_item();
    ASSERT_TRUE(item) << "no tray icon registered";
    ASSERT_TRUE(eventually([&] { return silent.connections() >= 1; }));
    if (by_signal) {
      program.signal(SIGTERM);
    } else {
      EXPECT_TRUE(choose_tray_entry(item->first, item->second, "Quitter"));
    }
    // Three seconds of grace, and a little for the process to go; the watcher ended within
    // them, not left behind.
    EXPECT_EQ(program.wait(4s), 0);
    EXPECT_EQ(read_text(home / ".ovmail" / "ovmail2" / "ovmail.log").find("still running"),
              std::string::npos);
  }
}

// A start while the program stops waits for the stop to end instead of running a second back
// end on the same data folder: the stop is held by the Sent copy owed to a server that never
// answers, for the 20 s the follow-ups of sent mail have.
TEST_F(DesktopProgram, AStartDuringTheStopWaitsForItsEnd) {
  testsupport::TestCa::shared();
  // Every connection of either program waits in vain.
  testsupport::FakeImapServer silent(std::vector<testsupport::Conversation>(32, {"STALL"}));
  const std::string account =
      settings::account_save(testsupport::test_account_form(silent.port(), "Muet"));
  settings::settings_store().forget();
  message::AfterSendWork owed;
  owed.account = account;
  owed.message_id = "<retenu-1@exemple.fr>";
  owed.sent_copy = std::make_shared<const std::string>(
      "Message-ID: <retenu-1@exemple.fr>\r\nSubject: Retenu\r\n\r\nCorps\r\n");
  owed.drafts = false;
  message::AfterSend().keep(owed);
  const auto log = home / ".ovmail" / "ovmail2" / "ovmail.log";

  TrayWatcher tray;
  Program first = start();
  auto item = tray.wait_for_item();
  ASSERT_TRUE(item) << "no tray icon registered";
  ASSERT_TRUE(wait_for_viewable(kTitle, true));
  EXPECT_TRUE(choose_tray_entry(item->first, item->second, "Quitter"));
  // The stop has begun; the follow-up holds it for 20 s, waiting for the server.
  ASSERT_TRUE(
      eventually([&] { return read_text(log).find("the program stops") != std::string::npos; }));
  // Meanwhile the program looks gone.
  EXPECT_TRUE(eventually([&] {
    auto window = find_window(kTitle);
    return !window || !window->viewable;
  }));
  ASSERT_FALSE(first.wait(0ms)) << "the stop ended before the second start";

  Program second = start();
  // Another start, stopped by a signal while it waits.
  Program stopped = start();
  const auto waiting = [&] {
    const std::string text = read_text(log);
    int count = 0;
    for (auto at = text.find("still stopping"); at != std::string::npos;
         at = text.find("still stopping", at + 1))
      ++count;
    return count;
  };
  // Each start learns that the first is stopping, or (wrongly) shows a window of its own.
  ASSERT_TRUE(eventually([&] {
    auto window = find_window(kTitle);
    return waiting() == 2 || (window && window->viewable);
  }));
  EXPECT_EQ(waiting(), 2) << "a second back end started while the first stopped";
  EXPECT_FALSE(find_window(kTitle) && find_window(kTitle)->viewable);

  // The signal ends that start at once, without its starting once the first has ended.
  stopped.signal(SIGTERM);
  EXPECT_EQ(stopped.wait(), 0);
  EXPECT_FALSE(first.wait(0ms)) << "the start stopped meanwhile lasted as long as the stop";

  // Once the first has ended, the second starts as a first start does.
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(wait_for_viewable(kTitle, true));
  EXPECT_FALSE(second.wait(0ms));
}

}  // namespace
}  // namespace ovmail::desktoptest
