// A folder of 170,000 messages on a real Dovecot: its answer to a search of every message is
// one line of more than 1 MiB, which the search, the sender blocking and the trashing of the
// whole folder must take as data.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "imap/client.h"
#include "mail/changes.h"
#include "mail/engine.h"
#include "mail/list_commands.h"
#include "mail/search.h"
#include "mail/sender_actions.h"
#include "mail/session.h"
#include "settings/store.h"
#include "support/dovecot.h"
#include "support/fake_host.h"
#include "support/queued.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace ovmail::mail {
namespace {

using testsupport::Dovecot;
using testsupport::MaildirMessage;
using Uids = std::vector<std::uint32_t>;

constexpr std::uint32_t kBig = 170'000;
constexpr std::int64_t kBase = 1'600'000'000;
// Each command moves or searches the whole folder: far more than a command usually takes,
// still a bound that only a hang passes, on a machine however busy.
constexpr std::chrono::seconds kLimit{900};

// Messages 1..kBig of `sender`, dated a minute apart, except those that `other` picks, which
// come from a friend.
std::vector<MaildirMessage> folder_of(const std::string& sender,
                                      const std::function<bool(std::uint32_t)>& other) {
  std::vector<MaildirMessage> messages;
  messages.reserve(kBig);
  for (std::uint32_t uid = 1; uid <= kBig; ++uid) {
    std::int64_t date = kBase + std::int64_t{uid} * 60;
    bool friendly = other(uid);
    messages.push_back(
        {testsupport::simple_message(friendly ? "ami@exemple.fr" : sender, "me@example.org",
                                     (friendly ? "Nouvelles " : "Promo ") + std::to_string(uid),
                                     "Offre", date),
         date, ""});
  }
  return messages;
}

bool every_17000th(std::uint32_t uid) { return uid % 17'000 == 0; }

class BigFolder : public testsupport::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    settings::settings_store().forget();
    server.emplace(testsupport::DovecotOptions{testsupport::Hierarchy::Slash,
                                               {{"Sent", "\\Sent"}, {"Trash", "\\Trash"}},
                                               testsupport::Storage::Mdbox});
    server->add_user("me", "secret");
    server->add_folder("me", "Trash");
    server->add_messages("me", "INBOX", folder_of("bulk@shop.fr", every_17000th));
    server->add_messages("me", "Archives",
                         folder_of("archive@exemple.fr", [](std::uint32_t) { return false; }));
    engine.rebuild({account()}, {});
  }
  void TearDown() override {
    m_other.reset();
    server.reset();
    settings::settings_store().forget();
    TempHomeTest::TearDown();
  }

  settings::Account account() const {
    return testsupport::test_account(server->port(), "a1", "Gros");
  }
  Json queued(std::function<Json(AccountSlot&, std::stop_token)> work) {
    return testsupport::on_account(engine, pool, "a1", std::move(work), kLimit);
  }
  // The folder seen by another client, straight on the server.
  Uids uids_in(const std::string& folder) {
    if (!m_other) m_other = std::move(imap_connect(account()).value());
    EXPECT_TRUE(m_other->examine(folder)) << folder;
    auto uids = m_other->uid_search(imap::Arguments().atom("ALL"));
    EXPECT_TRUE(uids) << uids.error().text();
    Uids sorted = uids ? *uids : Uids{};
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  std::optional<Dovecot> server;
  Engine engine;
  testsupport::FakeHost host;

 private:
  std::unique_ptr<imap::Client> m_other;

 protected:
  WorkerPool pool;  // last: joined before what its tasks use goes
};

TEST_F(BigFolder, SearchBlockSenderAndTrashAllTakeTheWholeFolder) {
  queued([](AccountSlot& s, auto stop) { return mail::folders(s, "a1", stop); });

  // The newest 300 matches, newest first: the friend's message 170000 is not one of them.
  Json found = queued([](AccountSlot& s, auto stop) { return search(s, "INBOX", "Promo", stop); });
  ASSERT_EQ(found.size(), 300u) << found.dump().substr(0, 200);
  for (std::uint32_t i = 0; i < 300; ++i) {
    std::uint32_t uid = kBig - 1 - i;
    ASSERT_EQ(found[i]["uid"], uid) << i;
    ASSERT_EQ(found[i]["subject"], "Promo " + std::to_string(uid));
  }

  Json blocked = testsupport::outcome_of<Json>(
      [&](Done<Json> done) {
        block_sender(engine, pool, pool.stop_token(), host, "a1", "bulk@shop.fr", false, done);
      },
      kLimit);
  EXPECT_EQ(blocked, kBig - 10);
  Uids friends;
  for (std::uint32_t uid = 17'000; uid <= kBig; uid += 17'000) friends.push_back(uid);
  EXPECT_EQ(uids_in("INBOX"), friends);
  EXPECT_EQ(uids_in("Trash").size(), kBig - 10);

  Json trashed =
      queued([](AccountSlot& s, auto stop) { return folder_trash_all(s, "Archives", stop); });
  EXPECT_EQ(trashed, kBig);
  EXPECT_EQ(uids_in("Archives"), Uids{});
  EXPECT_EQ(uids_in("Trash").size(), 2 * kBig - 10);

  // In the trash itself, trashing deletes.
  Json deleted =
      queued([](AccountSlot& s, auto stop) { return folder_trash_all(s, "Trash", stop); });
  EXPECT_EQ(deleted, 2 * kBig - 10);
  EXPECT_EQ(uids_in("Trash"), Uids{});
}

}  // namespace
}  // namespace ovmail::mail
