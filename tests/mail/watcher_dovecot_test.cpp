// The watcher against a real Dovecot: mail appended by another client while it idles is seen,
// sorted by the rules, notified and announced; mail another client expunges brings nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "imap/client.h"
#include "imap/command.h"
#include "mail/cache.h"
#include "mail/list_commands.h"
#include "mail/rules_log.h"
#include "mail/session.h"
#include "support/dovecot.h"
#include "support/queued.h"
#include "support/test_account.h"
#include "support/test_ca.h"
#include "watcher_fixture.h"

namespace ovmail::mail {
namespace {

using namespace std::chrono_literals;
using Uids = std::vector<std::uint32_t>;

settings::Rule rule(std::string id, std::string from, std::string action, std::string target = "") {
  settings::Rule r;
  r.id = id;
  r.name = "Règle " + id;
  r.conditions = {{"FROM", "CONTAINS", std::move(from)}};
  r.action = std::move(action);
  r.targetFolder = std::move(target);
  return r;
}

class WatcherOnDovecot : public WatcherDovecotTest {
 protected:
  void SetUp() override {
    WatcherDovecotTest::SetUp();
    // The notices go into the order of the events too.
    services.notify = [this, notify = services.notify](Notice notice) {
      sink.emit("notice", notice.body);
      notify(std::move(notice));
    };
  }

  void deliver(const std::string& from, const std::string& subject, const char* flags = "") {
    ASSERT_TRUE(other->append(
        "INBOX", flags,
        testsupport::simple_message(from, "me@example.org", subject, "Texte", 1'700'000'000)));
  }
  // Starts the watcher; from then on it idles between cycles.
  void start_and_settle() {
    start_watching();
    // Whatever the priming cycles still find is handled before the tests' own mail.
    deliver_marker();
    clear();
  }
  // Delivers a marker and waits until the cycle that notified it is over: the watcher has
  // handled every message delivered before it by then (it fetches from the last UID it knew
  // on), so a check that something was not notified or announced can follow at once. Up to
  // three messages of one cycle are notified one by one: the marker comes alone or with at
  // most two others.
  void deliver_marker() {
    deliver("repere@example.org", "Repère");
    // Its cycle is over at the first announce after its notice.
    const auto handled = [&] {
      bool noticed = false;
      for (const auto& e : sink.events()) {
        if (e.event == "notice" && e.payload == "Repère") noticed = true;
        if (noticed && e.event == "mail-changed") return true;
      }
      return false;
    };
    ASSERT_TRUE(eventually(handled)) << "the marker's notice, then its cycle's announce";
  }
  Uids search(const std::string& folder, const std::string& criteria) {
    EXPECT_TRUE(other->examine(folder)) << folder;
    auto uids = other->uid_search(imap::Arguments().atom(criteria));
    Uids sorted = uids ? *uids : Uids{};
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

TEST_F(WatcherOnDovecot, NewMailIsNotifiedAndAnnounced) {
  start_and_settle();
  deliver("\"Éloïse Dupont\" <eloise@example.fr>", "Bonjour");
  deliver("x@example.net", "Sans nom");
  deliver("lu@example.net", "Déjà lu", "(\\Seen)");
  ASSERT_TRUE(eventually([&] { return announced() >= 2; }));
  // A message already read is neither counted nor notified: not before the marker after it.
  deliver_marker();
  EXPECT_EQ(announced(), 3u);
  const auto shown = notices();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].body, "Repère");
  EXPECT_EQ(shown[0].title, "Éloïse Dupont · Perso");
  EXPECT_EQ(shown[0].body, "Bonjour");
  EXPECT_TRUE(shown[0].sound);
  EXPECT_EQ(shown[1].title, "x@example.net · Perso");
  EXPECT_EQ(shown[1].body, "Sans nom");
  EXPECT_FALSE(shown[1].sound);
  ASSERT_TRUE(shown[0].target);
  EXPECT_EQ(shown[0].target->account, "a1");
  EXPECT_EQ(shown[0].target->folder, "INBOX");
  EXPECT_LT(shown[0].target->uid, shown[1].target->uid);
}

TEST_F(WatcherOnDovecot, FourOrMoreGiveOneNotificationThatOpensTheFirst) {
  start_and_settle();
  for (int i = 1; i <= 5; ++i) deliver("n" + std::to_string(i) + "@example.net", "Lot");
  ASSERT_TRUE(eventually([&] { return announced() >= 5; }));
  const auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Perso");
  EXPECT_EQ(shown[0].body, "5 nouveaux messages");
  EXPECT_TRUE(shown[0].sound);
  ASSERT_TRUE(shown[0].target);
  EXPECT_EQ(shown[0].target->uid, search("INBOX", "ALL").at(search("INBOX", "ALL").size() - 5));
}

// Another client expunges the newest message and the oldest while the watcher idles: whatever
// it looks for then, nothing handled is notified or announced again.
TEST_F(WatcherOnDovecot, MailExpungedByAnotherClientIsNeverNewAgain) {
  start_and_settle();
  const Uids inbox = search("INBOX", "ALL");
  ASSERT_GE(inbox.size(), 2u);
  ASSERT_TRUE(other->select("INBOX"));
  const std::string gone = std::to_string(inbox.front()) + "," + std::to_string(inbox.back());
  ASSERT_TRUE(other->uid_store(gone, "+FLAGS.SILENT (\\Deleted)"));
  ASSERT_TRUE(other->expunge());
  deliver_marker();
  EXPECT_EQ(announced(), 1u);
  const auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "Repère");
}

TEST_F(WatcherOnDovecot, RulesSortNewMailBeforeItIsNotified) {
  settings::update_settings([&](settings::Settings& s) {
    s.sound = false;
    s.rules = {rule("1", "promo@", "MOVE", "Promos"), rule("2", "alerte@", "FLAG"),
               rule("3", "lu@", "MARK_READ"), rule("4", "spam@", "DELETE")};
  });
  start_and_settle();
  const std::size_t inbox_before = search("INBOX", "ALL").size();
  deliver("promo@shop.fr", "Promo du jour");
  deliver("alerte@bank.fr", "Alerte");
  deliver("lu@news.fr", "Lettre");
  deliver("spam@junk.fr", "Gagnez");
  deliver("ami@example.fr", "Salut");
  ASSERT_TRUE(eventually([&] { return announced() >= 5; }));
  EXPECT_EQ(announced(), 5u);

  EXPECT_EQ(search("Promos", "ALL").size(), 1u);
  EXPECT_EQ(search("Trash", "ALL").size(), 1u);
  EXPECT_EQ(search("INBOX", "ALL").size(), inbox_before + 3);
  EXPECT_EQ(search("INBOX", "FLAGGED").size(), 1u);
  // Only the message no rule took is notified, silently as the settings ask.
  const auto shown = notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "ami@example.fr · Perso");
  EXPECT_FALSE(shown[0].sound);

  std::vector<std::string> lines;
  for (const auto& line : rules_log()) lines.push_back(line.get<std::string>().substr(18));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "« Règle 1 » · Perso · 1 message(s) : déplacé « Promos » · Promo du jour",
                       "« Règle 2 » · Perso · 1 message(s) : marqué d'un drapeau · Alerte",
                       "« Règle 3 » · Perso · 1 message(s) : marqué comme lu · Lettre",
                       "« Règle 4 » · Perso · 1 message(s) : mis à la corbeille · Gagnez",
                   }));
}

// Two messages come together after the account's own session selected the INBOX (the page read
// its list), a MOVE rule for one and a FLAG rule for the other: the server applies both, and
// each is logged once. The same with the folder list read again after the INBOX.
TEST_F(WatcherOnDovecot, RulesActOnMailThatCameAfterTheAccountsSessionSelectedTheInbox) {
  server->add_folder("me", "Promos");
  settings::update_settings([&](settings::Settings& s) {
    s.rules = {rule("1", "promo@", "MOVE", "Promos"), rule("2", "alerte@", "FLAG")};
  });
  start_and_settle();
  const auto on_account = [&](std::function<Json(AccountSlot&, std::stop_token)> work) {
    return testsupport::on_account(engine, pool, account.id, std::move(work));
  };
  const auto read_folders = [&] {
    on_account(
        [&](AccountSlot& slot, std::stop_token stop) { return folders(slot, account.id, stop); });
  };
  for (const bool folders_read : {false, true}) {
    // As the main window does: the folder list, then the INBOX's messages.
    read_folders();
    on_account([&](AccountSlot& slot, std::stop_token stop) {
      return messages(slot, account.id, "INBOX", std::nullopt, stop);
    });
    if (folders_read) read_folders();
    const std::size_t promos = search("Promos", "ALL").size();
    const std::size_t flagged = search("INBOX", "FLAGGED").size();
    const std::size_t logged = rules_log().size();
    clear();
    deliver("promo@shop.fr", "Promo du jour");
    deliver("alerte@bank.fr", "Alerte");
    ASSERT_TRUE(eventually([&] { return announced() >= 2; })) << folders_read;
    deliver_marker();
    EXPECT_EQ(search("Promos", "ALL").size(), promos + 1) << folders_read;
    EXPECT_EQ(search("INBOX", "FLAGGED").size(), flagged + 1) << folders_read;
    std::vector<std::string> lines;
    const Json log = rules_log();
    for (std::size_t i = logged; i < log.size(); ++i) {
      lines.push_back(log[i].get<std::string>().substr(18));
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "« Règle 1 » · Perso · 1 message(s) : déplacé « Promos » · Promo du jour",
                         "« Règle 2 » · Perso · 1 message(s) : marqué d'un drapeau · Alerte",
                     }))
        << folders_read;
  }
}

// Notifications turned off in the settings: new mail is announced to the pages, and nothing
// is shown on the desktop.
TEST_F(WatcherOnDovecot, NotificationsTurnedOffShowNothing) {
  start_and_settle();  // with its marker notified
  // Each cycle reads the settings again.
  settings::update_settings([](settings::Settings& s) { s.notifications = false; });
  deliver("ami@example.fr", "Salut");
  ASSERT_TRUE(eventually([&] { return announced() >= 1; }));
  EXPECT_TRUE(notices().empty());
}

// What the watcher read joins the INBOX's cached list, where the page takes it from; a message
// a rule moved leaves it, and the event names the folder it went to.
TEST_F(WatcherOnDovecot, NewMailJoinsTheCachedInboxAndTheEventNamesTheRulesFolders) {
  settings::Rule rule;
  rule.id = "1";
  rule.name = "Promos";
  rule.conditions = {{"FROM", "CONTAINS", "promo@"}};
  rule.action = "MOVE";
  rule.targetFolder = "Promos";
  settings::update_settings([&](settings::Settings& s) { s.rules = {rule}; });
  start_and_settle();
  store_cached_summaries(account.id, "INBOX", {});
  deliver("promo@shop.fr", "Promo du jour");
  deliver("ami@example.fr", "Salut");
  ASSERT_TRUE(eventually([&] { return announced() >= 2; }));
  std::vector<std::string> subjects;
  for (const auto& summary :
       load_cached_summaries(account.id, "INBOX").value_or(std::vector<Summary>{})) {
    subjects.push_back(summary.subject);
  }
  EXPECT_EQ(subjects, std::vector<std::string>{"Salut"});
  bool named = false;
  for (const auto& change : mail_changed()) {
    if (change.contains("folders")) {
      EXPECT_EQ(change["folders"], Json::array({"INBOX", "Promos"}));
      named = true;
    }
  }
  EXPECT_TRUE(named);
}

// The account's connection settings change while its watcher applies the rules to 200 new
// messages: the old watcher stops (nothing it posted reads what it freed: this binary runs under
// TSan in scripts/test), the new one starts and sorts what comes next, and no message is moved
// twice.
TEST_F(WatcherOnDovecot, ConnectionSettingsChangedWhileRulesRun) {
  server->add_folder("me", "Tri");
  settings::update_settings([](settings::Settings& s) {
    s.protectWritten = true;
    settings::Rule r;
    r.id = "1";
    r.name = "Lots";
    r.conditions = {{"FROM", "CONTAINS", "lot@"}};
    r.action = "MOVE";
    r.targetFolder = "Tri";
    s.rules = {r};
  });
  std::promise<void> applying;
  std::atomic<bool> armed{false};
  std::once_flag once;
  // Held while the thread is stored: it may end its work before its handle is assigned.
  std::mutex change_mutex;
  std::thread change;
  settings::Account changed = account;
  changed.smtpPort = 2525;
  // The rules read the written-to senders just before their work on the account: the change
  // lands then, racing with that work.
  services.load_written = [&] {
    if (!armed) return WrittenSet{};
    std::call_once(once, [&] {
      std::lock_guard lock(change_mutex);
      change = std::thread([&] {
        engine.rebuild({changed}, [this](const settings::Account& a) {
          WatcherTimings t;
          t.retry = 300ms;
          return start_watcher(a, t);
        });
        applying.set_value();
      });
    });
    return WrittenSet{};
  };
  WatcherTimings t;
  t.retry = 300ms;
  t.after_data = 3s;  // the 200 messages are found by one cycle
  // The fixture's account has no watcher: it comes back with one.
  engine.rebuild({}, {});
  engine.rebuild({account}, [&](const settings::Account& a) { return start_watcher(a, t); });
  // Once a message was announced, the watcher idles between cycles.
  bool idling = false;
  for (int i = 0; i < 10 && !idling; ++i) {
    deliver("amorce@example.org", "Amorce");
    idling = eventually([&] { return !mail_changed().empty(); }, 3s);
  }
  ASSERT_TRUE(idling) << "the watcher never announced new mail";
  armed = true;
  for (int i = 0; i < 200; ++i) deliver("lot@shop.fr", "Lot " + std::to_string(i));
  auto changing = applying.get_future();
  ASSERT_EQ(changing.wait_for(60s), std::future_status::ready) << "the rules never ran";
  {
    std::lock_guard lock(change_mutex);
    change.join();
  }

  // The new watcher sorts what comes after it started.
  std::size_t later = 0;
  bool sorted_later = false;
  for (; later < 10 && !sorted_later; ++later) {
    deliver("lot@shop.fr", "Lot suivant");
    sorted_later =
        eventually([&] { return !search("Tri", "SUBJECT \"Lot suivant\"").empty(); }, 3s);
  }
  ASSERT_TRUE(sorted_later) << "the new watcher never sorted new mail";
  const std::size_t sorted = search("Tri", "ALL").size();
  const std::size_t left = search("INBOX", "FROM \"lot@\"").size();
  const auto logged = [&] {
    std::size_t moved = 0;
    for (const auto& line : rules_log()) {
      const std::string text = line.get<std::string>();
      const auto at = text.find(" · Perso · ");
      if (at == std::string::npos || text.find("échec") != std::string::npos) continue;
      moved += std::stoul(text.substr(at + std::string(" · Perso · ").size()));
    }
    return moved;
  };
  EXPECT_EQ(sorted + left, 200 + later);
  // A move is logged once the server has answered it: the log can trail the search above.
  eventually([&] { return logged() >= sorted; }, 5s);
  EXPECT_EQ(logged(), sorted) << "a message was moved twice, or a move went unlogged";
}

}  // namespace
}  // namespace ovmail::mail
