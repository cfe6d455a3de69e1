// The message list's FETCH, and the search's, answered by a scripted server that adds to them
// or cuts them: the rows are the folder's messages, whatever else the server sends, and the
// account goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/log.h"
#include "mail/engine.h"
#include "mail/list_commands.h"
#include "mail/search.h"
#include "mail/summary.h"
#include "support/case_name.h"
#include "support/fake_imap_server.h"
#include "support/memory.h"
#include "support/queued.h"
#include "support/temp_home.h"
#include "support/test_account.h"

namespace ovmail::mail {
namespace {

using testsupport::Conversation;
using testsupport::FakeImapServer;

Conversation operator+(Conversation a, const Conversation& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string tag(int number) { return "A" + std::to_string(number); }

// The `messages` of an INBOX of `exists` messages on a new session: its FETCH is tag A3.
Conversation listed(int exists, const Conversation& answer) {
  const std::string count = std::to_string(exists);
  return Conversation{testsupport::greeting(),
                      "C: A1 LOGIN \"me\" \"secret\"",
                      "S: A1 OK Logged in",
                      "C: A2 SELECT \"INBOX\"",
                      "S: * " + count + " EXISTS",
                      "S: A2 OK [READ-WRITE] Select completed",
                      "C: A3 FETCH 1:" + count + " (UID FLAGS INTERNALDATE *"} +
         answer;
}

// The `search` for "x" in an INBOX of `exists` messages on a new session, which finds the UIDs
// `found` ("5 7"): its FETCH, of the newest first, is tag A4.
Conversation searched(int exists, const std::string& found, const Conversation& answer) {
  std::vector<int> uids;
  std::istringstream words(found);
  for (int uid = 0; words >> uid;) uids.push_back(uid);
  std::sort(uids.rbegin(), uids.rend());
  std::string set;
  for (int uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
  return Conversation{testsupport::greeting(),
                      "C: A1 LOGIN \"me\" \"secret\"",
                      "S: A1 OK Logged in",
                      "C: A2 SELECT \"INBOX\"",
                      "C: A3 UID SEARCH OR OR OR SUBJECT \"x\" FROM \"x\" TO \"x\" BODY \"x\"",
                      "S: * " + std::to_string(exists) + " EXISTS",
                      "S: A2 OK [READ-WRITE] Select completed",
                      "S: * SEARCH " + found,
                      "S: A3 OK Search completed",
                      "C: A4 UID FETCH " + set + " (UID FLAGS INTERNALDATE *"} +
         answer;
}

// Message `n` of the folder, whole: its UID is its number.
Conversation message(int n) {
  const std::string number = std::to_string(n);
  return {"S: * " + number + " FETCH (UID " + number +
              " FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 10 "
              "ENVELOPE (NIL \"Sujet " +
              number +
              "\" ((\"A\" NIL \"a\" \"x.fr\")) NIL NIL NIL NIL NIL NIL NIL) "
              "BODY[HEADER.FIELDS (CONTENT-TYPE)] {2}",
          "S: ", "S: )"};
}

// Message 1 with two Subject fields, the first past the server's cut of the field: its
// envelope's subject is the last field, as Dovecot gives it.
Conversation two_subjects(const std::string& first_cut) {
  return {
      "R: * 1 FETCH (UID 1 FLAGS (\\Seen) INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
      "RFC822.SIZE 10 ENVELOPE (NIL \"Second objet\" ((\"A\" NIL \"a\" \"x.fr\")) NIL NIL NIL "
      "NIL NIL NIL NIL) BODY[HEADER.FIELDS (SUBJECT)]<0> {" +
          std::to_string(first_cut.size()) + "}\r\n",
      "R: " + first_cut, "S: )"};
}

Conversation messages(int first, int last) {
  Conversation lines;
  for (int n = first; n <= last; ++n) lines = lines + message(n);
  return lines;
}

Conversation repeated(int times, const std::string& line) {
  return Conversation(static_cast<std::size_t>(times), line);
}

constexpr const char* kSeen = R"("seen":true,"flagged":false,"answered":false)";

std::string row(int n, const std::string& marks = kSeen, const std::string& subject = {}) {
  const std::string number = std::to_string(n);
  return R"({"uid":)" + number + R"(,"subject":")" +
         (subject.empty() ? "Sujet " + number : subject) +
         R"(","fromName":"A","fromAddress":"a@x.fr","date":1704103200000,)" + marks +
         R"(,"size":10,"to":"","hasAttachment":false,"category":0})";
}

// Rows `last` down to `first`, as the list orders them (one date, the higher UID first).
std::string rows(int last, int first) {
  std::string list = "[";
  for (int n = last; n >= first; --n) list += (n == last ? "" : ",") + row(n);
  return list + "]";
}

struct ListCase {
  const char* name;
  int exists;
  Conversation answer;  // to the FETCH, up to its completion, reading again included
  std::string rows;     // the list's answer
  // The UIDs a search for "x" finds, for a case of the search; none for one of the list.
  const char* found = nullptr;
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class MessageList : public testsupport::TempHomeTest,
                    public testing::WithParamInterface<ListCase> {};

// Each case's `messages` or `search`, then the account's next list on the same session, which
// must be answered: memory that stays far below what the added responses weigh, and a log of a
// few lines however many responses were added.
TEST_P(MessageList, ListsTheFolderAndGoesOn) {
  const ListCase& c = GetParam();
  const Conversation first =
      c.found ? searched(c.exists, c.found, c.answer) : listed(c.exists, c.answer);
  int next = 1;
  for (const std::string& line : first) next += line.starts_with("C: ") ? 1 : 0;
  const Conversation next_list = {"C: " + tag(next) + " SELECT \"INBOX\"", "S: * 1 EXISTS",
                                  "S: " + tag(next) + " OK [READ-WRITE] Select completed",
                                  "C: " + tag(next + 1) + " FETCH 1:1 (UID FLAGS INTERNALDATE *"};
  FakeImapServer server({first + next_list + message(1) +
                         Conversation{"S: " + tag(next + 1) + " OK Fetch completed"}});
  Engine engine;
  engine.rebuild({testsupport::test_account(server.port())}, {});
  engine.slot("a1")->folders = {{"INBOX", "inbox"}};
  WorkerPool pool;
  const std::filesystem::path log = home / "log.txt";
  set_log_file(log, 64 << 20);
  // The product's bounds: only a command that never ends reaches this wait.
  const std::chrono::seconds answer_limit(200);
  auto list = [&](std::uint32_t limit, bool search = false) {
    try {
      return dump_json(testsupport::on_account(
          engine, pool, "a1",
          [limit, search](AccountSlot& s, std::stop_token stop) {
            return search ? mail::search(s, "INBOX", "x", stop)
                          : mail::messages(s, "a1", "INBOX", limit, stop);
          },
          answer_limit));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };

  const std::size_t before = testsupport::reset_peak_kib();
  EXPECT_EQ(list(150, c.found != nullptr), c.rows);
  const std::size_t growth = testsupport::status_kib("VmHWM") - before;
  EXPECT_EQ(list(1), rows(1, 1));
  pool.stop();
  EXPECT_LT(growth, 64u << 10) << "KiB";
  std::ifstream logged(log);
  int lines = 0;
  for (std::string line; std::getline(logged, line);) ++lines;
  EXPECT_LE(lines, 3);
  EXPECT_EQ(server.connections(), 1);
  for (const auto& mismatch : server.mismatches()) ADD_FAILURE() << mismatch;
}

// Two responses of 70,000 bytes past what one item may be, one where the envelope holds it,
// one where the server's cut of a header field does.
const Conversation kLongSubject = {"R: * 2 FETCH (UID 2 FLAGS () ENVELOPE (NIL {70000}\r\n",
                                   "BULK: 70000", "S:  NIL NIL NIL NIL NIL NIL NIL NIL))"};
const Conversation kLongSenderAgain = {
    "C: A4 UID FETCH 2 (UID FLAGS INTERNALDATE RFC822.SIZE "
    "BODY.PEEK[HEADER.FIELDS (FROM)]<0.16384> *",
    "R: * 2 FETCH (UID 2 FLAGS () BODY[HEADER.FIELDS (FROM)]<0> {70000}\r\n", "BULK: 70000", "S: )",
    "S: A4 OK Fetch completed"};

// A response of message `n` read over before its UID came.
Conversation cut_before_uid(int n) {
  return {"R: * " + std::to_string(n) + " FETCH (BODY[HEADER.FIELDS (FROM)]<0> {70000}\r\n",
          "BULK: 70000", "S:  UID " + std::to_string(n) + ")"};
}

// A first Subject field that the server cut, and the row's subject: the field as it came.
const std::string kFirstSubject = ("Subject: Premier objet" +
                                   [] {
                                     std::string more;
                                     while (more.size() < kHeaderFieldsBound) more += " suite";
                                     return more;
                                   }())
                                      .substr(0, kHeaderFieldsBound);

// Updates the server sends on its own (labels, a thread id, MODSEQ, flags alone) before, after
// and instead of answers, and for a message not asked for.
const Conversation kUpdates =
    Conversation{"S: * 1 FETCH (UID 1 X-GM-LABELS (\\Inbox) FLAGS (\\Flagged))"} + message(1) +
    message(2) +
    Conversation{"S: * 2 FETCH (UID 2 X-GM-THRID 1618 FLAGS (\\Seen \\Flagged))",
                 "S: * 3 FETCH (X-GM-MSGID 42)"} +
    message(3) + message(4) +
    Conversation{"S: * 4 FETCH (FLAGS (\\Answered))",
                 "S: * 6 FETCH (UID 6 X-GM-LABELS () FLAGS ())",
                 "S: * 9 FETCH (UID 9 X-GM-LABELS (\\Inbox) FLAGS ())"} +
    message(5) + Conversation{"S: * 5 FETCH (UID 5 MODSEQ (12) FLAGS ())"};

INSTANTIATE_TEST_SUITE_P(
    Answers, MessageList,
    testing::Values(
        ListCase{"2,000 responses not asked for, answers twice and unreadable ones are left out",
                 20,
                 messages(1, 10) + Conversation{"FETCHES: 21 2000 70000"} +
                     repeated(500, "S: * 9 FETCH (UID") +
                     Conversation{"S: * 3 FETCH (UID 3 FLAGS () INTERNALDATE "
                                  "\"01-Jan-2024 10:00:00 +0000\" RFC822.SIZE 10 ENVELOPE "
                                  "(NIL \"Autre\" NIL NIL NIL NIL NIL NIL NIL NIL))",
                                  "S: * 4 FETCH (UID 4444 FLAGS () RFC822.SIZE 10)"} +
                     messages(11, 20) + message(30) + Conversation{"S: A3 OK Fetch completed"},
                 rows(20, 1)},
        ListCase{"100,000 responses not asked for are left out", 20,
                 messages(1, 10) + Conversation{"FETCHES: 21 100000 70000"} + messages(11, 20) +
                     Conversation{"S: A3 OK Fetch completed"},
                 rows(20, 1)},
        ListCase{
            "a message cut again when read again is listed by its UID", 2,
            message(1) + kLongSubject + Conversation{"S: A3 OK Fetch completed"} + kLongSenderAgain,
            "[" + row(1) +
                R"(,{"uid":2,"subject":"","fromName":"","fromAddress":"","date":0,)"
                R"("seen":false,"flagged":false,"answered":false,"size":0,"to":"",)"
                R"("hasAttachment":false,"category":0}])"},
        ListCase{"updates of the server's own make no row; the latest flags hold", 6,
                 kUpdates + Conversation{"S: A3 OK Fetch completed"},
                 "[" + row(5, R"("seen":false,"flagged":false,"answered":false)") + "," +
                     row(4, R"("seen":false,"flagged":false,"answered":true)") + "," + row(3) +
                     "," + row(2, R"("seen":true,"flagged":true,"answered":false)") + "," + row(1) +
                     "]"},
        ListCase{
            "20,000 updates of the server's own make no row and cost no memory", 20,
            messages(1, 10) +
                repeated(10'000, "S: * 3 FETCH (UID 3 X-GM-LABELS (\\Inbox) FLAGS (\\Flagged))") +
                messages(11, 20) +
                repeated(10'000, "S: * 15 FETCH (X-GM-THRID 7 FLAGS (\\Seen \\Answered))") +
                Conversation{"S: A3 OK Fetch completed"},
            [] {
              std::string list = "[";
              for (int n = 20; n >= 1; --n) {
                const std::string marks = n == 3 ? R"("seen":false,"flagged":true,"answered":false)"
                                          : n == 15
                                              ? R"("seen":true,"flagged":false,"answered":true)"
                                              : kSeen;
                list += (n == 20 ? "" : ",") + row(n, marks);
              }
              return list + "]";
            }()},
        ListCase{"a first Subject field cut by the server shows as it came", 1,
                 two_subjects(kFirstSubject) + Conversation{"S: A3 OK Fetch completed"},
                 "[" + row(1, kSeen, kFirstSubject.substr(9)) + "]"},
        ListCase{
            "the search's updates make no row; an update by number alone names none", 7,
            message(5) +
                Conversation{"S: * 5 FETCH (FLAGS (\\Flagged))",
                             "S: * 7 FETCH (UID 7 X-GM-LABELS () FLAGS ())"} +
                message(7) +
                Conversation{"S: * 7 FETCH (UID 7 X-GM-THRID 3 FLAGS (\\Seen \\Answered))",
                             "S: A4 OK Fetch completed"},
            "[" + row(7, R"("seen":true,"flagged":false,"answered":true)") + "," + row(5) + "]",
            "5 7"},
        ListCase{"responses cut before their UID count no more than the messages asked for", 7,
                 message(5) + message(7) + cut_before_uid(2) + cut_before_uid(3) +
                     cut_before_uid(4) + Conversation{"S: A4 OK Fetch completed"},
                 "[" + row(7) + "," + row(5) + "]", "5 7"}),
    [](const testing::TestParamInfo<ListCase>& info) {
      return testsupport::case_name(info.param.name);
    });

}  // namespace
}  // namespace ovmail::mail
