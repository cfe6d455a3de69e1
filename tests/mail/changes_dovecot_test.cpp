// Moves, deletions, folder-wide and folder commands, searches and sender actions against a real
// Dovecot, with MOVE and UIDPLUS and, through a proxy, without them; contents counted on the
// server by a second client.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "core/error.h"
#include "imap/client.h"
#include "imap/utf7.h"
#include "mail/cache.h"
#include "mail/changes.h"
#include "mail/engine.h"
#include "mail/folder_commands.h"
#include "mail/folders.h"
#include "mail/list_commands.h"
#include "mail/rules_log.h"
#include "mail/search.h"
#include "mail/sender_actions.h"
#include "mail/session.h"
#include "settings/store.h"
#include "support/dovecot.h"
#include "support/error_of.h"
#include "support/fake_host.h"
#include "support/fake_imap_server.h"
#include "support/queued.h"
#include "support/temp_home.h"
#include "support/test_ca.h"

namespace ovmail::mail {
namespace {

using testsupport::Dovecot;
using testsupport::DovecotOptions;
using testsupport::MaildirMessage;
using Uids = std::vector<std::uint32_t>;

// The list commands as the account's queue runs them: the slot to itself, no stop.
Json folders(Engine& engine, const std::string& account) {
  auto slot = engine.slot(account);
  std::lock_guard lock(slot->lock);
  return mail::folders(*slot, account, {});
}
// Same as folders above, passing the message limit through to the list command.
Json messages(Engine& engine, const std::string& account, const std::string& folder,
              std::optional<std::uint32_t> limit) {
  auto slot = engine.slot(account);
  std::lock_guard lock(slot->lock);
  return mail::messages(*slot, account, folder, limit, {});
}

// Message n from the helper below is dated kBase plus n minutes.
constexpr std::int64_t kBase = 1'700'000'000;

// One simple message per sender, numbered from first, so subject "Message n" and the date both
// follow the position in the list plus the offset.
std::vector<MaildirMessage> from(const std::vector<std::string>& senders, int first = 0) {
  std::vector<MaildirMessage> list;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    std::int64_t date = kBase + (first + static_cast<int>(i)) * 60;
    list.push_back({testsupport::simple_message(senders[i], "me@example.org",
                                                "Message " + std::to_string(first + i), "b", date),
                    date, ""});
  }
  return list;
}

// Offered talks straight to the server; Hidden puts a NoMoveProxy in front of it, which per the
// suite names hides MOVE and UIDPLUS.
enum class Extensions { Offered, Hidden };

class ChangesTest : public testsupport::TempHomeTest,
                    public testing::WithParamInterface<Extensions> {
 protected:
  // A server with "/" as hierarchy separator and Sent and Trash marked by their special uses; both
  // folders exist before any test, and the proxy, when used, forwards to the server's port.
  void SetUp() override {
    TempHomeTest::SetUp();
    settings::settings_store().forget();
    testsupport::TestCa::shared();
    server.emplace(
        DovecotOptions{testsupport::Hierarchy::Slash, {{"Sent", "\\Sent"}, {"Trash", "\\Trash"}}});
    server->add_user("me", "pw");
    server->add_folder("me", "Sent");
    server->add_folder("me", "Trash");
    if (GetParam() == Extensions::Hidden) proxy.emplace(server->port());
  }
  // The proxy goes before the server it forwards to; the settings store is forgotten on both sides
  // of each test.
  void TearDown() override {
    proxy.reset();
    server.reset();
    settings::settings_store().forget();
    TempHomeTest::TearDown();
  }

  // Every account shares the mailbox "me"/"pw" on localhost over TLS; only the id, its display
  // name and the port differ.
  settings::Account account(const std::string& id, std::uint16_t port) {
    settings::Account a;
    a.id = id;
    a.name = "Compte " + id;
    a.email = "me@example.org";
    a.username = "me";
    a.password = "pw";
    a.imapHost = "localhost";
    a.imapPort = port;
    a.imapSsl = true;
    return a;
  }
  // Accounts under test go through the proxy when there is one, while other() always reaches the
  // server directly.
  std::uint16_t port() const { return proxy ? proxy->port() : server->port(); }
  // Each new account is appended and the engine rebuilt with the whole list, so earlier accounts
  // stay.
  void add_account(const std::string& id, std::uint16_t account_port) {
    m_accounts.push_back(account(id, account_port));
    engine.rebuild(m_accounts, {});
  }
  // The same mailbox seen by another client, straight on the server.
  imap::Client& other() {
    // The second client is made on first use and kept for the test; value() throws if it cannot
    // connect.
    if (!m_other) m_other = std::move(imap_connect(account("x", server->port())).value());
    return *m_other;
  }
  // UIDs come back sorted to compare with literal lists; EXAMINE opens the folder read-only, so
  // looking never expunges anything or marks it seen.
  Uids uids_in(const std::string& folder) {
    EXPECT_TRUE(other().examine(folder)) << folder;
    auto uids = other().uid_search(imap::Arguments().atom("ALL"));
    EXPECT_TRUE(uids);
    Uids sorted = uids ? *uids : Uids{};
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  std::size_t count_in(const std::string& folder) { return uids_in(folder).size(); }
  Uids seen_in(const std::string& folder) {
    EXPECT_TRUE(other().examine(folder));
    auto uids = other().uid_search(imap::Arguments().atom("SEEN"));
    Uids sorted = uids ? *uids : Uids{};
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // SELECT is needed to store flags; \Deleted is set silently and left unexpunged.
  void mark_deleted_elsewhere(const std::string& folder, std::uint32_t uid) {
    ASSERT_TRUE(other().select(folder));
    ASSERT_TRUE(other().uid_store(std::to_string(uid), "+FLAGS.SILENT (\\Deleted)"));
    // Leaving by EXAMINE of another folder, not CLOSE, which would expunge it.
    ASSERT_TRUE(other().examine(folder == "INBOX" ? "Trash" : "INBOX"));
  }
  // Lists every folder with "*" and looks for the exact raw name, which for accented names is the
  // encoded form.
  bool has_folder(const std::string& path) {
    auto listing = other().list("", "*");
    return listing && std::any_of(listing->begin(), listing->end(),
                                  [&](const auto& l) { return l.name == path; });
  }

  // The commands as the command table runs them: their checks, then the account's queue.
  using Work = std::function<Json(AccountSlot&, std::stop_token)>;
  // Runs the work through the engine's queue for that account and returns its Json answer, with
  // the same checks the command table applies.
  Json queued(const std::string& account, Work work) {
    return testsupport::on_account(engine, pool, account, std::move(work));
  }
  Json set_flags(Engine&, const std::string& account, const std::string& folder, Uids uids,
                 const std::string& flag, bool on) {
    // The flag name becomes its IMAP form once, outside the work; the other captures are by
    // reference, which holds because queued returns the work's answer.
    return queued(account, [&, flag = imap_flag(flag)](AccountSlot& s, auto stop) {
      return mail::set_flags(s, folder, uids, flag, on, stop);
    });
  }
  Json move_messages(Engine&, const std::string& account, const std::string& folder, Uids uids,
                     const std::string& target) {
    return queued(account, [&](AccountSlot& s, auto stop) {
      return mail::move_messages(s, folder, uids, target, stop);
    });
  }
  Json delete_messages(Engine&, const std::string& account, const std::string& folder, Uids uids) {
    return queued(account, [&](AccountSlot& s, auto stop) {
      return mail::delete_messages(s, folder, uids, stop);
    });
  }
  Json folder_mark_read(Engine&, const std::string& account, const std::string& folder) {
    return queued(account, [&](AccountSlot& s, auto stop) {
      return mail::folder_mark_read(s, folder, stop);
    });
  }
  Json folder_trash_all(Engine&, const std::string& account, const std::string& folder) {
    return queued(account, [&](AccountSlot& s, auto stop) {
      return mail::folder_trash_all(s, folder, stop);
    });
  }
  Json folder_empty(Engine&, const std::string& account, const std::string& folder) {
    return queued(account,
                  [&](AccountSlot& s, auto stop) { return mail::folder_empty(s, folder, stop); });
  }
  Json folder_merge(Engine&, const std::string& account, const std::string& path,
                    const std::string& role) {
    return queued(account, [&](AccountSlot& s, auto stop) {
      return mail::folder_merge(s, path, role, stop);
    });
  }
  Json folder_create(Engine&, const std::string& account, const std::string& name,
                     std::optional<std::string> parent) {
    return queued(account, [&](AccountSlot& s, auto stop) {
      return mail::folder_create(s, name, parent, stop);
    });
  }
  Json folder_rename(Engine&, const std::string& account, const std::string& path,
                     const std::string& name) {
    return queued(account, [&](AccountSlot& s, auto stop) {
      return mail::folder_rename(s, path, name, stop);
    });
  }
  Json folder_delete(Engine&, const std::string& account, const std::string& path) {
    return queued(account,
                  [&](AccountSlot& s, auto stop) { return mail::folder_delete(s, path, stop); });
  }
  Json search(Engine&, const std::string& account, const std::string& folder,
              const std::string& text) {
    return queued(account,
                  [&](AccountSlot& s, auto stop) { return mail::search(s, folder, text, stop); });
  }
  // search_all and the sender actions answer through a completion callback rather than one queue;
  // outcome_of turns that callback into a returned value, and each uses the pool's stop token.
  Json search_all(Engine&, const std::string& text) {
    return testsupport::outcome_of<Json>(
        [&](Done<Json> done) { mail::search_all(engine, pool, pool.stop_token(), text, done); });
  }
  Json sort_sender(Engine&, platform::EventSink& events, const std::string& account,
                   const std::string& address, const std::string& folder_name) {
    return testsupport::outcome_of<Json>([&](Done<Json> done) {
      mail::sort_sender(engine, pool, pool.stop_token(), events, account, address, folder_name,
                        done);
    });
  }
  Json block_sender(Engine&, platform::EventSink& events, const std::string& account,
                    const std::string& address, bool domain) {
    return testsupport::outcome_of<Json>([&](Done<Json> done) {
      mail::block_sender(engine, pool, pool.stop_token(), events, account, address, domain, done);
    });
  }

  // Optional so SetUp can build them inside the temporary home and TearDown can destroy them in
  // order.
  std::optional<Dovecot> server;
  std::optional<testsupport::NoMoveProxy> proxy;
  Engine engine;
  testsupport::FakeHost host;

 private:
  std::vector<settings::Account> m_accounts;
  std::unique_ptr<imap::Client> m_other;

 protected:
  WorkerPool pool;  // last: joined before what its tasks use goes
};

// INBOX gets ten messages, UIDs 1 to 10, Trash two, Vieux three, and Archives starts empty.
TEST_P(ChangesTest, MovesAndDeletionsLeaveTheRightContentsAndNothingElse) {
  server->add_messages("me", "INBOX",
                       from({"a@x.fr", "a@x.fr", "b@y.fr", "b@y.fr", "c@z.fr", "c@z.fr", "d@w.fr",
                             "d@w.fr", "e@v.fr", "f@u.fr"}));
  server->add_messages("me", "Trash", from({"old@x.fr", "old@x.fr"}, 20));
  server->add_folder("me", "Archives");
  server->add_messages("me", "Vieux", from({"g@t.fr", "g@t.fr", "g@t.fr"}, 30));
  add_account("a1", port());
  // The folder list comes first so the engine knows Trash and Archives before any action.
  folders(engine, "a1");
  // Another client marked INBOX 10 and Trash 2 deleted without expunging them.
  mark_deleted_elsewhere("INBOX", 10);
  mark_deleted_elsewhere("Trash", 2);
  // With UIDPLUS those two survive everything; without it the plain EXPUNGE takes them.
  bool uidplus = GetParam() == Extensions::Offered;
  // Builds the expected INBOX UIDs for either server, adding 10 only when UIDPLUS spares it.
  auto inbox = [&](Uids kept) {
    if (uidplus) kept.push_back(10);
    return kept;
  };

  // Listing fills the INBOX cache that the move must then update.
  messages(engine, "a1", "INBOX", std::nullopt);
  move_messages(engine, "a1", "INBOX", {1, 2}, "Archives");
  EXPECT_EQ(uids_in("INBOX"), inbox({3, 4, 5, 6, 7, 8, 9}));
  // The cached list lost exactly the moved messages.
  Json cached = cached_messages("a1", "INBOX");
  // Ten listed less the two moved leaves eight, newest first, so the last entry is UID 3.
  ASSERT_EQ(cached.size(), 8u);
  EXPECT_EQ(cached.back()["uid"], 3);
  EXPECT_EQ(count_in("Archives"), 2u);

  delete_messages(engine, "a1", "INBOX", {3});
  EXPECT_EQ(uids_in("INBOX"), inbox({4, 5, 6, 7, 8, 9}));
  // The plain EXPUNGE of a server without UIDPLUS ran in the INBOX only.
  EXPECT_EQ(uids_in("Trash"), Uids({1, 2, 3}));

  // Trash holds 1, 2 and 3 here; without UIDPLUS the plain EXPUNGE also takes 2, marked deleted
  // elsewhere.
  delete_messages(engine, "a1", "Trash", {1, 3});
  EXPECT_EQ(uids_in("Trash"), uidplus ? Uids({2}) : Uids({}));

  set_flags(engine, "a1", "INBOX", {4, 5}, "seen", true);
  set_flags(engine, "a1", "INBOX", {5}, "seen", false);
  EXPECT_EQ(seen_in("INBOX"), Uids({4}));

  // Marking the folder read answers null and sets \Seen on both moved messages, UIDs 1 and 2 in
  // Archives.
  EXPECT_EQ(folder_mark_read(engine, "a1", "Archives"), nullptr);
  EXPECT_EQ(seen_in("Archives"), Uids({1, 2}));

  // Trashing all answers how many moved; Trash goes from 1 or 0 to 3 or 2.
  EXPECT_EQ(folder_trash_all(engine, "a1", "Archives"), 2);
  EXPECT_EQ(count_in("Archives"), 0u);
  EXPECT_EQ(count_in("Trash"), uidplus ? 3u : 2u);

  // The folder Vieux merges into the one with role archive: its 3 messages join Archives, empty by
  // then, and Vieux is removed.
  EXPECT_EQ(folder_merge(engine, "a1", "Vieux", "archive"), 3);
  EXPECT_EQ(count_in("Archives"), 3u);
  EXPECT_FALSE(has_folder("Vieux"));

  // Emptying answers how many were deleted and leaves the cached Trash list as an empty array, not
  // missing.
  EXPECT_EQ(folder_empty(engine, "a1", "Trash"), uidplus ? 3 : 2);
  EXPECT_EQ(count_in("Trash"), 0u);
  EXPECT_EQ(dump_json(cached_messages("a1", "Trash")), "[]");
  // Nothing else was touched.
  EXPECT_EQ(uids_in("INBOX"), inbox({4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(count_in("Sent"), 0u);
  // Archives still holds the 3 merged messages, so trashing it now gives 3 and Trash holds exactly
  // those.
  EXPECT_EQ(folder_trash_all(engine, "a1", "Archives"), 3);
  EXPECT_EQ(count_in("Trash"), 3u);
}

// UIDs 1 and 3 are the same address in two casings, 2 and 4 are at shop.fr, 5 only contains
// "shop.fr" within a longer domain, 6 is a subdomain and 7 another domain.
TEST_P(ChangesTest, SortAndBlockSenders) {
  server->add_messages("me", "INBOX",
                       from({"Paul@Ami.fr", "x@shop.fr", "paul@ami.fr", "y@shop.fr",
                             "z@shop.fr.evil.com", "news@sub.shop.fr", "w@other.fr"}));
  add_account("a1", port());
  folders(engine, "a1");

  // The address and folder name are trimmed and the address matched without regard to case, so
  // UIDs 1 and 3 move into a folder "Amis" that did not exist.
  EXPECT_EQ(sort_sender(engine, host, "a1", "  PAUL@ami.fr ", "  Amis "), 2);
  EXPECT_EQ(uids_in("Amis").size(), 2u);
  EXPECT_EQ(uids_in("INBOX"), Uids({2, 4, 5, 6, 7}));

  // Domain mode: the server's FROM search finds "@shop.fr"; only senders that end with it go.
  EXPECT_EQ(block_sender(engine, host, "a1", "X@Shop.fr", true), 2);
  // UIDs 5 and 6 stay, their senders not ending in "@shop.fr", so only 2 and 4 went to the trash.
  EXPECT_EQ(uids_in("INBOX"), Uids({5, 6, 7}));
  EXPECT_EQ(count_in("Trash"), 2u);

  EXPECT_EQ(block_sender(engine, host, "a1", "w@other.fr", false), 1);
  EXPECT_EQ(uids_in("INBOX"), Uids({5, 6}));
  // An address with no mail answers 0 yet still adds a rule, the fourth counted below.
  EXPECT_EQ(block_sender(engine, host, "a1", "nobody@nowhere.fr", false), 0);

  // One rule per action, in order: ids are a prefix and 13 digits, names are in French, and the
  // domain rule carries an empty accountId.
  auto rules = settings::load_settings().rules;
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_TRUE(std::regex_match(rules[0].id, std::regex("range-[0-9]{13}")));
  EXPECT_EQ(rules[0].name, "Ranger : Amis");
  EXPECT_EQ(rules[0].accountId, "a1");
  EXPECT_EQ(rules[0].conditions,
            (std::vector<settings::Condition>{{"FROM", "EQUALS", "paul@ami.fr"}}));
  EXPECT_EQ(rules[0].action, "MOVE");
  EXPECT_EQ(rules[0].targetFolder, "Amis");
  EXPECT_TRUE(std::regex_match(rules[1].id, std::regex("bloque-[0-9]{13}")));
  EXPECT_EQ(rules[1].name, "Bloqué : @shop.fr");
  EXPECT_EQ(rules[1].accountId, "");
  EXPECT_EQ(rules[1].conditions, (std::vector<settings::Condition>{{"FROM", "DOMAIN", "shop.fr"}}));
  EXPECT_EQ(rules[1].action, "DELETE");
  EXPECT_EQ(rules[2].conditions,
            (std::vector<settings::Condition>{{"FROM", "EQUALS", "w@other.fr"}}));

  // The log is newest first: entry 3 is the sorting, entry 2 the first block, each after a date
  // and time stamp and two spaces.
  Json log = rules_log();
  ASSERT_EQ(log.size(), 4u);
  std::regex stamp("[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}  (.*)");
  std::smatch m;
  std::string first = log[3];
  ASSERT_TRUE(std::regex_match(first, m, stamp)) << first;
  EXPECT_EQ(m[1].str(), "rangement : paul@ami.fr -> « Amis » · 2 message(s)");
  std::string second = log[2];
  ASSERT_TRUE(std::regex_match(second, m, stamp));
  EXPECT_EQ(m[1].str(), "expéditeur bloqué : x@shop.fr · 2 message(s) mis à la corbeille");

  // Each action: the rules changed, then the INBOX.
  auto events = host.deliveries();
  // Four actions give eight events: each a settings-changed for "rules", then a mail-changed for
  // a1's INBOX with no new messages.
  ASSERT_EQ(events.size(), 8u);
  for (std::size_t i = 0; i < 8; i += 2) {
    EXPECT_EQ(events[i].event, "settings-changed");
    EXPECT_EQ(events[i].payload, "\"rules\"");
    EXPECT_EQ(events[i + 1].event, "mail-changed");
    EXPECT_EQ(events[i + 1].payload, R"({"account":"a1","folder":"INBOX","newMessages":0})");
  }
}

TEST_P(ChangesTest, SearchFindsAccentedTextAndSearchAllSkipsJunkTrashAndADeadAccount) {
  // A message whose subject is header-encoded UTF-8, decoding to the accented text checked below.
  auto accented = [](std::int64_t date) {
    return MaildirMessage{
        "From: prof@ecole.fr\r\nTo: me@example.org\r\n"
        "Subject: =?UTF-8?Q?R=C3=A9union_des_=C3=A9l=C3=A8ves?=\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nBonjour\r\n",
        date, ""};
  };
  server->add_messages("me", "INBOX", {accented(kBase + 100)});
  server->add_messages("me", "INBOX", from({"a@x.fr"}, 1));
  server->add_messages("me", "Classe", {accented(kBase + 300)});
  server->add_messages("me", "Spam", {accented(kBase + 400)});
  server->add_messages("me", "Trash", {accented(kBase + 500)});
  add_account("a1", port());
  // "dead" points at a port that refuses connections; "a2" is the same mailbox under another id,
  // so each live hit shows up once per live account.
  add_account("dead", testsupport::refused_port());
  add_account("a2", port());  // the same mailbox once more, as a second account

  // The folder search matches the accented word inside the encoded subject and returns the subject
  // decoded.
  Json found = search(engine, "a1", "INBOX", "élèves");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["subject"], "Réunion des élèves");

  // A plain array of hits; the dead account is left out, as a failed folder is.
  Json all = search_all(engine, "élèves");
  ASSERT_TRUE(all.is_array()) << dump_json(all);
  // The expected order leaves out Spam and Trash, which also hold the word, and the dead account;
  // Classe, dated 300 seconds after the base, is newer than INBOX at 100.
  std::vector<std::string> where;
  for (const auto& hit : all) {
    where.push_back(hit["account"].get<std::string>() + ":" + hit["folder"].get<std::string>());
  }
  // Newest first; equal dates keep the account order.
  EXPECT_EQ(where, (std::vector<std::string>{"a1:Classe", "a2:Classe", "a1:INBOX", "a2:INBOX"}));
  EXPECT_EQ(all[0].begin().key(), "account");
  // No hit at all gives an empty array, not null.
  EXPECT_EQ(dump_json(search_all(engine, "introuvable")), "[]");
}

TEST_P(ChangesTest, AccentedFolderNamesReachOtherClientsInModifiedUtf7) {
  add_account("a1", port());
  folders(engine, "a1");
  // The name is trimmed, its "/" becomes "-", and the answer is the new path in modified UTF-7 as
  // the server stores it.
  EXPECT_EQ(folder_create(engine, "a1", " Reçus/été ", std::nullopt), "Re&AOc-us-&AOk-t&AOk-");
  auto listing = other().list("", "*");
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& l : *listing) names.push_back(imap::decode_mutf7(l.name));
  // Another client decoding the listed name sees the readable name, with the slash already
  // replaced.
  EXPECT_NE(std::find(names.begin(), names.end(), "Reçus-été"), names.end());
  EXPECT_EQ(folder_create(engine, "a1", "Clients", std::nullopt), "Clients");
  // With a parent, the path is the parent, the "/" separator, then the encoded name.
  EXPECT_EQ(folder_create(engine, "a1", "Société", std::string("Clients")),
            "Clients/Soci&AOk-t&AOk-");
  // Renaming keeps the parent and replaces only the last part of the path.
  EXPECT_EQ(folder_rename(engine, "a1", "Clients/Soci&AOk-t&AOk-", "Fiançailles"),
            "Clients/Fian&AOc-ailles");
  EXPECT_TRUE(has_folder("Clients/Fian&AOc-ailles"));
  // Found again by its decoded name, not created twice.
  AccountSlot& slot = *engine.slot("a1");
  // Called on the slot directly, outside the queue, with the readable name in lower case; it
  // answers the existing encoded path.
  EXPECT_EQ(ensure_folder_exists(slot, "fiançailles"), "Clients/Fian&AOc-ailles");
  EXPECT_EQ(folder_delete(engine, "a1", "Clients/Fian&AOc-ailles"), nullptr);
  EXPECT_FALSE(has_folder("Clients/Fian&AOc-ailles"));
}

// Mail delivered by another client after the account's session selected the INBOX (the watcher's
// own connection shows it to the page): the first action on it reaches the server, which
// ignores a UID it has not announced to the session. A UID the server never gave is not
// answered as done.
TEST_P(ChangesTest, ActionsOnMailThatCameAfterTheSelectionReachTheServer) {
  // INBOX starts with one message, UID 1, before the session selects it.
  server->add_messages("me", "INBOX", from({"a@x.fr"}));
  server->add_folder("me", "Archives");
  add_account("a1", port());
  folders(engine, "a1");  // the trash is known by the folder list
  messages(engine, "a1", "INBOX", std::nullopt);
  // The UIDs in a folder matching one search atom, as the second client sees them.
  const auto matching = [&](const std::string& folder, const std::string& criteria) {
    EXPECT_TRUE(other().examine(folder)) << folder;
    auto uids = other().uid_search(imap::Arguments().atom(criteria));
    return uids ? *uids : Uids{};
  };
  // Appends a message through the second client and answers its UID, the highest in INBOX; the
  // account's session selected INBOX before it came.
  const auto deliver = [&]() -> std::uint32_t {
    EXPECT_TRUE(other().append(
        "INBOX", "", testsupport::simple_message("new@x.fr", "me", "Nouveau", "b", kBase)));
    return uids_in("INBOX").back();
  };
  // Each case acts on a freshly delivered message, then checks the server itself rather than the
  // cache.
  struct Case {
    const char* name;
    std::function<Json(std::uint32_t)> act;
    std::function<bool(std::uint32_t)> done;  // on the server
  } cases[] = {
      {"star", [&](auto uid) { return set_flags(engine, "a1", "INBOX", {uid}, "flagged", true); },
       [&](auto uid) { return matching("INBOX", "FLAGGED") == Uids{uid}; }},
      {"marquer comme lu",
       [&](auto uid) { return set_flags(engine, "a1", "INBOX", {uid}, "seen", true); },
       [&](auto uid) { return matching("INBOX", "SEEN") == Uids{uid}; }},
      {"move", [&](auto uid) { return move_messages(engine, "a1", "INBOX", {uid}, "Archives"); },
       [&](auto uid) { return uids_in("INBOX").back() < uid && count_in("Archives") == 1; }},
      {"deletion", [&](auto uid) { return delete_messages(engine, "a1", "INBOX", {uid}); },
       [&](auto uid) { return uids_in("INBOX").back() < uid && count_in("Trash") == 1; }},
  };
  // Each round delivers its own message, so a single flagged or seen UID, and exactly one message
  // in Archives or Trash, can only be that case's.
  for (const auto& c : cases) {
    const std::uint32_t uid = deliver();
    EXPECT_EQ(c.act(uid), nullptr) << c.name;
    EXPECT_TRUE(c.done(uid)) << c.name;
  }
  // 100 past the highest UID is one the server never gave.
  const std::uint32_t never = uids_in("INBOX").back() + 100;
  EXPECT_EQ(
      testsupport::error_of([&] { set_flags(engine, "a1", "INBOX", {never}, "flagged", true); }),
      "Message introuvable sur le serveur (supprimé ou déplacé ?)");
  // The failed action changed nothing: message 1 and the starred and read messages remain, 3 in
  // all.
  EXPECT_EQ(count_in("INBOX"), 3u);
}

// Each test runs twice, named after whether the server shows MOVE and UIDPLUS.
INSTANTIATE_TEST_SUITE_P(Servers, ChangesTest,
                         testing::Values(Extensions::Offered, Extensions::Hidden),
                         [](const testing::TestParamInfo<Extensions>& info) {
                           return info.param == Extensions::Offered ? "WithMoveAndUidplus"
                                                                    : "WithoutMoveOrUidplus";
                         });

}  // namespace
}  // namespace ovmail::mail
