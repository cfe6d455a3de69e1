// New mail as the desktop program tells it: the account's watcher on a real Dovecot, the GTK
// host's notifications over the session bus to a notification service of the test, and the
// real page, which opens the notified message when the user clicks the notification.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/json.h"
#include "host_driver.h"
#include "mail/session.h"
#include "session_services.h"
#include "settings/account_commands.h"
#include "support/dovecot.h"
#include "support/test_account.h"

namespace ovmail::host::gtk {
namespace {

using namespace std::chrono_literals;
using desktoptest::NotificationServer;
using Shown = NotificationServer::Shown;

class DesktopNewMail : public ::testing::Test {
 protected:
  DesktopNewMail() {
    server.add_user("me", "secret");
    settings::account_save(testsupport::test_account_form(server.port()));
    driver.use_program_setup();
  }

  // Mail from another client, as a server's delivery puts it in the INBOX.
  void deliver(const std::string& from, const std::string& subject) {
    ASSERT_TRUE(other().append(
        "INBOX", "",
        testsupport::simple_message(from, "me@example.org", subject, "Texte", 1'700'000'000)));
  }

  // Delivers until the watcher notifies one message: from then on it idles between cycles, and
  // what it has not yet notified is the test's own mail.
  void settle() {
    for (int i = 1; i <= 20; ++i) {
      deliver("amorce@example.org", "Amorce " + std::to_string(i));
      if (notifications.wait_for_notification(3s)) return;
    }
    FAIL() << "the watcher never notified";
  }

  // The main window has loaded and lists the account.
  static bool shows_the_account(HostDriver& d) {
    return d.wait_for("main",
                      "return [...document.querySelectorAll('.account-name')]"
                      ".some((e) => e.textContent === 'Perso')");
  }

  // The user clicks the notification; the main window's reader then shows `subject`.
  void click_and_expect_reader(HostDriver& d, const Shown& shown, const std::string& subject) {
    notifications.activate(shown.id);
    EXPECT_TRUE(d.wait_for("main",
                           "const h = document.querySelector('.reader-head h1');"
                           "return !!h && h.textContent === " +
                               dump_json(Json(subject))))
        << d.page("main", "return document.querySelector('.reader-head h1')?.textContent ?? null");
  }

  imap::Client& other() {
    if (!m_other)
      m_other = std::move(mail::imap_connect(testsupport::test_account(server.port())).value());
    return *m_other;
  }

  testsupport::Dovecot server;
  NotificationServer notifications;
  HostDriver driver{"new-mail"};

 private:
  std::unique_ptr<imap::Client> m_other;
};

// One message: its sender and the account's name as the title, its subject as the body with
// the markup of the subject escaped, the sound on; a click opens it in the reader.
TEST_F(DesktopNewMail, OneMessageIsNotifiedAndOpensWhenClicked) {
  const std::string subject = "<b>Facture</b> & \"devis\"";
  int code = driver.run([&](HostDriver& d) {
    ASSERT_TRUE(shows_the_account(d));
    settle();
    deliver("\"Éloïse Dupont\" <eloise@example.fr>", subject);
    auto shown = notifications.wait_for_notification(
        [](const Shown& s) { return !s.body.starts_with("Amorce"); });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->app_name, "ORVELO Mail");
    EXPECT_EQ(shown->summary, "Éloïse Dupont · Perso");
    EXPECT_EQ(shown->body, "&lt;b&gt;Facture&lt;/b&gt; &amp; &quot;devis&quot;");
    EXPECT_EQ(shown->icon, (d.home() / ".ovmail" / "ovmail2" / "icon.png").string());
    EXPECT_EQ(shown->desktop_entry, "fr.orvelo.mail2.test");
    EXPECT_FALSE(shown->suppress_sound);
    EXPECT_EQ(shown->sound_name, "message");
    EXPECT_EQ(shown->actions, (std::vector<std::string>{"default", "Ouvrir"}));

    click_and_expect_reader(d, *shown, subject);
  });
  EXPECT_EQ(code, 0);
}

// Five messages at once (one copy into the INBOX): a single notification that counts them,
// whose click opens the first of them.
TEST_F(DesktopNewMail, FiveMessagesGiveOneNotificationThatOpensTheFirst) {
  int code = driver.run([&](HostDriver& d) {
    ASSERT_TRUE(shows_the_account(d));
    ASSERT_TRUE(other().create("Lot"));
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(other().append(
          "Lot", "",
          testsupport::simple_message("lot@example.net", "me@example.org",
                                      "Lot " + std::to_string(i), "Texte", 1'700'000'000 + i)));
    }
    settle();
    ASSERT_TRUE(other().select("Lot"));
    ASSERT_TRUE(other().uid_copy("1:5", "INBOX"));
    auto shown = notifications.wait_for_notification([](const Shown& s) {
      return s.body.starts_with("Lot") || s.body.ends_with("nouveaux messages");
    });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->summary, "Perso");
    EXPECT_EQ(shown->body, "5 nouveaux messages");
    EXPECT_FALSE(shown->suppress_sound);

    click_and_expect_reader(d, *shown, "Lot 1");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace ovmail::host::gtk
