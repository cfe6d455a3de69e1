// The exact commands of moves, deletions, flags, the folder-wide commands, searches and sender
// actions, and the refusals that send nothing, on the scripted server.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "mail/cache.h"
#include "mail/changes.h"
#include "mail/engine.h"
#include "mail/folder_commands.h"
#include "mail/folders.h"
#include "mail/list_commands.h"
#include "mail/search.h"
#include "mail/sender_actions.h"
#include "mail/session.h"
#include "support/case_name.h"
#include "support/fake_host.h"
#include "support/fake_imap_server.h"
#include "support/queued.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace ovmail::mail {
namespace {

using std::chrono::milliseconds;
using testsupport::Conversation;
using testsupport::FakeImapServer;
using testsupport::greeting;

// Drives the mail commands against a scripted IMAP server and checks both the exact lines the
// client sends and the answer each command gives. Each script is a list of lines: "C:" lines are
// what the client must send, "S:" lines are what the server answers, and a few other markers set
// how the server sends data. A WireCase pairs such a script with the (path, role) folder list put
// on the account slot, a command run through the wrappers below, and the expected JSON or error
// text. The Wire test also counts the commands received, the connections made and whether the
// session outlived the command. The Flood tests feed endless untagged data and check that a
// command ends at its bound and that the next command reconnects. kFull offers MOVE and UIDPLUS,
// and kBare offers neither.
const std::string kFull = "IMAP4rev1 LITERAL+ UIDPLUS MOVE IDLE";
const std::string kBare = "IMAP4rev1 LITERAL+ IDLE";  // neither MOVE nor UIDPLUS
using Folders = std::vector<std::pair<std::string, std::string>>;
// Folders kept under "INBOX." with roles; "INBOX.Clients" has no role, so it serves as a plain
// parent for the create cases and as the match for the name lookup by " clients ".
const Folders kInboxDot = {{"INBOX", "inbox"}, {"INBOX.Sent", "sent"}, {"INBOX.Clients", ""}};
// "Corbeille" holds the trash role here, so every trash, delete and block case below moves to it
// or expunges in it, and "Archives" is the merge target for the archive role.
const Folders kWithTrash = {{"INBOX", "inbox"}, {"Archives", "archive"}, {"Corbeille", "trash"}};

// Prefixes a greeting that offers `capabilities` and the A1 login to the lines that follow, so
// every command a case scripts is tagged from A2 on.
Conversation session(const std::string& capabilities, Conversation rest) {
  Conversation script = {greeting(capabilities), "C: A1 LOGIN \"me\" \"secret\"",
                         "S: A1 OK Logged in"};
  // The rest is appended after the login because the server plays the lines in order.
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}

// A SELECT of INBOX tagged A<tag>, answered with `exists` messages and no UIDNEXT; for example,
// select_inbox(2, 0) scripts an empty INBOX.
Conversation select_inbox(int tag, int exists) {
  std::string t = "A" + std::to_string(tag);
  return {"C: " + t + " SELECT \"INBOX\"", "S: * " + std::to_string(exists) + " EXISTS",
          "S: " + t + " OK [READ-WRITE] Select completed"};
}

// The same, with the UIDNEXT the server gives.
Conversation select_inbox(int tag, int exists, const std::string& uidnext) {
  // Builds the plain SELECT first, then adds the UIDNEXT line to it.
  Conversation script = select_inbox(tag, exists);
  // The line goes in at index 2, after the EXISTS and before the tagged OK. For example, (2, 5,
  // "12") gives A2 SELECT, "* 5 EXISTS", "[UIDNEXT 12]" and then "A2 OK". The value stays text, so
  // "0" and "4294967295" reach the client exactly as written.
  script.insert(script.begin() + 2, "S: * OK [UIDNEXT " + uidnext + "] Predicted next UID");
  return script;
}

// The folder's highest UID asked after the SELECT: 7, the fifth message.
const Conversation kLastUid7 = {"C: A3 UID FETCH * (UID)", "S: * 5 FETCH (UID 7)",
                                "S: A3 OK Fetch completed"};

// The listing after a change: one sent folder, which asks for no unread count.
Conversation listing(int tag) {
  // The tag is a parameter so the listing can follow however many commands came before it, such as
  // listing(3) after a CREATE or listing(5) after SELECT, CLOSE and RENAME.
  std::string t = "A" + std::to_string(tag);
  // The "." delimiter in the answer matches the INBOX. layout of kInboxDot.
  return {"C: " + t + " LIST \"\" \"*\"", "S: * LIST (\\Sent) \".\" INBOX.Sent",
          "S: " + t + " OK List completed"};
}

// Takes the left side by value and appends the right, so cases can chain select_inbox(...) +
// Conversation{...} + listing(n) without mutating either source.
Conversation operator+(Conversation a, const Conversation& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Holds what each command needs. The destructor stops the pool before any member is destroyed, and
// `pool` is declared last, so it is destroyed first; its tasks never outlive the engine, slot or
// host they use.
struct Fixture {
  // A command still running here is stopped, so that a server that never stops talking cannot
  // hold the pool's join.
  ~Fixture() { pool.stop(); }
  // Rebuilt by each test from a test account that points at the scripted server's port.
  Engine engine;
  // Set by the tests to the slot the engine builds for "a1". After the command, the tests read its
  // session and selection from here.
  std::shared_ptr<AccountSlot> slot;
  // Passed only to sort_sender and block_sender, which take a host as well as the engine.
  testsupport::FakeHost host;
  // Passed by the wrappers as the wait for each outcome; the Flood tests set it to 20 s or 30 s to
  // sit far above the bounds under test.
  std::chrono::seconds limit{60};  // for each command's answer
  WorkerPool pool;                 // last: joined before what its tasks use goes
};

// The commands as the command table runs them: their checks, then the account's queue.
using Uids = std::vector<std::uint32_t>;
using Work = std::function<Json(AccountSlot&, std::stop_token)>;
// Runs `work` as a command of `account` through the test support's queue helper, with f.limit as
// the wait. A failure reaches the caller as an exception, and the tests catch it as Error or
// std::exception.
Json queued(Fixture& f, const std::string& account, Work work) {
  return testsupport::on_account(f.engine, f.pool, account, std::move(work), f.limit);
}
Json set_flags(Fixture& f, const std::string& account, const std::string& folder, Uids uids,
               const std::string& flag, bool on) {
  // The flag name is mapped by imap_flag in the capture, as the lambda is built and before queued
  // does anything. This is why the case with flag "Seen" and unknown account "zz" answers "Drapeau
  // inconnu", while "seen" goes through in another case. The folder, UIDs and flag are captured by
  // value.
  return queued(f, account, [folder, uids, flag = imap_flag(flag), on](AccountSlot& s, auto stop) {
    return mail::set_flags(s, folder, uids, flag, on, stop);
  });
}
// Unlike set_flags, this and the wrappers below capture their arguments by reference and pass them
// unchanged to the library call.
Json move_messages(Fixture& f, const std::string& account, const std::string& folder, Uids uids,
                   const std::string& target) {
  // An empty `uids`, or a target equal to the folder, returns "null" with no connection, as the
  // cases with an empty script show.
  return queued(f, account, [&](AccountSlot& s, auto stop) {
    return mail::move_messages(s, folder, uids, target, stop);
  });
}
// Moves to the first folder whose role is trash, or stores \Deleted and expunges when `folder` is
// itself that trash; with no folder list it fails before connecting.
Json delete_messages(Fixture& f, const std::string& account, const std::string& folder, Uids uids) {
  return queued(f, account, [&](AccountSlot& s, auto stop) {
    return mail::delete_messages(s, folder, uids, stop);
  });
}
// Marks every message \Deleted by sequence range 1:* and expunges, answering the count from the
// SELECT; an empty folder is only selected and answers 0.
Json folder_empty(Fixture& f, const std::string& account, const std::string& folder) {
  return queued(f, account,
                [&](AccountSlot& s, auto stop) { return mail::folder_empty(s, folder, stop); });
}
// One STORE 1:* +FLAGS.SILENT (\Seen) after the SELECT, answered with null.
Json folder_mark_read(Fixture& f, const std::string& account, const std::string& folder) {
  return queued(f, account,
                [&](AccountSlot& s, auto stop) { return mail::folder_mark_read(s, folder, stop); });
}
// Searches ALL, then moves the UIDs to the trash in chunks, or deletes them in chunks when the
// folder is the trash; the cases check both the count it answers and the cache it leaves.
Json folder_trash_all(Fixture& f, const std::string& account, const std::string& folder) {
  return queued(f, account,
                [&](AccountSlot& s, auto stop) { return mail::folder_trash_all(s, folder, stop); });
}
// A missing parent and an empty parent text differ: "Acme" with std::nullopt is created as "Acme",
// but with std::string() it is created as "/Acme".
Json folder_create(Fixture& f, const std::string& account, const std::string& name,
                   std::optional<std::string> parent) {
  return queued(f, account, [&](AccountSlot& s, auto stop) {
    return mail::folder_create(s, name, parent, stop);
  });
}
// The new name keeps the old path's parent, so "INBOX.Clients.Acme" renamed to "Acme Corp" becomes
// "INBOX.Clients.Acme Corp", and a listing follows.
Json folder_rename(Fixture& f, const std::string& account, const std::string& path,
                   const std::string& name) {
  return queued(f, account, [&](AccountSlot& s, auto stop) {
    return mail::folder_rename(s, path, name, stop);
  });
}
// Moves what `path` holds into the folder with `role`, then deletes `path`; naming the role's own
// folder or a role no folder holds fails before connecting.
Json folder_merge(Fixture& f, const std::string& account, const std::string& path,
                  const std::string& role) {
  return queued(f, account,
                [&](AccountSlot& s, auto stop) { return mail::folder_merge(s, path, role, stop); });
}
Json search(Fixture& f, const std::string& account, const std::string& folder,
            const std::string& text) {
  // The text is searched in SUBJECT, FROM, TO and BODY under three ORs. ASCII text goes quoted and
  // escaped, other text goes as LITERAL+ literals under CHARSET UTF-8, and CR or LF is refused
  // before sending.
  return queued(f, account,
                [&](AccountSlot& s, auto stop) { return mail::search(s, folder, text, stop); });
}
Json search_all(Fixture& f, const std::string& text) {
  // Runs the search over every account of the engine. The result arrives through `done`, and
  // outcome_of waits up to f.limit for it. A folder that fails is left out, so a refused text
  // answers "[]" rather than an error.
  return testsupport::outcome_of<Json>(
      [&](Done<Json> done) { mail::search_all(f.engine, f.pool, f.pool.stop_token(), text, done); },
      f.limit);
}
Json sort_sender(Fixture& f, const std::string& account, const std::string& address,
                 const std::string& folder_name) {
  // Same completion style as search_all, but without passing f.limit to outcome_of.
  return testsupport::outcome_of<Json>([&](Done<Json> done) {
    // The address is checked before anything is sent or stored: one with "\n" fails with
    // "validate: invalid character in input".
    mail::sort_sender(f.engine, f.pool, f.pool.stop_token(), f.host, account, address, folder_name,
                      done);
  });
}
Json block_sender(Fixture& f, const std::string& account, const std::string& address, bool domain) {
  return testsupport::outcome_of<Json>([&](Done<Json> done) {
    mail::block_sender(f.engine, f.pool, f.pool.stop_token(), f.host, account, address, domain,
                       done);
  });
}

// One row: what the server offers and answers, what the command does, what it answers.
// The search of "x" in the INBOX of three messages, matching 2 and 3, and the FETCH of both
// (tag `tag`): message 2 holds a subject of 70,000 bytes, past what one item may be.
Conversation search_with_a_long_subject(int tag) {
  // In order, the search tag is tag + 1 and the FETCH tag is tag + 2, so a call with 2 uses A2 to
  // A4 and a second call with 5 uses A5 to A7.
  const std::string t = "A" + std::to_string(tag);
  // The FETCH names UID 3 before 2, highest first; message 3's answer is complete, while message
  // 2's envelope opens with the 70,000-byte literal that the following markers send.
  return select_inbox(tag, 3) +
         Conversation{"C: A" + std::to_string(tag + 1) +
                          " UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"",
                      "S: * SEARCH 2 3",
                      "S: A" + std::to_string(tag + 1) + " OK Search completed",
                      "C: A" + std::to_string(tag + 2) + " UID FETCH 3,2 *",
                      "R: * 2 FETCH (UID 2 FLAGS () ENVELOPE (NIL {70000}\r\n",
                      "BULK: 70000",
                      "S:  NIL NIL NIL NIL NIL NIL NIL NIL))",
                      "S: * 3 FETCH (UID 3 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
                      "RFC822.SIZE 10 ENVELOPE (NIL \"s\" ((\"A\" NIL \"a\" \"x.fr\")) NIL NIL NIL "
                      "NIL NIL NIL NIL) BODY[HEADER.FIELDS (CONTENT-TYPE)] {2}",
                      "S: ",
                      "S: )",
                      "S: A" + std::to_string(tag + 2) + " OK Fetch completed"};
}

// One row of the parameterized Wire test.
struct WireCase {
  // Shown by PrintTo and turned into the test's name by case_name.
  const char* name;
  // An empty script also sets the expected connection count to 0.
  Conversation script;  // empty: no connection may be made
  Folders folders;      // the slot's (path, role) list before the command
  // Runs the operation under test against the fixture that SendsExactlyTheseCommands has set up.
  std::function<Json(Fixture&)> command;
  // Compared with the dump_json of the result, so a JSON string keeps its quotes, for example
  // "\"INBOX.Clients\"", while an error is its bare what() text.
  std::string answer;             // the JSON answer, or the error text
  // Compared with whether slot->session is non-null after the command.
  bool session_kept;              // false: the command dropped the session (or never made one)
  // Played as the server's second connection; the test then expects two connections.
  Conversation reconnected = {};  // the script of a second connection, when one is made
};

// Lets gtest print a failing row by its name instead of the bytes of its fields.
void PrintTo(const WireCase& c, std::ostream* out) { *out << c.name; }

// Each row runs in a test that derives from TempHomeTest; the cache written by
// trash_all_with_cache goes through this set-up.
class Wire : public testsupport::TempHomeTest, public testing::WithParamInterface<WireCase> {};

// Both ends are included, so range(1, 1200) holds 1,200 UIDs, and range(501, 1000) holds the
// second chunk of 500.
std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t uid = first; uid <= last; ++uid) uids.push_back(uid);
  return uids;
}

// Counts down from `first` to `last` inclusive. descending(450, 151) yields 300 UIDs, the 300
// highest of 450, in the order the search's FETCH names them.
std::vector<std::uint32_t> descending(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> uids;
  for (std::uint32_t uid = first; uid >= last; --uid) uids.push_back(uid);
  return uids;
}

// Builds the expected set text with the same uid_set_string the commands use, so the scripts
// follow its format, whatever it is, instead of restating it.
std::string joined(const std::vector<std::uint32_t>& uids) { return uid_set_string(uids); }

// Plays the row's scripts, runs its command and checks the answer, the server's mismatches, the
// number of commands received, the connections and the session left on the slot.
TEST_P(Wire, SendsExactlyTheseCommands) {
  const WireCase& c = GetParam();
  std::vector<Conversation> scripts = {c.script};
  // The second script is given to the server only when the row has one; it serves the reconnection
  // after a broken first connection.
  if (!c.reconnected.empty()) scripts.push_back(c.reconnected);
  FakeImapServer server(scripts);
  Fixture f;
  settings::Account account = testsupport::test_account(server.port());
  // A single account is built from the server's port; its slot is found as "a1" below.
  f.engine.rebuild({account}, {});
  f.slot = f.engine.slot("a1");
  // Two bounds of 2,000 ms are set on the slot, short enough that no case waits long on the
  // server.
  f.slot->limits = {milliseconds(2000), milliseconds(2000)};
  // Setting the folder list directly spares each case a LIST. An empty list stands for an account
  // never listed, which the trash cases refuse with "Aucune corbeille trouvée sur ce compte".
  f.slot->folders = c.folders;

  std::string answer;
  // Values and errors end up in one string, so a single EXPECT_EQ covers both kinds of row.
  try {
    answer = dump_json(c.command(f));
  } catch (const Error& e) {
    answer = e.what();
  }
  EXPECT_EQ(answer, c.answer);
  // Each line the server got out of script order, or in place of another, is reported as its own
  // failure.
  for (const auto& mismatch : server.mismatches()) ADD_FAILURE() << mismatch;
  // The expected count is the "C:" lines of every script played, so a command sent beyond the
  // script, or one left unsent, fails here even when the answer matches.
  long expected = 0;
  for (const auto& script : scripts) {
    expected += std::count_if(script.begin(), script.end(),
                              [](const std::string& line) { return line.starts_with("C: "); });
  }
  EXPECT_EQ(static_cast<long>(server.received().size()), expected);
  // Zero connections when the first script is empty; otherwise one per script, that is 1 or 2.
  EXPECT_EQ(server.connections(), static_cast<int>(c.script.empty() ? 0 : scripts.size()));
  // A row with false covers both a command that dropped its session on a failure and one that
  // never made a session.
  EXPECT_EQ(f.slot->session != nullptr, c.session_kept);
  if (c.script.empty()) {
    EXPECT_EQ(server.connections(), 0);
  }
}

// The UIDs 1 to 1,200, which make three chunks of 500, 500 and 200.
const std::vector<std::uint32_t> k1200 = range(1, 1200);

// folder_trash_all over a cached list of UIDs 1, 2 and 1300: the answer or error, then the
// UIDs left in the cache.
Json trash_all_with_cache(Fixture& f) {
  // Three cached summaries with only their UIDs set. UID 1300 lies outside the server's 1 to
  // 1,200, so the cache shows which UIDs the trashing removed.
  std::vector<Summary> cached(3);
  cached[0].uid = 1;
  cached[1].uid = 2;
  cached[2].uid = 1300;
  // Stored before the command, so the command starts from this cache.
  store_cached_summaries("a1", "INBOX", cached);
  std::string answer;
  try {
    answer = dump_json(folder_trash_all(f, "a1", "INBOX"));
  } catch (const Error& e) {
    answer = e.what();
  }
  std::string left;
  // value() requires that a cache for INBOX can still be loaded after the command, whether it
  // succeeded or failed.
  auto kept = load_cached_summaries("a1", "INBOX");
  // Joins the UIDs left with commas. After all three chunks succeed, "[1300]" remains. When the
  // second chunk fails, "[1,2,1300]" remains, even though the first chunk was moved.
  for (const auto& s : kept.value()) {
    left += (left.empty() ? "" : ",") + std::to_string(s.uid);
  }
  // Returned as one JSON string, so the expected text in the rows is quoted: "\"1200 (cache:
  // [1300])\"".
  return Json(answer + " (cache: [" + left + "])");
}

// The untagged SEARCH line that lists `uids`, such as "S: * SEARCH 1 2" for {1, 2}, or "S: *
// SEARCH" when none match.
std::string search_answer(const std::vector<std::uint32_t>& uids) {
  std::string line = "S: * SEARCH";
  for (auto uid : uids) line += " " + std::to_string(uid);
  return line;
}

// A real folder's size: Dovecot answers UID SEARCH ALL on it with one 1,078,903-byte line.
constexpr std::uint32_t kBig = 170'000;
// Every UID from 1 to 170,000, both as the search answer and as the set that gets chunked.
const std::vector<std::uint32_t> kBigFolder = range(1, kBig);

// Each command of `commands` for each chunk of 500 UIDs, tagged from `tag` on and answered OK;
// "{}" in a command stands for the chunk's set.
Conversation per_chunk(int tag, const std::vector<std::uint32_t>& uids,
                       const std::vector<std::string>& commands) {
  // For each chunk, scripts each command in `commands`, with the chunk's set in place of "{}" and
  // an OK answer. Tags run on from `tag`, so 170,000 UIDs with two commands each make 340 chunks
  // and 680 commands, A4 to A683.
  Conversation script;
  for (std::size_t first = 0; first < uids.size(); first += kChunk) {
    // The chunk ends at kChunk past `first` or at the end of `uids`, whichever comes first, so the
    // last chunk may be short, like the 200 of 1,200.
    std::vector<std::uint32_t> chunk(
        uids.begin() + static_cast<long>(first),
        uids.begin() + static_cast<long>(std::min(first + kChunk, uids.size())));
    // `command` is taken by value so that its "{}" is replaced in a copy, and the pattern stays
    // whole for the next chunk.
    for (std::string command : commands) {
      // Every pattern must hold "{}": the replacement starts where find points.
      command.replace(command.find("{}"), 2, joined(chunk));
      std::string t = "A" + std::to_string(tag++);
      script.push_back("C: " + t + " " + command);
      script.push_back("S: " + t + " OK done");
    }
  }
  return script;
}

// Folders whose search answer is one line of 170,000 UIDs. A search still fetches only the 300
// highest, 170,000 down to 169,701. Trashing inside the trash sends UID STORE and UID EXPUNGE per
// chunk. Blocking a sender sends UID MOVE per chunk to "Corbeille". Each answers with the count of
// UIDs, 170000.
INSTANTIATE_TEST_SUITE_P(
    BigFolder, Wire,
    testing::Values(
        WireCase{
            "a search of a big folder takes its one-line answer",
            session(
                kFull,
                select_inbox(2, kBig) +
                    Conversation{
                        "C: A3 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"",
                        search_answer(kBigFolder), "S: A3 OK Search completed",
                        "C: A4 UID FETCH " + joined(descending(kBig, kBig - 299)) + " (UID FLAGS *",
                        "S: A4 OK Fetch completed"}),
            kWithTrash, [](Fixture& f) { return search(f, "a1", "INBOX", "x"); }, "[]", true},
        WireCase{
            "trashing all of a big trash deletes it in chunks",
            session(kFull,
                    Conversation{"C: A2 SELECT \"Corbeille\"", "S: * 170000 EXISTS",
                                 "S: A2 OK Select completed", "C: A3 UID SEARCH ALL",
                                 search_answer(kBigFolder), "S: A3 OK Search completed"} +
                        per_chunk(4, kBigFolder,
                                  {"UID STORE {} +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE {}"})),
            kWithTrash, [](Fixture& f) { return folder_trash_all(f, "a1", "Corbeille"); }, "170000",
            true},
        WireCase{"blocking the sender of a big folder",
                 session(kFull,
                         select_inbox(2, kBig) +
                             Conversation{"C: A3 UID SEARCH FROM \"bulk@shop.fr\"",
                                          search_answer(kBigFolder), "S: A3 OK Search completed"} +
                             per_chunk(4, kBigFolder, {"UID MOVE {} \"Corbeille\""})),
                 kWithTrash,
                 [](Fixture& f) { return block_sender(f, "a1", "bulk@shop.fr", false); }, "170000",
                 true}),
    [](const testing::TestParamInfo<WireCase>& info) {
      // Builds each test's name from the row's sentence.
      return testsupport::case_name(info.param.name);
    });

// The commands one by one. Failures of MOVE, COPY or STORE drop the session, and refusals found
// before connecting make none. For the UIDNEXT rules, take UIDNEXT 8: the set {6, 9} goes whole,
// since 6 lies below 8. The set {9, 12} lies wholly at or past 8, so the last UID is fetched; it
// is 7, both UIDs lie past it, and the command is refused with the session kept. With UIDNEXT 6
// and a last UID of 9, the set {9} goes.
INSTANTIATE_TEST_SUITE_P(
    Commands, Wire,
    testing::Values(
        WireCase{"move with MOVE",
                 session(kFull, select_inbox(2, 5, "12") + Conversation{
                                    "C: A3 UID MOVE 10,11 \"Archives\"", "S: A3 OK Move completed"}),
                 kWithTrash,
                 [](Fixture& f) { return move_messages(f, "a1", "INBOX", {10, 11}, "Archives"); },
                 "null", true},
        WireCase{"move without MOVE copies then deletes those UIDs",
                 session(kBare, select_inbox(2, 5, "12") + Conversation{
                                    "C: A3 UID MOVE 10,11 \"Archives\"", "S: A3 BAD Unknown command",
                                    "C: A4 UID COPY 10,11 \"Archives\"", "S: A4 OK Copy completed",
                                    "C: A5 UID STORE 10,11 +FLAGS.SILENT (\\Deleted)", "S: A5 OK Store completed",
                                    "C: A6 UID EXPUNGE 10,11", "S: A6 BAD Unknown command",
                                    "C: A7 EXPUNGE", "S: * 4 EXPUNGE", "S: A7 OK Expunge completed"}),
                 kWithTrash,
                 [](Fixture& f) { return move_messages(f, "a1", "INBOX", {10, 11}, "Archives"); },
                 "null", true},
        WireCase{"a refused UID EXPUNGE on a server with UIDPLUS is never widened to EXPUNGE",
                 session(kFull, select_inbox(2, 5, "12") + Conversation{
                                    "C: A3 UID MOVE 10 \"Archives\"", "S: A3 NO Quota exceeded",
                                    "C: A4 UID COPY 10 \"Archives\"", "S: A4 OK Copy completed",
                                    "C: A5 UID STORE 10 +FLAGS.SILENT (\\Deleted)", "S: A5 OK Store completed",
                                    "C: A6 UID EXPUNGE 10", "S: A6 NO Mailbox is busy"}),
                 kWithTrash,
                 [](Fixture& f) { return move_messages(f, "a1", "INBOX", {10}, "Archives"); },
                 "no response: Mailbox is busy", false},
        WireCase{"a refused UID EXPUNGE on a server without UIDPLUS falls back to EXPUNGE",
                 session(kBare, select_inbox(2, 5, "12") + Conversation{
                                    "C: A3 UID MOVE 10 \"Archives\"", "S: A3 BAD Unknown command",
                                    "C: A4 UID COPY 10 \"Archives\"", "S: A4 OK Copy completed",
                                    "C: A5 UID STORE 10 +FLAGS.SILENT (\\Deleted)", "S: A5 OK Store completed",
                                    "C: A6 UID EXPUNGE 10", "S: A6 NO Not supported",
                                    "C: A7 EXPUNGE", "S: A7 OK Expunge completed"}),
                 kWithTrash,
                 [](Fixture& f) { return move_messages(f, "a1", "INBOX", {10}, "Archives"); },
                 "null", true},
        WireCase{"a refused copy answers the copy text and drops the session",
                 session(kBare, select_inbox(2, 5, "12") + Conversation{
                                    "C: A3 UID MOVE 10 \"Archives\"", "S: A3 BAD Unknown command",
                                    "C: A4 UID COPY 10 \"Archives\"", "S: A4 NO Mailbox doesn't exist"}),
                 kWithTrash,
                 [](Fixture& f) { return move_messages(f, "a1", "INBOX", {10}, "Archives"); },
                 "Copie vers « Archives » : no response: Mailbox doesn't exist", false},
        WireCase{"moving no message sends nothing", {}, kWithTrash,
                 [](Fixture& f) { return move_messages(f, "a1", "INBOX", {}, "Archives"); },
                 "null", false},
        WireCase{"moving to the same folder sends nothing", {}, kWithTrash,
                 [](Fixture& f) { return move_messages(f, "a1", "INBOX", {3}, "INBOX"); },
                 "null", false},
        WireCase{"a target with a line break is refused before anything is sent", {}, kWithTrash,
                 [](Fixture& f) { return move_messages(f, "a1", "INBOX", {3}, "A\r\nA9 DELETE INBOX"); },
                 "Copie vers « A\r\nA9 DELETE INBOX » : validate: invalid character in input: '\r'", false},
        WireCase{"trashing before any listing sends nothing", {}, {},
                 [](Fixture& f) { return delete_messages(f, "a1", "INBOX", {3}); },
                 "Aucune corbeille trouvée sur ce compte", false},
        WireCase{"trashing moves to the first trash",
                 session(kFull, select_inbox(2, 5, "12") + Conversation{
                                    "C: A3 UID MOVE 3 \"Corbeille\"", "S: A3 OK Move completed"}),
                 Folders{{"INBOX", "inbox"}, {"Corbeille", "trash"}, {"Trash", "trash"}},
                 [](Fixture& f) { return delete_messages(f, "a1", "INBOX", {3}); },
                 "null", true},
        WireCase{"trashing in the trash deletes for good",
                 session(kFull, {"C: A2 SELECT \"Corbeille\"", "S: * 9 EXISTS",
                                 "S: * OK [UIDNEXT 12] Predicted next UID", "S: A2 OK Select completed",
                                 "C: A3 UID STORE 4,8 +FLAGS.SILENT (\\Deleted)", "S: A3 OK Store completed",
                                 "C: A4 UID EXPUNGE 4,8", "S: * 2 EXPUNGE", "S: A4 OK Expunge completed"}),
                 kWithTrash,
                 [](Fixture& f) { return delete_messages(f, "a1", "Corbeille", {4, 8}); },
                 "null", true},
        WireCase{"an unknown flag is refused first, even for an unknown account", {}, kWithTrash,
                 [](Fixture& f) { return set_flags(f, "zz", "INBOX", {1}, "Seen", true); },
                 "Drapeau inconnu", false},
        WireCase{"no UIDs to flag sends nothing", {}, kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {}, "seen", true); },
                 "null", false},
        WireCase{"clearing the flagged mark",
                 session(kFull, select_inbox(2, 9, "12") + Conversation{
                                    "C: A3 UID STORE 3,7 -FLAGS.SILENT (\\Flagged)", "S: A3 OK Store completed"}),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {3, 7}, "flagged", false); },
                 "null", true},
        // A server ignores a UID it has not announced and answers OK: a set wholly past what the
        // selection holds is refused, but only once the folder's last UID is past it too, and a
        // UIDNEXT of 0 says nothing.
        WireCase{"a set partly past the UIDNEXT goes whole",
                 session(kFull, select_inbox(2, 5, "8") + Conversation{
                                    "C: A3 UID STORE 6,9 +FLAGS.SILENT (\\Flagged)", "S: A3 OK Store completed"}),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {6, 9}, "flagged", true); },
                 "null", true},
        WireCase{"a set past the UIDNEXT and the last UID is refused",
                 session(kFull, select_inbox(2, 5, "8") + kLastUid7),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {9, 12}, "flagged", true); },
                 "Message introuvable sur le serveur (supprimé ou déplacé ?)", true},
        WireCase{"a UID past a UIDNEXT that lags behind the last UID goes",
                 session(kFull, select_inbox(2, 3, "6") + Conversation{
                                    "C: A3 UID FETCH * (UID)", "S: * 3 FETCH (UID 9)", "S: A3 OK Fetch completed",
                                    "C: A4 UID STORE 9 +FLAGS.SILENT (\\Flagged)", "S: A4 OK Store completed"}),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {9}, "flagged", true); },
                 "null", true},
        // Without a UIDNEXT to believe (0, none, the last possible UID, one not above the
        // count), the folder's highest UID decides: a set wholly past it is refused, whatever
        // the command; one the folder holds, even in part, goes whole.
        WireCase{"a UIDNEXT of 0: a UID the folder holds goes",
                 session(kFull, select_inbox(2, 5, "0") + kLastUid7 + Conversation{
                                    "C: A4 UID STORE 3 +FLAGS.SILENT (\\Flagged)", "S: A4 OK Store completed"}),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {3}, "flagged", true); },
                 "null", true},
        WireCase{"a UIDNEXT of 0: a star past the last UID is refused",
                 session(kFull, select_inbox(2, 5, "0") + kLastUid7),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {8, 12}, "flagged", true); },
                 "Message introuvable sur le serveur (supprimé ou déplacé ?)", true},
        WireCase{"no UIDNEXT: a read mark past the last UID is refused",
                 session(kFull, select_inbox(2, 5) + kLastUid7),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {9}, "seen", true); },
                 "Message introuvable sur le serveur (supprimé ou déplacé ?)", true},
        WireCase{"a UIDNEXT of 4294967295: a move past the last UID is refused",
                 session(kFull, select_inbox(2, 5, "4294967295") + kLastUid7),
                 kWithTrash,
                 [](Fixture& f) { return move_messages(f, "a1", "INBOX", {8}, "Archives"); },
                 "Message introuvable sur le serveur (supprimé ou déplacé ?)", true},
        WireCase{"a UIDNEXT not above the count: a deletion past the last UID is refused",
                 session(kFull, select_inbox(2, 5, "5") + kLastUid7),
                 kWithTrash,
                 [](Fixture& f) { return delete_messages(f, "a1", "INBOX", {8, 9}); },
                 "Message introuvable sur le serveur (supprimé ou déplacé ?)", true},
        WireCase{"no UIDNEXT: a set partly past the last UID goes whole",
                 session(kFull, select_inbox(2, 5) + kLastUid7 + Conversation{
                                    "C: A4 UID MOVE 6,9 \"Corbeille\"", "S: A4 OK Move completed"}),
                 kWithTrash,
                 [](Fixture& f) { return delete_messages(f, "a1", "INBOX", {6, 9}); },
                 "null", true},
        WireCase{"no UIDNEXT: a folder that holds mail and names no highest UID refuses nothing",
                 session(kFull, select_inbox(2, 5) + Conversation{
                                    "C: A3 UID FETCH * (UID)", "S: * 5 FETCH (UID x)", "S: A3 OK Fetch completed",
                                    "C: A4 UID STORE 9 +FLAGS.SILENT (\\Flagged)", "S: A4 OK Store completed"}),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {9}, "flagged", true); },
                 "null", true},
        WireCase{"no UIDNEXT: the last possible UID, which the folder holds, goes",
                 session(kFull, select_inbox(2, 5) + Conversation{
                                    "C: A3 UID FETCH * (UID)", "S: * 5 FETCH (UID 4294967295)", "S: A3 OK Fetch completed",
                                    "C: A4 UID STORE 4294967295 +FLAGS.SILENT (\\Flagged)", "S: A4 OK Store completed"}),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {4294967295u}, "flagged", true); },
                 "null", true},
        WireCase{"no UIDNEXT: any UID of an empty folder is refused", session(kFull, select_inbox(2, 0)),
                 kWithTrash,
                 [](Fixture& f) { return set_flags(f, "a1", "INBOX", {1}, "flagged", true); },
                 "Message introuvable sur le serveur (supprimé ou déplacé ?)", true},
        WireCase{"emptying a folder",
                 session(kFull, select_inbox(2, 3) + Conversation{
                                    "C: A3 STORE 1:* +FLAGS.SILENT (\\Deleted)", "S: A3 OK Store completed",
                                    "C: A4 EXPUNGE", "S: A4 OK Expunge completed"}),
                 kWithTrash, [](Fixture& f) { return folder_empty(f, "a1", "INBOX"); }, "3", true},
        WireCase{"emptying an empty folder only selects it", session(kFull, select_inbox(2, 0)), kWithTrash,
                 [](Fixture& f) { return folder_empty(f, "a1", "INBOX"); }, "0", true},
        WireCase{"marking a folder read",
                 session(kFull, select_inbox(2, 3) + Conversation{
                                    "C: A3 STORE 1:* +FLAGS.SILENT (\\Seen)", "S: A3 OK Store completed"}),
                 kWithTrash, [](Fixture& f) { return folder_mark_read(f, "a1", "INBOX"); }, "null", true},
        WireCase{"trashing 1,200 messages goes in chunks of 500, 500 and 200",
                 session(kFull, select_inbox(2, 1200) + Conversation{
                                    "C: A3 UID SEARCH ALL", search_answer(k1200), "S: A3 OK Search completed",
                                    "C: A4 UID MOVE " + joined(range(1, 500)) + " \"Corbeille\"", "S: A4 OK done",
                                    "C: A5 UID MOVE " + joined(range(501, 1000)) + " \"Corbeille\"", "S: A5 OK done",
                                    "C: A6 UID MOVE " + joined(range(1001, 1200)) + " \"Corbeille\"", "S: A6 OK done"}),
                 kWithTrash, [](Fixture& f) { return trash_all_with_cache(f); }, R"x("1200 (cache: [1300])")x", true},
        // A set of 1,200 UIDs would make a line past what servers take (Dovecot: 64 KiB at
        // some 9,000 UIDs): every move goes in chunks.
        WireCase{"blocking a sender of 1,200 messages moves them in chunks",
                 session(kFull, select_inbox(2, 1200) + Conversation{
                                    "C: A3 UID SEARCH FROM \"x@y.fr\"", search_answer(k1200), "S: A3 OK Search completed",
                                    "C: A4 UID MOVE " + joined(range(1, 500)) + " \"Corbeille\"", "S: A4 OK done",
                                    "C: A5 UID MOVE " + joined(range(501, 1000)) + " \"Corbeille\"", "S: A5 OK done",
                                    "C: A6 UID MOVE " + joined(range(1001, 1200)) + " \"Corbeille\"", "S: A6 OK done"}),
                 kWithTrash, [](Fixture& f) { return block_sender(f, "a1", "x@y.fr", false); }, "1200", true},
        WireCase{"a failed second chunk stops the rest",
                 session(kFull, select_inbox(2, 1200) + Conversation{
                                    "C: A3 UID SEARCH ALL", search_answer(k1200), "S: A3 OK Search completed",
                                    "C: A4 UID MOVE " + joined(range(1, 500)) + " \"Corbeille\"", "S: A4 OK done",
                                    "C: A5 UID MOVE " + joined(range(501, 1000)) + " \"Corbeille\"", "S: A5 NO Over quota",
                                    "C: A6 UID COPY " + joined(range(501, 1000)) + " \"Corbeille\"", "S: A6 NO Over quota"}),
                 kWithTrash, [](Fixture& f) { return trash_all_with_cache(f); },
                 R"x("Copie vers « Corbeille » : no response: Over quota (cache: [1,2,1300])")x", false},
        WireCase{"a folder to trash without a known trash is searched, then refused",
                 session(kFull, select_inbox(2, 2) + Conversation{
                                    "C: A3 UID SEARCH ALL", "S: * SEARCH 1 2", "S: A3 OK Search completed"}),
                 {}, [](Fixture& f) { return folder_trash_all(f, "a1", "INBOX"); },
                 "Aucune corbeille trouvée sur ce compte", true},
        WireCase{"a new top-level folder under INBOX., cleaned",
                 session(kFull, Conversation{"C: A2 CREATE \"INBOX.Projets-2024-Q1\"", "S: A2 OK Create completed"} +
                                    listing(3)),
                 kInboxDot,
                 [](Fixture& f) { return folder_create(f, "a1", " Projets/2024.Q1 ", std::nullopt); },
                 R"("INBOX.Projets-2024-Q1")", true},
        WireCase{"a new folder under a parent, with \".\" after INBOX.",
                 session(kFull, Conversation{"C: A2 CREATE \"INBOX.Clients.Acme\"", "S: A2 OK Create completed"} +
                                    listing(3)),
                 kInboxDot,
                 [](Fixture& f) { return folder_create(f, "a1", "Acme", std::string("INBOX.Clients")); },
                 R"("INBOX.Clients.Acme")", true},
        WireCase{"a new folder under an empty parent text, with \"/\"",
                 session(kFull, Conversation{"C: A2 CREATE \"/Acme\"", "S: A2 OK Create completed"} + listing(3)),
                 kWithTrash,
                 [](Fixture& f) { return folder_create(f, "a1", "Acme", std::string()); },
                 R"("/Acme")", true},
        WireCase{"a refused CREATE drops the session",
                 session(kFull, Conversation{"C: A2 CREATE \"Acme\"", "S: A2 NO Mailbox exists"}), kWithTrash,
                 [](Fixture& f) { return folder_create(f, "a1", "Acme", std::nullopt); },
                 "Création du dossier « Acme » : no response: Mailbox exists", false},
        WireCase{"renaming the selected folder closes it first and keeps its parent",
                 session(kFull, Conversation{"C: A2 SELECT \"INBOX.Clients.Acme\"", "S: A2 OK Select completed",
                                 "C: A3 CLOSE", "S: A3 NO Not now",
                                 "C: A4 RENAME \"INBOX.Clients.Acme\" \"INBOX.Clients.Acme Corp\"",
                                 "S: A4 OK Rename completed"} + listing(5)),
                 kInboxDot,
                 [](Fixture& f) {
                   (void)ensure_session(*f.slot);
                   (void)select_folder(*f.slot, "INBOX.Clients.Acme");
                   // The folder is selected first, so the rename has to leave the selection: CLOSE
                   // is sent before RENAME. The script answers CLOSE with NO, and the rename still
                   // goes on and answers the new path.
                   return folder_rename(f, "a1", "INBOX.Clients.Acme", "Acme Corp");
                 },
                 R"("INBOX.Clients.Acme Corp")", true},
        WireCase{"a rename whose listing fails answers the listing's text",
                 session(kFull, {"C: A2 RENAME \"Vieux\" \"Neuf\"", "S: A2 OK Rename completed",
                                 "C: A3 LIST \"\" \"*\"", "S: A3 BAD Try again"}),
                 kWithTrash, [](Fixture& f) { return folder_rename(f, "a1", "Vieux", "Neuf"); },
                 "bad response: Try again", false},
        WireCase{"merging an empty folder deletes it",
                 session(kFull, Conversation{"C: A2 SELECT \"Vieux\"", "S: * 0 EXISTS", "S: A2 OK Select completed",
                                 "C: A3 UID SEARCH ALL", "S: * SEARCH", "S: A3 OK Search completed",
                                 "C: A4 SELECT \"Vieux\"", "S: * 0 EXISTS", "S: A4 OK Select completed",
                                 "C: A5 UID SEARCH ALL", "S: * SEARCH", "S: A5 OK Search completed",
                                 "C: A6 CLOSE", "S: A6 OK Close completed",
                                 "C: A7 DELETE \"Vieux\"", "S: A7 OK Delete completed"} + listing(8)),
                 kWithTrash, [](Fixture& f) { return folder_merge(f, "a1", "Vieux", "archive"); },
                 "0", true},
        WireCase{"merging into itself or into a missing role sends nothing", {}, kWithTrash,
                 [](Fixture& f) { return folder_merge(f, "a1", "Archives", "archive"); },
                 "C'est déjà le dossier principal", false},
        WireCase{"merging into a role no folder holds", {}, kWithTrash,
                 [](Fixture& f) { return folder_merge(f, "a1", "Archives", "sent"); },
                 "Dossier de destination introuvable", false},
        WireCase{"a folder found by its decoded name, ASCII case aside, is not created", {}, kInboxDot,
                 [](Fixture& f) { return Json(ensure_folder_exists(*f.slot, " clients ")); },
                 R"("INBOX.Clients")", false},
        WireCase{"an ASCII search text",
                 session(kFull, select_inbox(2, 3) + Conversation{
                                    "C: A3 UID SEARCH OR OR OR SUBJECT \"devis\" FROM \"devis\" TO \"devis\" BODY \"devis\"",
                                    "S: * SEARCH", "S: A3 OK Search completed"}),
                 kWithTrash, [](Fixture& f) { return search(f, "a1", "INBOX", "devis"); }, "[]", true},
        WireCase{"an accented search text goes as literals with its charset",
                 session(kFull, select_inbox(2, 3) + Conversation{
                                    "C: A3 UID SEARCH CHARSET UTF-8 OR OR OR SUBJECT {7+}", "C: élève FROM {7+}",
                                    "C: élève TO {7+}", "C: élève BODY {7+}", "C: élève",
                                    "S: * SEARCH", "S: A3 OK Search completed"}),
                 kWithTrash, [](Fixture& f) { return search(f, "a1", "INBOX", "élève"); }, "[]", true},
        WireCase{"quotes and backslashes in a search text are escaped",
                 session(kFull, select_inbox(2, 3) + Conversation{
                                    R"(C: A3 UID SEARCH OR OR OR SUBJECT "a\"b\\" FROM "a\"b\\" TO "a\"b\\" BODY "a\"b\\")",
                                    "S: * SEARCH", "S: A3 OK Search completed"}),
                 kWithTrash, [](Fixture& f) { return search(f, "a1", "INBOX", "a\"b\\"); }, "[]", true},
        WireCase{"searching a folder that cannot be opened",
                 session(kFull, {"C: A2 SELECT \"Gone\"",
                                 "C: A3 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"",
                                 "S: A2 NO Mailbox doesn't exist", "S: A3 BAD No mailbox selected"}),
                 kWithTrash, [](Fixture& f) { return search(f, "a1", "Gone", "x"); },
                 "Ouverture de « Gone » : no response: Mailbox doesn't exist", false},
        WireCase{"the 300 highest of 450 matches, fetched at once",
                 session(kFull, select_inbox(2, 450) + Conversation{
                                    "C: A3 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"",
                                    search_answer(range(1, 450)), "S: A3 OK Search completed",
                                    "C: A4 UID FETCH " + joined(descending(450, 151)) + " (UID FLAGS *",
                                    "S: A4 OK Fetch completed"}),
                 kWithTrash, [](Fixture& f) { return search(f, "a1", "INBOX", "x"); }, "[]", true},
        WireCase{"a search text with a line break sends nothing", {}, kWithTrash,
                 [](Fixture& f) { return search(f, "a1", "INBOX", "x\r\nA9 DELETE INBOX"); },
                 "Recherche : validate: invalid character in input: '\r'", false},
        WireCase{"a search of every account with a line break sends nothing", {}, kWithTrash,
                 [](Fixture& f) { return search_all(f, "x\r\nA9 DELETE INBOX"); }, "[]", false},
        WireCase{"a sender address with a line break sends nothing and stores nothing", {}, kWithTrash,
                 [](Fixture& f) { return sort_sender(f, "a1", "x@y.fr\nA9 DELETE INBOX", "Archives"); },
                 "validate: invalid character in input: '\n'", false},
        WireCase{"a blocked address with a line break sends nothing and stores nothing", {}, kWithTrash,
                 [](Fixture& f) { return block_sender(f, "a1", "x@y.fr\nA9 DELETE INBOX", false); },
                 "validate: invalid character in input: '\n'", false},
        WireCase{"a domain blocked while the summary fetch breaks the connection is trashed on a new one",
                 session(kFull, {"C: A2 SELECT \"INBOX\"", "S: * 2 EXISTS", "S: A2 OK Select completed",
                                 "C: A3 UID SEARCH FROM \"@spam.fr\"", "S: * SEARCH 1 2",
                                 "S: A3 OK Search completed", "C: A4 SELECT \"INBOX\"", "S: * 2 EXISTS",
                                 "S: A4 OK Select completed", "C: A5 FETCH 1:2 *", "X"}),
                 kWithTrash, [](Fixture& f) { return block_sender(f, "a1", "x@spam.fr", true); }, "2",
                 true,
                 session(kFull, {"C: A2 SELECT \"INBOX\"", "S: * 2 EXISTS",
                                 "S: * OK [UIDNEXT 3] Predicted next UID", "S: A2 OK Select completed",
                                 "C: A3 UID MOVE 1,2 \"Corbeille\"", "S: A3 OK Move completed"})},
        WireCase{"search_all goes on folder by folder on a new connection after a break",
                 session(kFull, {"C: A2 SELECT \"INBOX\"", "C: A3 UID SEARCH *", "C: A4 SELECT \"Clients\"",
                                 "C: A5 UID SEARCH *", "S: * 3 EXISTS", "S: A2 OK Select completed", "X"}),
                 Folders{{"INBOX", "inbox"}, {"Clients", ""}},
                 [](Fixture& f) { return search_all(f, "x"); }, "[]", false,
                 session(kFull, {"C: A2 SELECT \"Clients\"", "C: A3 UID SEARCH *", "S: A2 OK Select completed",
                                 "S: * SEARCH", "S: A3 OK Search completed"})},
        WireCase{"search_all leaves out junk, trash and a folder it cannot open",
                 session(kFull, {"C: A2 SELECT \"INBOX\"", "S: * 3 EXISTS", "S: A2 OK Select completed",
                                 "C: A3 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"",
                                 "C: A4 SELECT \"Gone\"",
                                 "C: A5 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"",
                                 "S: * SEARCH 2", "S: A3 OK Search completed",
                                 "S: A4 NO Mailbox doesn't exist", "S: A5 BAD No mailbox selected",
                                 "C: A6 SELECT \"INBOX\"", "C: A7 UID FETCH 2 *",
                                 "S: * 3 EXISTS", "S: A6 OK Select completed",
                                 "S: * 2 FETCH (UID 2 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
                                 "RFC822.SIZE 10 ENVELOPE (NIL \"s\" ((\"A\" NIL \"a\" \"x.fr\")) NIL NIL NIL NIL NIL NIL NIL) "
                                 "BODY[HEADER.FIELDS (CONTENT-TYPE)] {2}", "S: ", "S: )",
                                 "S: A7 OK Fetch completed"}),
                 Folders{{"INBOX", "inbox"}, {"Spam", "junk"}, {"Gone", ""}, {"Corbeille", "trash"}},
                 [](Fixture& f) { return search_all(f, "x"); },
                 R"([{"account":"a1","folder":"INBOX","uid":2,"subject":"s","fromName":"A","fromAddress":"a@x.fr","date":1704103200000,"seen":false,"flagged":false,"answered":false,"size":10,"to":"","hasAttachment":false,"category":0}])",
                 false},
        // The server adds a message the FETCH did not name and answers message 2 twice.
        WireCase{"search_all lists the messages its FETCH asked for, once each",
                 session(kFull, {"C: A2 SELECT \"INBOX\"",
                                 "C: A3 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"",
                                 "S: * 3 EXISTS", "S: A2 OK Select completed", "S: * SEARCH 2",
                                 "S: A3 OK Search completed", "C: A4 UID FETCH 2 *",
                                 "S: * 2 FETCH (UID 2 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
                                 "RFC822.SIZE 10 ENVELOPE (NIL \"s\" ((\"A\" NIL \"a\" \"x.fr\")) NIL NIL NIL NIL NIL NIL NIL))",
                                 "S: * 3 FETCH (UID 9 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
                                 "RFC822.SIZE 10 ENVELOPE (NIL \"autre\" ((\"B\" NIL \"b\" \"x.fr\")) NIL NIL NIL NIL NIL NIL NIL))",
                                 "S: * 2 FETCH (UID 2 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
                                 "RFC822.SIZE 10 ENVELOPE (NIL \"encore\" ((\"B\" NIL \"b\" \"x.fr\")) NIL NIL NIL NIL NIL NIL NIL))",
                                 "S: A4 OK Fetch completed"}),
                 Folders{{"INBOX", "inbox"}}, [](Fixture& f) { return search_all(f, "x"); },
                 R"([{"account":"a1","folder":"INBOX","uid":2,"subject":"s","fromName":"A","fromAddress":"a@x.fr","date":1704103200000,"seen":false,"flagged":false,"answered":false,"size":10,"to":"","hasAttachment":false,"category":0}])",
                 true},
        // Message 2 is read over in the search's FETCH: its folder is searched again alone, and
        // the message read again without its envelope, its fields cut by the server.
        WireCase{"search_all reads a message past a bound again and lists it with what reads",
                 session(kFull,
                         search_with_a_long_subject(2) + search_with_a_long_subject(5) +
                             Conversation{
                                 "C: A8 UID FETCH 2 (UID FLAGS INTERNALDATE RFC822.SIZE "
                                 "BODY.PEEK[HEADER.FIELDS (FROM)]<0.16384> *",
                                 "S: * 2 FETCH (UID 2 FLAGS (\\Seen) INTERNALDATE "
                                 "\"01-Jan-2024 09:00:00 +0000\" RFC822.SIZE 99 "
                                 "BODY[HEADER.FIELDS (FROM)]<0> {24}",
                                 "S: From: Ami <ami@x.fr>", "S: ",
                                 "S:  BODY[HEADER.FIELDS (SUBJECT)]<0> {17}", "S: Subject: Long",
                                 "S: ", "S: )", "S: A8 OK Fetch completed"}),
                 Folders{{"INBOX", "inbox"}}, [](Fixture& f) { return search_all(f, "x"); },
                 R"([{"account":"a1","folder":"INBOX","uid":3,"subject":"s","fromName":"A","fromAddress":"a@x.fr","date":1704103200000,"seen":false,"flagged":false,"answered":false,"size":10,"to":"","hasAttachment":false,"category":0},)"
                 R"({"account":"a1","folder":"INBOX","uid":2,"subject":"Long","fromName":"Ami","fromAddress":"ami@x.fr","date":1704099600000,"seen":true,"flagged":false,"answered":false,"size":99,"to":"","hasAttachment":false,"category":0}])",
                 true},
        // STATUS of the selected folder would answer what the session last heard: without
        // UNSELECT, its count is the session's own, after a NOOP that brings it up to date.
        WireCase{"the folder list counts the selected folder on its session without UNSELECT",
                 session(kFull, select_inbox(2, 3) +
                                    Conversation{"C: A3 LIST \"\" \"*\"", "S: * LIST () \"/\" INBOX",
                                                 "S: * LIST () \"/\" Clients", "S: A3 OK List completed",
                                                 "C: A4 NOOP", "S: * 4 EXISTS", "S: A4 OK Noop completed",
                                                 "C: A5 UID SEARCH UNSEEN", "S: * SEARCH 3 4",
                                                 "S: A5 OK Search completed",
                                                 "C: A6 STATUS \"Clients\" (UNSEEN)",
                                                 "S: * STATUS Clients (UNSEEN 7)",
                                                 "S: A6 OK Status completed"}),
                 {},
                 [](Fixture& f) {
                   // A custom command on the account's queue: it selects INBOX, then reads the
                   // unread counts from list_folders while INBOX stays selected on the session.
                   return queued(f, "a1", [](AccountSlot& s, std::stop_token stop) {
                     // The selection and the listing share the one session with_session hands to
                     // the lambda.
                     return with_session(s, stop, [](AccountSlot& slot) {
                       // A failed SELECT is turned into an error, so the row fails on its answer
                       // instead of listing from an unselected state.
                       if (!select_folder(slot, "INBOX")) throw Error("no INBOX");
                       Json counts = Json::object();
                       // Keyed by path. INBOX gets 2: the NOOP raises EXISTS to 4, and UID SEARCH
                       // UNSEEN answers UIDs 3 and 4. Clients gets 7 from its STATUS.
                       for (const auto& folder : list_folders(slot)) counts[folder.path] = folder.unread;
                       return counts;
                     });
                   });
                 },
                 R"({"INBOX":2,"Clients":7})",
                 true},
        // With UNSELECT, the folder is closed first and counted as the others.
        WireCase{"the folder list closes the selected folder first with UNSELECT",
                 session("IMAP4rev1 LITERAL+ UIDPLUS MOVE IDLE UNSELECT",
                         select_inbox(2, 3) +
                             Conversation{"C: A3 LIST \"\" \"*\"", "S: * LIST () \"/\" INBOX",
                                          "S: A3 OK List completed", "C: A4 UNSELECT",
                                          "S: A4 OK Unselect completed",
                                          "C: A5 STATUS \"INBOX\" (UNSEEN)",
                                          "S: * STATUS INBOX (UNSEEN 2)",
                                          "S: A5 OK Status completed"}),
                 {},
                 [](Fixture& f) {
                   // The same command on a server that also offers UNSELECT, where the script
                   // sends UNSELECT and then STATUS for INBOX.
                   return queued(f, "a1", [](AccountSlot& s, std::stop_token stop) {
                     return with_session(s, stop, [](AccountSlot& slot) {
                       if (!select_folder(slot, "INBOX")) throw Error("no INBOX");
                       Json counts = Json::object();
                       for (const auto& folder : list_folders(slot)) counts[folder.path] = folder.unread;
                       // Records what the slot holds as selected after the listing; the expected
                       // empty text shows that the UNSELECT cleared the selection.
                       counts["selected"] = slot.selected.value_or("");
                       return counts;
                     });
                   });
                 },
                 R"({"INBOX":2,"selected":""})",
                 true}),
    [](const testing::TestParamInfo<WireCase>& info) {
      // Same naming as the BigFolder suite.
      return testsupport::case_name(info.param.name);
    });

// A server that never stops sending untagged data during a search, a search of every account or
// the folder list's unread counts (each a pipeline), line by line or byte by byte: the command
// ends at its total bound (the data bound, at a test server's pace, would come later), and the
// account's next command gets a new connection.
class Flood : public testsupport::TempHomeTest {};

// For each case, one server plays a hostile first connection and a healthy second one. The command
// is run twice: the first run must end with its bound's text, or with the folder left out, and the
// second must reconnect and answer normally.
TEST_F(Flood, ASearchOrTheUnreadCountsEndAtTheirBoundAndTheNextCommandReconnects) {
  // The exact criteria that a search for "x" sends, shared by every script here.
  const std::string criteria =
      "C: A3 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"";
  // The healthy second connection for a search, with SEARCH sent before the SELECT is answered,
  // and an empty INBOX that answers "[]".
  const Conversation searched = {"C: A2 SELECT \"INBOX\"",    criteria,      "S: * 0 EXISTS",
                                 "S: A2 OK Select completed", "S: * SEARCH", "S: A3 OK done"};
  // The healthy second connection for the folder list, where STATUS gives INBOX 4 unread; that
  // number separates the second answer from the flooded first.
  const Conversation listed = {"C: A2 LIST \"\" \"*\"",        "S: * LIST () \"/\" INBOX",
                               "S: A2 OK List completed",      "C: A3 STATUS \"INBOX\" (UNSEEN)",
                               "S: * STATUS INBOX (UNSEEN 4)", "S: A3 OK done"};
  // A search of INBOX alone, whose failure reaches the test as an error text.
  const std::function<Json(Fixture&)> search_inbox = [](Fixture& f) {
    return search(f, "a1", "INBOX", "x");
  };
  // The search of every account, which leaves out a folder that fails, so its flooded answer is
  // "[]" rather than an error.
  const std::function<Json(Fixture&)> search_every_account = [](Fixture& f) {
    return search_all(f, "x");
  };
  // The folder list with unread counts, run on the queue of "a1".
  const std::function<Json(Fixture&)> list = [](Fixture& f) {
    return queued(f, "a1", [](AccountSlot& s, auto stop) { return mail::folders(s, "a1", stop); });
  };
  // The text of the command bound. Its "3 s" matches the third limit of 3,000 ms set on the slot
  // below.
  const std::string too_long =
      "Perso : le serveur localhost ne termine pas sa réponse (plus de 3 s)";
  // One case: the flooded first connection, the command, its answer, and the second connection
  // with that command's answer there.
  const struct {
    const char* name;
    Conversation flooded;  // the first connection, up to the flood
    std::function<Json(Fixture&)> command;
    std::string answer;  // of the flooded command
    Conversation next;   // the second connection
    std::string next_answer;
  } cases[] = {
      {"search flooded",
       {"C: A2 SELECT \"INBOX\"", criteria, "S: * 0 EXISTS", "S: A2 OK Select completed",
        "FLOOD: 2 * SEARCH 1 2 3 4 5 6 7 8 9"},
       search_inbox,
       "Recherche : " + too_long,
       searched,
       "[]"},
      {"search dripped",
       {"C: A2 SELECT \"INBOX\"", criteria, "DRIP: 20 * OK searching"},
       search_inbox,
       "Ouverture de « INBOX » : " + too_long,
       searched,
       "[]"},
      // A folder that could not be searched is left out of the answer.
      {"search of every account flooded",
       {"C: A2 SELECT \"INBOX\"", criteria, "S: * 0 EXISTS", "S: A2 OK Select completed",
        "FLOOD: 2 * SEARCH 1 2 3 4 5 6 7 8 9"},
       search_every_account,
       "[]",
       searched,
       "[]"},
      {"summaries of a search of every account flooded",
       {"C: A2 SELECT \"INBOX\"", criteria, "S: * 1 EXISTS", "S: A2 OK Select completed",
        "S: * SEARCH 1", "S: A3 OK done", "C: A4 UID FETCH 1 *", "FLOOD: 0 * 1 EXISTS"},
       search_every_account,
       "[]",
       searched,
       "[]"},
      // A folder whose count is not answered shows 0, as the list has it.
      {"unread counts flooded",
       {"C: A2 LIST \"\" \"*\"", "S: * LIST () \"/\" INBOX", "S: A2 OK List completed",
        "C: A3 STATUS \"INBOX\" (UNSEEN)", "FLOOD: 0 * 1 EXISTS"},
       list,
       R"([{"path":"INBOX","name":"Boîte de réception","depth":0,"role":"inbox","unread":0,"duplicateOf":""}])",
       listed,
       R"([{"path":"INBOX","name":"Boîte de réception","depth":0,"role":"inbox","unread":4,"duplicateOf":""}])"},
      {"unread counts dripped",
       {"C: A2 LIST \"\" \"*\"", "S: * LIST () \"/\" INBOX", "S: A2 OK List completed",
        "C: A3 STATUS \"INBOX\" (UNSEEN)", "DRIP: 20 * OK counting"},
       list,
       R"([{"path":"INBOX","name":"Boîte de réception","depth":0,"role":"inbox","unread":0,"duplicateOf":""}])",
       listed,
       R"([{"path":"INBOX","name":"Boîte de réception","depth":0,"role":"inbox","unread":4,"duplicateOf":""}])"},
  };
  // Each case builds its own server and fixture, so connection counts and slot state start fresh
  // for each case.
  for (const auto& c : cases) {
    // The first connection plays the flood, and the second serves the retry.
    FakeImapServer server({session(kFull, c.flooded), session(kFull, c.next)});
    Fixture f;
    f.engine.rebuild({testsupport::test_account(server.port())}, {});
    f.slot = f.engine.slot("a1");
    // Room enough for a loaded machine to log in and select within the command's bound.
    f.slot->limits = {milliseconds(10'000), milliseconds(60'000), milliseconds(3'000)};
    // Preset so that neither command needs a LIST first, which keeps the first connection's script
    // as written.
    f.slot->folders = {{"INBOX", "inbox"}, {"Corbeille", "trash"}};
    // Far more than the bound and a login: only a command that never ends reaches it.
    f.limit = std::chrono::seconds(20);
    // Catches std::exception, which is wider than Wire's Error, so that any failure of the flooded
    // command becomes the compared text.
    auto answer_of = [&](const std::function<Json(Fixture&)>& command) {
      try {
        return dump_json(command(f));
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    };
    // The flooded run ends at the 3 s bound with the case's answer: "Recherche : ..." when the
    // flood follows the SELECT's OK, or "Ouverture de « INBOX » : ..." when the drip starts before
    // it.
    EXPECT_EQ(answer_of(c.command), c.answer) << c.name;
    // The same command again must succeed on the second script, which shows that the session cut
    // by the bound was not reused.
    EXPECT_EQ(answer_of(c.command), c.next_answer) << c.name;
    // Exactly two connections: the flooded one and the retry.
    EXPECT_EQ(server.connections(), 2) << c.name;
    for (const auto& mismatch : server.mismatches()) ADD_FAILURE() << c.name << ": " << mismatch;
  }
}

// The search of every account beside a server that floods its search and one that drips its
// answer a byte at a time, both within the account's own limits for minutes: the bound answers
// the healthy account's hit alone, and a search of the flooding account posted right behind it
// is not held back by it.
TEST_F(Flood, TheSearchOfEveryAccountAnswersWithinItsBoundLeavingTheSilentOnesOut) {
  // The criteria for "x", as in the test above.
  const std::string criteria =
      "C: A3 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"";
  // A server whose one INBOX message, UID 1, matches, so its hit is the only one the combined
  // answer should hold.
  FakeImapServer healthy({session(
      kFull, {"C: A2 SELECT \"INBOX\"", criteria, "S: * 1 EXISTS", "S: A2 OK Select completed",
              "S: * SEARCH 1", "S: A3 OK done", "C: A4 UID FETCH 1 *",
              "S: * 1 FETCH (UID 1 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
              "RFC822.SIZE 10 ENVELOPE (NIL \"s\" ((\"A\" NIL \"a\" \"x.fr\")) NIL NIL "
              "NIL NIL NIL NIL NIL) BODY[HEADER.FIELDS (CONTENT-TYPE)] {2}",
              "S: ", "S: )", "S: A4 OK Fetch completed"})});
  // Two connections: the first floods its search, and the second answers an empty search for the
  // command posted right behind search_all.
  FakeImapServer flooding(
      {session(kFull, {"C: A2 SELECT \"INBOX\"", criteria, "S: * 0 EXISTS",
                       "S: A2 OK Select completed", "FLOOD: 2 * SEARCH 1 2 3 4 5 6 7 8 9"}),
       session(kFull, {"C: A2 SELECT \"INBOX\"", criteria, "S: * 0 EXISTS",
                       "S: A2 OK Select completed", "S: * SEARCH", "S: A3 OK done"})});
  // One connection that drips its answer to the SELECT and the pipelined search.
  FakeImapServer dripping(
      {session(kFull, {"C: A2 SELECT \"INBOX\"", criteria, "DRIP: 20 * OK searching"})});
  Fixture f;
  // Three accounts, each at its own server's port under its own id.
  f.engine.rebuild({testsupport::test_account(healthy.port(), "healthy"),
                    testsupport::test_account(flooding.port(), "flooding"),
                    testsupport::test_account(dripping.port(), "dripping")},
                   {});
  // Only the folder list is set here. Unlike the Wire rows, the slots keep the product's limits.
  for (const char* id : {"healthy", "flooding", "dripping"}) {
    // Listed already; the limits stay the product's, under which the hostile servers would
    // hold their commands for minutes.
    f.engine.slot(id)->folders = {{"INBOX", "inbox"}};
  }
  // Far above search_all's own 3 s bound, so waiting this long means the bound did not end the
  // search.
  f.limit = std::chrono::seconds(30);
  // Held through a shared_ptr that the callback copies, so the promise stays alive as long as the
  // callback does.
  auto all = std::make_shared<std::promise<Json>>();
  // The last argument gives the search of every account its own 3 s bound, after which it answers
  // with whatever it has found.
  mail::search_all(
      f.engine, f.pool, f.pool.stop_token(), "x",
      [all](Settled<Json> result) { all->set_value(result()); }, std::chrono::seconds(3));
  auto behind = std::make_shared<std::promise<std::string>>();
  // Posted on the flooding account's queue right after search_all. Its callback turns an error
  // into its text, so a failure shows in the compared string rather than being lost.
  run_on_account<Json>(
      f.engine, f.pool, "flooding", f.pool.stop_token(),
      [](AccountSlot& s, std::stop_token stop) { return mail::search(s, "INBOX", "x", stop); },
      [behind](Settled<Json> result) {
        try {
          behind->set_value(dump_json(result()));
        } catch (const std::exception& e) {
          behind->set_value(e.what());
        }
      });
  // The combined answer must arrive within f.limit.
  auto answer = all->get_future();
  ASSERT_EQ(answer.wait_for(f.limit), std::future_status::ready)
      << "the search of every account did not answer within its bound";
  const Json found = answer.get();
  ASSERT_TRUE(found.is_array()) << dump_json(found);
  // Exactly one hit, from the healthy server: the flooding and dripping accounts are left out, not
  // reported as errors.
  ASSERT_EQ(found.size(), 1u) << dump_json(found);
  EXPECT_EQ(found[0]["account"], "healthy");
  EXPECT_EQ(found[0]["uid"], 1);
  // The search behind must also answer within f.limit. It answers "[]" from the flooding server's
  // second connection, so it went on without waiting for the flood.
  auto next = behind->get_future();
  ASSERT_EQ(next.wait_for(f.limit), std::future_status::ready)
      << "the search behind it waited for the flooding server";
  EXPECT_EQ(next.get(), "[]");
  // Only the flooding server's script is checked line by line here; the dripping server sends its
  // answer without a reply being expected.
  for (const auto& mismatch : flooding.mismatches()) ADD_FAILURE() << mismatch;
}

}  // namespace
}  // namespace ovmail::mail
