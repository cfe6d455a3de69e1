// The watcher against scripted servers: no IDLE, a server gone silent during IDLE, stops; new
// mail told while IDLE is renewed, mail that comes between SELECT and FETCH, a link that drops
// during the FETCH or a FETCH refused, a flood of data that brings nothing new, UIDNEXTs that
// cannot be believed, one that stays put while mail comes and one lowered; the pause after
// data.
#include "mail/watcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/changes.h"
#include "mail/rules_log.h"
#include "support/case_name.h"
#include "support/fake_imap_server.h"
#include "support/queued.h"
#include "support/test_account.h"
#include "support/test_ca.h"
#include "support/wait_limit.h"
#include "watcher_fixture.h"

namespace ovmail::mail {
namespace {

using namespace std::chrono_literals;
using testsupport::Conversation;
using testsupport::FakeImapServer;
using testsupport::greeting;

Conversation logged_in(Conversation rest) {
  Conversation script = {greeting(), "C: A1 LOGIN \"me\" \"secret\"", "S: A1 OK Logged in"};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

const Conversation kSelect = {"C: A2 SELECT \"INBOX\"", "S: * 3 EXISTS",
                              "S: * OK [UIDNEXT 4] Predicted next UID", "S: A2 OK Selected"};

Conversation with_select(Conversation rest) {
  Conversation script = kSelect;
  script.insert(script.end(), rest.begin(), rest.end());
  return logged_in(script);
}

WatcherTimings fast() {
  WatcherTimings t;
  t.retry = 300ms;
  t.after_data = 10ms;
  t.limits.connect = 5s;
  t.limits.io = 5s;
  return t;
}

using WatcherFaults = WatcherTest;

// A wait on the watcher's talk with scripted servers: polls `done` as eventually() does, and
// ends at once, naming it, when a server saw what it did not expect. Its conversation ends
// there, so the wait could only run out.
testing::AssertionResult served(std::initializer_list<const FakeImapServer*> servers,
                                const std::function<bool()>& done) {
  const auto unexpected = [&]() -> std::optional<std::string> {
    for (const FakeImapServer* server : servers) {
      if (auto wrong = server->mismatches(); !wrong.empty()) return wrong.front();
    }
    return std::nullopt;
  };
  std::optional<std::string> wrong;
  if (eventually([&] { return done() || (wrong = unexpected()); })) {
    if (!wrong) return testing::AssertionSuccess();
  }
  if (wrong) return testing::AssertionFailure() << "the scripted server saw: " << *wrong;
  return testing::AssertionFailure() << "no end within the wait";
}

testing::AssertionResult served(const FakeImapServer& server, const std::function<bool()>& done) {
  return served({&server}, done);
}

// The FETCH answer of one new unread message from `from` (a local part at x.fr).
Conversation fetched(int sequence, int uid, const std::string& from, const std::string& subject) {
  return {
      "S: * " + std::to_string(sequence) + " FETCH (UID " + std::to_string(uid) +
          " FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 10 ENVELOPE (NIL \"" +
          subject + "\" ((\"" + from + "\" NIL \"" + from + "\" \"x.fr\")) NIL NIL NIL NIL NIL " +
          "NIL NIL) BODY[HEADER.FIELDS (CONTENT-TYPE)] {2}",
      "S: ", "S: )"};
}

Conversation joined(std::initializer_list<Conversation> parts) {
  Conversation all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Conversation select_answer(int tag, int exists, int uidnext) {
  const std::string t = "A" + std::to_string(tag);
  return {"C: " + t + " SELECT \"INBOX\"", "S: * " + std::to_string(exists) + " EXISTS",
          "S: * OK [UIDNEXT " + std::to_string(uidnext) + "] Predicted next UID",
          "S: " + t + " OK Selected"};
}

// An IDLE that the server ends by telling `exists` messages.
Conversation woken(int tag, int exists) {
  const std::string t = "A" + std::to_string(tag);
  return {"C: " + t + " IDLE", "S: + idling", "S: * " + std::to_string(exists) + " EXISTS",
          "C: DONE", "S: " + t + " OK Idle done"};
}

// The last IDLE of a script, which the server lets run.
Conversation idling(int tag) {
  return {"C: A" + std::to_string(tag) + " IDLE", "S: + idling", "STALL"};
}

// The bodies of the notifications, in order.
std::vector<std::string> bodies(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const auto& notice : notices) out.push_back(notice.body);
  return out;
}

// A first cycle over three messages, then `count` wakes of IDLE, each telling one new message
// (fetched and notified) when `new_mail`, else the same count again; then an IDLE that lasts.
Conversation wakes(int count, bool new_mail) {
  Conversation script = select_answer(2, 3, 4);
  int tag = 3;
  for (int uid = 4; uid < 4 + count; ++uid) {
    const int exists = new_mail ? uid : 3;
    script = joined({script, woken(tag, exists), select_answer(tag + 1, exists, exists + 1)});
    tag += 2;
    if (!new_mail) continue;
    const std::string fetch = "A" + std::to_string(tag++);
    script = joined({script,
                     {"C: " + fetch + " UID FETCH " + std::to_string(uid) + ":* *"},
                     fetched(uid, uid, "ami", "Message " + std::to_string(uid)),
                     {"S: " + fetch + " OK Fetched"}});
  }
  return joined({script, idling(tag)});
}

// A wake by `exists` messages (tag `tag`), the SELECT that tells `uidnext`, and the FETCH of
// the new summaries from UID `from` on, answered with `answers`.
Conversation wake_and_fetch(int tag, int exists, int uidnext, int from,
                            const Conversation& answers) {
  const std::string t = "A" + std::to_string(tag + 2);
  return joined({woken(tag, exists),
                 select_answer(tag + 1, exists, uidnext),
                 {"C: " + t + " UID FETCH " + std::to_string(from) + ":* *"},
                 answers,
                 {"S: " + t + " OK Fetched"}});
}

// The account's session, where the rule flags message `uid`, the last of `exists`, and tells
// UIDNEXT `uidnext`: a UID at or past it asks the INBOX's highest UID first.
Conversation rule_session(int exists, int uid, int uidnext) {
  Conversation script = {"C: A2 SELECT \"INBOX\"", "S: * " + std::to_string(exists) + " EXISTS",
                         "S: * OK [UIDNEXT " + std::to_string(uidnext) + "] Predicted next UID",
                         "S: A2 OK Selected"};
  int tag = 3;
  if (uid >= uidnext) {
    script = joined({script,
                     {"C: A3 UID FETCH * (UID)",
                      "S: * " + std::to_string(exists) + " FETCH (UID " + std::to_string(uid) + ")",
                      "S: A3 OK Fetched"}});
    tag = 4;
  }
  const std::string t = "A" + std::to_string(tag);
  return joined({script,
                 {"C: " + t + " UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Flagged)",
                  "S: " + t + " OK Stored"}});
}

// IDLE through a quiet spell: the watcher's probes, each ending IDLE and starting it again,
// are all it sends; then an IDLE that lasts. The first probe comes after `idle_probe`.
Conversation quiet(int tag, int probes) {
  Conversation script;
  for (int i = 0; i < probes; ++i, ++tag) {
    const std::string t = "A" + std::to_string(tag);
    script = joined(
        {script, {"C: " + t + " IDLE", "S: + idling", "C: DONE", "S: " + t + " OK Idle done"}});
  }
  return joined({script, idling(tag)});
}

// Each new message is handled by one cycle only: notified once, sorted once, announced once;
// a cycle that finds nothing new tells nobody. A FLAG rule takes the messages of "promo".
struct CycleCase {
  const char* name;
  Conversation watcher;
  int idles;  // IDLE commands once the case has played out, on every connection
  std::vector<std::string> notified;
  std::vector<std::uint64_t> announced;
  int stores;                     // the rule's commands, on the account's own session
  Conversation reconnected = {};  // the watcher's next connection, after the first one dropped
  Conversation account = rule_session(5, 5, 6);  // the account's session, for the rule
};

void PrintTo(const CycleCase& c, std::ostream* out) { *out << c.name; }

class WatcherCycles : public WatcherTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(WatcherCycles, EachNewMessageIsHandledOnce) {
  const CycleCase& c = GetParam();
  testsupport::TestCa::shared();
  flag_promos();
  const Conversation account_session = logged_in(c.account);
  // One server for the watcher's connection, one for the account's session (a scripted server
  // plays one connection at a time).
  std::vector<Conversation> connections = {logged_in(c.watcher)};
  if (!c.reconnected.empty()) connections.push_back(logged_in(c.reconnected));
  FakeImapServer server(connections);
  FakeImapServer account_server({account_session});
  const settings::Account account = testsupport::test_account(server.port());
  engine.rebuild({testsupport::test_account(account_server.port())}, {});
  // Every pause of the watcher's shorter than its probe, as in the product, where the first
  // probe comes after four minutes of quiet: a command in a quiet spell that is not a probe's
  // would come before the probes the script awaits.
  WatcherTimings t = fast();
  t.idle_probe = 100ms;
  t.quiet_backoff = 50ms;
  ASSERT_GE(WatcherTimings{}.idle_probe, 1min);
  JobHandle watcher = start_watcher(account, t);
  // The last IDLE is sent once everything before it is done.
  ASSERT_TRUE(
      served({&server, &account_server}, [&] { return server.count_commands("IDLE") >= c.idles; }))
      << testing::PrintToString(server.mismatches()) << testing::PrintToString(server.received());
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  EXPECT_EQ(bodies(notices()), c.notified);
  std::vector<std::uint64_t> announced;
  for (const auto& change : mail_changed()) announced.push_back(change["newMessages"]);
  EXPECT_EQ(announced, c.announced);
  EXPECT_EQ(account_server.count_commands("UID STORE"), c.stores);
  EXPECT_EQ(rules_log().size(), static_cast<std::size_t>(c.stores));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatcherCycles,
    ::testing::Values(
        // IDLE renewed after a quiet spell: the server tells the new message with its answer to
        // DONE; the watcher selects again instead of idling on.
        CycleCase{
            "data in the answer to DONE",
            joined({select_answer(2, 3, 4),
                    {"C: A3 IDLE", "S: + idling", "C: DONE", "S: * 4 EXISTS", "S: A3 OK Idle done"},
                    select_answer(4, 4, 5),
                    {"C: A5 UID FETCH 4:* *"},
                    fetched(4, 4, "ami", "Bonjour"),
                    {"S: A5 OK Fetched", "C: A6 IDLE", "S: + idling", "STALL"}}),
            2,
            {"Bonjour"},
            {1},
            0},
        // The same, told before the renewed IDLE's go-ahead.
        CycleCase{
            "data before the go-ahead of a renewed IDLE",
            joined({select_answer(2, 3, 4),
                    {"C: A3 IDLE", "S: + idling", "C: DONE", "S: A3 OK Idle done", "C: A4 IDLE",
                     "S: * 4 EXISTS", "S: + idling", "C: DONE", "S: A4 OK Idle done"},
                    select_answer(5, 4, 5),
                    {"C: A6 UID FETCH 4:* *"},
                    fetched(4, 4, "ami", "Bonjour"),
                    {"S: A6 OK Fetched", "C: A7 IDLE", "S: + idling", "STALL"}}),
            3,
            {"Bonjour"},
            {1},
            0},
        // Message 5 comes after the SELECT that announced UIDNEXT 5, before the FETCH, which
        // answers it too: the next SELECT's UIDNEXT 6 brings nothing to fetch again.
        CycleCase{
            "a message between SELECT and FETCH",
            joined({select_answer(2, 3, 4),
                    {"C: A3 IDLE", "S: + idling", "S: * 4 EXISTS", "C: DONE", "S: A3 OK Idle done"},
                    select_answer(4, 4, 5),
                    {"C: A5 UID FETCH 4:* *"},
                    fetched(4, 4, "ami", "Bonjour"),
                    fetched(5, 5, "promo", "Soldes"),
                    {"S: A5 OK Fetched", "C: A6 IDLE", "S: + idling", "S: * 5 EXISTS", "C: DONE",
                     "S: A6 OK Idle done"},
                    select_answer(7, 5, 6),
                    {"C: A8 IDLE", "S: + idling", "STALL"}}),
            3,
            {"Bonjour"},
            {2},
            1},
        // Updates the server sends on its own during the FETCH of new mail (labels, a thread
        // id, by UID or by number alone), before and after the answers, are no new mail: the
        // answer makes the row, and a message marked read elsewhere after it is not notified.
        CycleCase{
            "updates of the server's own during the fetch",
            joined({select_answer(2, 3, 4),
                    {"C: A3 IDLE", "S: + idling", "S: * 5 EXISTS", "C: DONE", "S: A3 OK Idle done"},
                    select_answer(4, 5, 6),
                    {"C: A5 UID FETCH 4:* *", "S: * 4 FETCH (UID 4 X-GM-LABELS (\\Inbox) FLAGS ())",
                     "S: * 3 FETCH (X-GM-THRID 7 FLAGS (\\Seen))"},
                    fetched(4, 4, "ami", "Bonjour"),
                    fetched(5, 5, "ami", "Salut"),
                    {"S: * 5 FETCH (UID 5 X-GM-MSGID 9 FLAGS (\\Seen))",
                     "S: * 4 FETCH (X-GM-LABELS () FLAGS (\\Seen))", "S: A5 OK Fetched",
                     "C: A6 IDLE", "S: + idling", "STALL"}}),
            2,
            {"Bonjour"},
            {1},
            0},
        // The link drops while the new messages' summaries arrive: nothing of them was handled,
        // so the next connection fetches them again from the same UID on, and each is sorted,
        // notified and announced once.
        CycleCase{
            "the link dropped during the FETCH",
            joined({select_answer(2, 3, 4),
                    {"C: A3 IDLE", "S: + idling", "S: * 5 EXISTS", "C: DONE", "S: A3 OK Idle done"},
                    select_answer(4, 5, 6),
                    {"C: A5 UID FETCH 4:* *"},
                    fetched(4, 4, "ami", "Bonjour"),
                    {"X"}}),
            2,
            {"Bonjour"},
            {2},
            1,
            joined({select_answer(2, 5, 6),
                    {"C: A3 UID FETCH 4:* *"},
                    fetched(4, 4, "ami", "Bonjour"),
                    fetched(5, 5, "promo", "Soldes"),
                    {"S: A3 OK Fetched", "C: A4 IDLE", "S: + idling", "STALL"}})},
        // A server that keeps telling the same count: no event, nothing notified, sorted or
        // logged, however many times it wakes the watcher.
        CycleCase{
            "a flood of EXISTS with nothing new",
            joined({select_answer(2, 3, 4),
                    {"C: A3 IDLE", "S: + idling", "S: * 3 EXISTS", "S: * 3 EXISTS", "C: DONE",
                     "S: A3 OK Idle done"},
                    select_answer(4, 3, 4),
                    {"C: A5 IDLE", "S: + idling", "S: * 3 EXISTS", "C: DONE", "S: A5 OK Idle done"},
                    select_answer(6, 3, 4),
                    {"C: A7 IDLE", "S: + idling", "S: * 3 EXISTS", "C: DONE", "S: A7 OK Idle done"},
                    select_answer(8, 3, 4),
                    {"C: A9 IDLE", "S: + idling", "STALL"}}),
            4,
            {},
            {},
            0},
        // The INBOX holds UIDs 101 to 103, and the server tells UIDNEXT 104 at every SELECT as
        // mail 104 to 106 comes: each grown count is new mail all the same, looked for from
        // the UID after the last handled. Then a quiet spell, where only the probes are sent.
        CycleCase{
            "a UIDNEXT that stays put while mail comes",
            joined({select_answer(2, 3, 104),
                    wake_and_fetch(3, 4, 104, 104, fetched(4, 104, "ami", "Bonjour")),
                    wake_and_fetch(6, 5, 104, 105, fetched(5, 105, "promo", "Soldes")),
                    wake_and_fetch(9, 6, 104, 106, fetched(6, 106, "ami", "Salut")), quiet(12, 3)}),
            7,
            {"Bonjour", "Salut"},
            {1, 1, 1},
            1,
            {},
            rule_session(5, 105, 104)},
        // The told UIDNEXT goes down at a wake that brings nothing new, and stays there: the
        // next new message is looked for past what was handled, and the old ones are not
        // fetched again.
        CycleCase{"a UIDNEXT lowered without new mail",
                  joined({select_answer(2, 3, 104),
                          wake_and_fetch(3, 3, 102, 104, fetched(3, 103, "ami", "Ancien")),
                          wake_and_fetch(6, 4, 102, 104, fetched(4, 104, "ami", "Bonjour")),
                          quiet(9, 2)}),
                  5,
                  {"Bonjour"},
                  {1},
                  0},
        // The same server, where one message goes as another comes within one wake: the count
        // stays, but the message expunged may hide a new one, looked for at once. No later
        // mail is needed to find it.
        CycleCase{"a UIDNEXT that stays put while a message goes and another comes",
                  joined({select_answer(2, 3, 104),
                          {"C: A3 IDLE", "S: + idling", "S: * 1 EXPUNGE", "S: * 3 EXISTS",
                           "C: DONE", "S: A3 OK Idle done"},
                          select_answer(4, 3, 104),
                          {"C: A5 UID FETCH 104:* *"},
                          fetched(3, 104, "ami", "Bonjour"),
                          {"S: A5 OK Fetched"},
                          quiet(6, 2)}),
                  4,
                  {"Bonjour"},
                  {1},
                  0},
        // One message goes while the UIDNEXT stays put: the wake after it looks for mail hidden
        // behind it, once. Later wakes by flag changes, the count and UIDNEXT unchanged, ask
        // the server nothing more.
        CycleCase{"wakes after an expunge that look for nothing",
                  joined({select_answer(2, 3, 104),
                          {"C: A3 IDLE", "S: + idling", "S: * 1 EXPUNGE", "C: DONE",
                           "S: A3 OK Idle done"},
                          select_answer(4, 2, 104),
                          {"C: A5 UID FETCH 104:* *"},
                          fetched(2, 103, "ami", "Ancien"),
                          {"S: A5 OK Fetched", "C: A6 IDLE", "S: + idling",
                           "S: * 2 FETCH (FLAGS (\\Seen))", "C: DONE", "S: A6 OK Idle done"},
                          select_answer(7, 2, 104),
                          {"C: A8 IDLE", "S: + idling", "S: * 1 FETCH (FLAGS (\\Seen))", "C: DONE",
                           "S: A8 OK Idle done"},
                          select_answer(9, 2, 104),
                          idling(10)}),
                  4,
                  {},
                  {},
                  0},
        // No UIDNEXT, and the INBOX's highest UID not named though it holds mail: nothing tells
        // where new mail begins, and it is asked again after the pause. Taken as UID 1, every
        // message would be sorted and notified as new.
        CycleCase{"a highest UID not named by an INBOX that holds mail",
                  joined({{"C: A2 SELECT \"INBOX\"", "S: * 3 EXISTS", "S: A2 OK Selected",
                           "C: A3 UID FETCH * (UID)", "S: * 3 FETCH (UID x)", "S: A3 OK Fetched",
                           "C: A4 SELECT \"INBOX\"", "S: * 3 EXISTS", "S: A4 OK Selected",
                           "C: A5 UID FETCH * (UID)", "S: * 3 FETCH (UID 103)", "S: A5 OK Fetched"},
                          woken(6, 4),
                          {"C: A7 SELECT \"INBOX\"", "S: * 4 EXISTS", "S: A7 OK Selected",
                           "C: A8 UID FETCH 104:* *"},
                          fetched(4, 104, "ami", "Bonjour"),
                          {"S: A8 OK Fetched"},
                          idling(9)}),
                  2,
                  {"Bonjour"},
                  {1},
                  0}),
    [](const testing::TestParamInfo<CycleCase>& info) {
      return testsupport::case_name(info.param.name);
    });

// Woken again and again with nothing new, the watcher waits longer each time before it asks
// the server again: the pauses between its SELECTs double.
TEST_F(WatcherFaults, AFloodWithNothingNewIsFollowedLessAndLessOften) {
  testsupport::TestCa::shared();
  FakeImapServer server({logged_in(wakes(4, false))});
  WatcherTimings t = fast();
  t.after_data = 100ms;
  t.quiet_backoff = 10s;
  JobHandle watcher = start_watcher(testsupport::test_account(server.port()), t);
  ASSERT_TRUE(served(server, [&] { return server.count_commands("IDLE") >= 5; }));
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  const auto selects = server.command_times("SELECT");
  ASSERT_EQ(selects.size(), 5u);
  // Pauses of 100, 200, 400 and 800 ms: each gap holds at least its pause.
  EXPECT_GE(selects[4] - selects[3], 800ms);
  EXPECT_GE(selects[3] - selects[2], 400ms);
  EXPECT_TRUE(mail_changed().empty());
}

// Servers whose UIDNEXT cannot be believed. The INBOX holds UIDs 10 to 12; UIDs 13 (from "ami")
// and 14 (from "promo") come while the watcher idles. Stars on an old and on a new message reach
// the server on a selection told of them, the rule flags message 14, and the watcher notices
// both new messages, by the INBOX's highest UID where UIDNEXT tells nothing.
struct OddUidnext {
  const char* name;
  std::optional<std::string> first;  // the UIDNEXT of the SELECTs before the new mail, if any
  std::optional<std::string> later;  // and after it
  bool believed_first;               // the first one is believed: the watcher asks no UID
};

void PrintTo(const OddUidnext& c, std::ostream* out) { *out << c.name; }

class WatcherOddUidnext : public WatcherTest, public ::testing::WithParamInterface<OddUidnext> {};

Conversation select_inbox(int tag, int exists, const std::optional<std::string>& uidnext) {
  const std::string t = "A" + std::to_string(tag);
  Conversation script = {"C: " + t + " SELECT \"INBOX\"",
                         "S: * " + std::to_string(exists) + " EXISTS"};
  if (uidnext) script.push_back("S: * OK [UIDNEXT " + *uidnext + "] Predicted next UID");
  script.push_back("S: " + t + " OK Selected");
  return script;
}

Conversation highest_uid_answer(int tag, int sequence, int uid) {
  const std::string t = "A" + std::to_string(tag);
  return {"C: " + t + " UID FETCH * (UID)",
          "S: * " + std::to_string(sequence) + " FETCH (UID " + std::to_string(uid) + ")",
          "S: " + t + " OK Fetched"};
}

Conversation flagged(int tag, int uid) {
  const std::string t = "A" + std::to_string(tag);
  return {"C: " + t + " UID STORE " + std::to_string(uid) + " +FLAGS.SILENT (\\Flagged)",
          "S: " + t + " OK Stored"};
}

TEST_P(WatcherOddUidnext, NewMailIsNoticedSortedAndStarred) {
  const OddUidnext& c = GetParam();
  testsupport::TestCa::shared();
  flag_promos();
  Conversation watcher = select_inbox(2, 3, c.first);
  int tag = 3;
  if (!c.believed_first) watcher = joined({watcher, highest_uid_answer(tag++, 3, 12)});
  const std::string fetch = "A" + std::to_string(tag + 2);
  watcher = joined({watcher,
                    woken(tag, 5),
                    select_inbox(tag + 1, 5, c.later),
                    {"C: " + fetch + " UID FETCH 13:* *"},
                    fetched(4, 13, "ami", "Bonjour"),
                    fetched(5, 14, "promo", "Soldes"),
                    {"S: " + fetch + " OK Fetched"},
                    idling(tag + 3)});
  // The account's session: a star on message 12, the rule on 14, a star on 13. A UID past what
  // the selection was told of (its UIDNEXT, or the highest UID it was seen to hold) selects the
  // INBOX again, and asks its highest UID before the UID would be refused; a selection whose
  // UIDNEXT says nothing asks it at once.
  Conversation account_session = select_inbox(2, 3, c.first);
  int at = 3;
  if (!c.believed_first) {
    account_session = joined({account_session, highest_uid_answer(at++, 3, 12)});
  }
  account_session =
      joined({account_session, flagged(at, 12), select_inbox(at + 1, 5, c.later),
              highest_uid_answer(at + 2, 5, 14), flagged(at + 3, 14), flagged(at + 4, 13)});
  FakeImapServer server({logged_in(watcher)});
  FakeImapServer account_server({logged_in(account_session)});
  engine.rebuild({testsupport::test_account(account_server.port())}, {});
  const auto star = [&](std::uint32_t uid) {
    return testsupport::on_account(engine, pool, "a1", [uid](AccountSlot& slot, auto stop) {
      return set_flags(slot, "INBOX", {uid}, "\\Flagged", true, stop);
    });
  };
  EXPECT_EQ(star(12), nullptr);
  JobHandle running = start_watcher(testsupport::test_account(server.port()), fast());
  // The last IDLE comes once the new mail was handled, its rule included.
  ASSERT_TRUE(served({&server, &account_server}, [&] {
    return server.count_commands("IDLE") >= 2;
  })) << testing::PrintToString(server.mismatches());
  EXPECT_EQ(star(13), nullptr);
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  EXPECT_TRUE(account_server.mismatches().empty()) << account_server.mismatches().front();
  EXPECT_EQ(account_server.count_commands("UID STORE"), 3);
  EXPECT_EQ(bodies(notices()), std::vector<std::string>{"Bonjour"});
  std::vector<std::uint64_t> announced;
  for (const auto& change : mail_changed()) announced.push_back(change["newMessages"]);
  EXPECT_EQ(announced, std::vector<std::uint64_t>{2});
  EXPECT_EQ(rules_log().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WatcherOddUidnext,
    ::testing::Values(OddUidnext{"UIDNEXT 0", "0", "0", false},
                      OddUidnext{"no UIDNEXT", std::nullopt, std::nullopt, false},
                      OddUidnext{"UIDNEXT 4294967295", "4294967295", "4294967295", false},
                      // 11 comes after UID 12 was given, to the watcher and to the session.
                      OddUidnext{"a UIDNEXT below a UID given", "13", "11", true}),
    [](const testing::TestParamInfo<OddUidnext>& info) {
      return testsupport::case_name(info.param.name);
    });

// The FETCH of the new mail refused once on a link that holds: the next cycle asks again
// after the pause, without waiting for the server to say something more, and the mail is
// handled once.
TEST_F(WatcherFaults, AFetchOfNewMailRefusedIsAskedAgainAfterThePause) {
  testsupport::TestCa::shared();
  FakeImapServer server({logged_in(joined({select_answer(2, 3, 4),
                                           woken(3, 4),
                                           select_answer(4, 4, 5),
                                           {"C: A5 UID FETCH 4:* *", "S: A5 NO Try again later"},
                                           select_answer(6, 4, 5),
                                           {"C: A7 UID FETCH 4:* *"},
                                           fetched(4, 4, "ami", "Bonjour"),
                                           {"S: A7 OK Fetched"},
                                           idling(8)}))});
  // The pause's bound is the product's; IDLE alone would wait minutes for the server.
  WatcherTimings t;
  t.after_data = 50ms;
  t.limits.connect = 5s;
  t.limits.io = 5s;
  ASSERT_LT(t.quiet_backoff, 20s);
  JobHandle running = start_watcher(testsupport::test_account(server.port()), t);
  ASSERT_TRUE(served(server, [&] { return server.count_commands("IDLE") >= 2; }))
      << testing::PrintToString(server.mismatches());
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  EXPECT_EQ(bodies(notices()), std::vector<std::string>{"Bonjour"});
  ASSERT_EQ(mail_changed().size(), 1u);
  EXPECT_EQ(mail_changed()[0]["newMessages"], 1);
}

// New mail at each of eight wakes in a row: each cycle that found some brings the pause back to
// its start, so that all of it is noticed within the wait. Were the pause to double at each
// wake, as it does when nothing is new, the last would come only after some fifty seconds.
TEST_F(WatcherFaults, NewMailAtEachWakeKeepsThePauseShort) {
  testsupport::TestCa::shared();
  constexpr int kWakes = 8;
  FakeImapServer server({logged_in(wakes(kWakes, true))});
  WatcherTimings t = fast();
  t.after_data = 200ms;
  t.quiet_backoff = 1h;
  JobHandle running = start_watcher(testsupport::test_account(server.port()), t);
  ASSERT_TRUE(served(server, [&] { return server.count_commands("IDLE") > kWakes; }))
      << "the last new mail was not noticed within the wait";
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  EXPECT_EQ(notices().size(), static_cast<std::size_t>(kWakes));
}

// The pause before the next cycle once IDLE ended on the server's data: it doubles after each
// such wake that found nothing new, up to its bound, and is back to its start once new mail comes
// or an IDLE ended quietly.
TEST(WatcherPause, GrowsOnEmptyWakesAndComesBackWithNewMail) {
  struct Wake {
    bool found_new;
    bool by_data;
  };
  constexpr Wake kEmpty{false, true}, kNewMail{true, true}, kQuiet{false, false};
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    std::vector<Wake> wakes;
    std::vector<long> pauses;  // ms, after each
  } cases[] = {
      {"empty wakes double it", 1000ms, {kEmpty, kEmpty, kEmpty}, {200, 400, 800}},
      {"up to its bound",
       1000ms,
       {kEmpty, kEmpty, kEmpty, kEmpty, kEmpty},
       {200, 400, 800, 1000, 1000}},
      {"new mail brings it back", 1000ms, {kEmpty, kEmpty, kNewMail, kEmpty}, {200, 400, 100, 200}},
      {"a quiet IDLE brings it back", 1000ms, {kEmpty, kEmpty, kQuiet}, {200, 400, 100}},
      {"a bound below the start", 50ms, {kEmpty, kEmpty}, {100, 100}},
  };
  for (const auto& c : cases) {
    WatcherTimings t;
    t.after_data = 100ms;
    t.quiet_backoff = c.bound;
    DataPause pause(t);
    std::vector<long> pauses;
    for (const Wake& wake : c.wakes) {
      pauses.push_back(static_cast<long>(pause.after_cycle(wake.found_new, wake.by_data).count()));
    }
    EXPECT_EQ(pauses, c.pauses) << c.name;
  }
}

// A server that refuses IDLE: a new pass, with its cycle, after each pause; with nothing new,
// none tells the pages.
TEST_F(WatcherFaults, WithoutIdleANewPassAfterEachPause) {
  testsupport::TestCa::shared();
  const Conversation refused = with_select({"C: A3 IDLE", "S: A3 BAD Unknown command"});
  FakeImapServer server({refused, refused, refused});
  JobHandle watcher = start_watcher(testsupport::test_account(server.port()), fast());
  ASSERT_TRUE(served(server, [&] { return server.count_commands("IDLE") >= 3; }));
  EXPECT_GE(server.connections(), 3);
  // The passes wait their pause: they never run back to back.
  const auto at = server.command_times("SELECT");
  ASSERT_GE(at.size(), 3u);
  EXPECT_GE(at[2] - at[1], fast().retry);
  EXPECT_TRUE(mail_changed().empty());
  EXPECT_TRUE(server.mismatches().empty());
}

// A server that stops answering while the watcher idles: the probe's DONE goes unanswered, the
// connection's deadline ends it, and the watcher connects again.
TEST_F(WatcherFaults, ASilentServerDuringIdleIsNoticed) {
  testsupport::TestCa::shared();
  const Conversation silent = with_select({"C: A3 IDLE", "S: + idling", "STALL"});
  FakeImapServer server({silent, silent});
  WatcherTimings t = fast();
  t.idle_probe = 200ms;
  t.limits.io = 300ms;
  JobHandle watcher = start_watcher(testsupport::test_account(server.port()), t);
  ASSERT_TRUE(served(server, [&] { return server.connections() >= 2; }));
  const auto received = server.received();
  EXPECT_NE(std::find(received.begin(), received.end(), "DONE"), received.end());
}

// The probe's DONE answered: the same IDLE goes on, with no new cycle, until the renewal.
TEST_F(WatcherFaults, AnAnsweringServerKeepsItsIdleUntilTheRenewal) {
  testsupport::TestCa::shared();
  FakeImapServer server(
      {with_select({"C: A3 IDLE", "S: + idling", "C: DONE", "S: A3 OK Idle done", "C: A4 IDLE",
                    "S: + idling", "C: DONE", "S: A4 OK Idle done", "C: A5 SELECT \"INBOX\"",
                    "S: * 3 EXISTS", "S: * OK [UIDNEXT 4] Predicted next UID", "S: A5 OK Selected",
                    "C: A6 IDLE", "S: + idling", "STALL"})});
  WatcherTimings t = fast();
  t.idle_probe = 150ms;
  t.idle_renewal = 300ms;
  JobHandle watcher = start_watcher(testsupport::test_account(server.port()), t);
  ASSERT_TRUE(served(server, [&] { return server.count_commands("IDLE") >= 3; }));
  EXPECT_EQ(server.count_commands("SELECT"), 2);
  EXPECT_EQ(server.connections(), 1);
  // The renewal's cycle found nothing new.
  EXPECT_TRUE(mail_changed().empty());
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

// Stopped while it idles (the account deleted or changed), while it waits to reconnect, or
// while it connects to a server that never answers: it ends without waiting for a deadline.
TEST_F(WatcherFaults, AStopEndsItWhereverItWaits) {
  testsupport::TestCa::shared();
  struct Case {
    const char* name;
    Conversation conversation;
    std::function<bool(const FakeImapServer&)> ready;
  } cases[] = {
      {"idling", with_select({"C: A3 IDLE", "S: + idling", "STALL"}),
       [](const FakeImapServer& s) { return s.count_commands("IDLE") == 1; }},
      {"pausing after a failure", logged_in({"C: A2 SELECT \"INBOX\"", "S: A2 NO Nope"}),
       [](const FakeImapServer& s) { return s.wait_until_ended(1, 0ms); }},
      {"connecting", {"STALL"}, [](const FakeImapServer& s) { return s.connections() == 1; }},
  };
  for (auto& c : cases) {
    FakeImapServer server({c.conversation});
    WatcherTimings t = fast();
    t.retry = 60s;
    t.limits.io = 60s;
    JobHandle watcher = start_watcher(testsupport::test_account(server.port()), t);
    ASSERT_TRUE(served(server, [&] { return c.ready(server); })) << c.name;
    std::this_thread::sleep_for(50ms);
    watcher.stop();
    // Half its deadlines (a minute each): a stop that waited one out would pass it.
    EXPECT_TRUE(watcher.wait(30s)) << c.name;
  }
}

// The Engine stops the watcher of a deleted or changed account; the new one starts at once.
TEST_F(WatcherFaults, RebuildsStopTheWatchersOfChangedAndDeletedAccounts) {
  testsupport::TestCa::shared();
  const Conversation idling = with_select({"C: A3 IDLE", "S: + idling", "STALL"});
  FakeImapServer server({idling, idling});
  std::vector<JobHandle> started;
  auto sync = [&](std::vector<settings::Account> accounts) {
    engine.rebuild(std::move(accounts), [&](const settings::Account& account) {
      started.push_back(start_watcher(account, fast()));
      return started.back();
    });
  };
  settings::Account account = testsupport::test_account(server.port());
  sync({account});
  ASSERT_TRUE(served(server, [&] { return server.count_commands("IDLE") == 1; }));
  account.password = "changed";
  sync({account});
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(started[0].wait(testsupport::kWaitLimit));
  EXPECT_FALSE(started[1].ended());
  sync({});
  EXPECT_TRUE(started[1].wait(testsupport::kWaitLimit));
}

}  // namespace
}  // namespace ovmail::mail
