// The message list's FETCH answered by a scripted server that adds to it or cuts it: the rows
// are the folder's messages, whatever else the server sends, and the account goes on.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/log.h"
#include "mail/engine.h"
#include "mail/list_commands.h"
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

Conversation messages(int first, int last) {
  Conversation lines;
  for (int n = first; n <= last; ++n) lines = lines + message(n);
  return lines;
}

Conversation repeated(int times, const std::string& line) {
  return Conversation(static_cast<std::size_t>(times), line);
}

std::string row(int n) {
  const std::string number = std::to_string(n);
  return R"({"uid":)" + number + R"(,"subject":"Sujet )" + number +
         R"(","fromName":"A","fromAddress":"a@x.fr","date":1704103200000,"seen":true,)"
         R"("flagged":false,"answered":false,"size":10,"to":"","hasAttachment":false,)"
         R"("category":0})";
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
  Conversation answer;  // to the list's FETCH, up to its completion, reading again included
  std::string rows;     // the list's answer
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class MessageList : public testsupport::TempHomeTest,
                    public testing::WithParamInterface<ListCase> {};

// Each case's `messages`, then the account's next one on the same session, which must be
// answered: memory that stays far below what the added responses weigh, and a log of a few
// lines however many responses were added.
TEST_P(MessageList, ListsTheFolderAndGoesOn) {
  const ListCase& c = GetParam();
  int next = 4;
  for (const std::string& line : c.answer) next += line.starts_with("C: ") ? 1 : 0;
  const Conversation next_list = {"C: " + tag(next) + " SELECT \"INBOX\"", "S: * 1 EXISTS",
                                  "S: " + tag(next) + " OK [READ-WRITE] Select completed",
                                  "C: " + tag(next + 1) + " FETCH 1:1 (UID FLAGS INTERNALDATE *"};
  FakeImapServer server({listed(c.exists, c.answer) + next_list + message(1) +
                         Conversation{"S: " + tag(next + 1) + " OK Fetch completed"}});
  Engine engine;
  engine.rebuild({testsupport::test_account(server.port())}, {});
  engine.slot("a1")->folders = {{"INBOX", "inbox"}};
  WorkerPool pool;
  const std::filesystem::path log = home / "log.txt";
  set_log_file(log, 64 << 20);
  // The product's bounds: only a command that never ends reaches this wait.
  const std::chrono::seconds answer_limit(200);
  auto list = [&](std::uint32_t limit) {
    try {
      return dump_json(testsupport::on_account(
          engine, pool, "a1",
          [limit](AccountSlot& s, std::stop_token stop) {
            return mail::messages(s, "a1", "INBOX", limit, stop);
          },
          answer_limit));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };

  const std::size_t before = testsupport::reset_peak_kib();
  EXPECT_EQ(list(150), c.rows);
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
                R"("hasAttachment":false,"category":0}])"}),
    [](const testing::TestParamInfo<ListCase>& info) {
      return testsupport::case_name(info.param.name);
    });

}  // namespace
}  // namespace ovmail::mail
