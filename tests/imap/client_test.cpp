// The client against the scripted fake server: exact wire bytes and injected faults.
#include "imap/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "imap/printing.h"
#include "imap/tls.h"
#include "support/case_name.h"
#include "support/fake_imap_server.h"
#include "support/memory.h"
#include "support/wait_limit.h"

namespace ovmail::imap {
namespace {

using std::chrono::milliseconds;
using testsupport::Conversation;
using testsupport::FakeImapServer;
using testsupport::greeting;
using testsupport::reset_peak_kib;
using testsupport::status_kib;

std::unique_ptr<Client> connect(const FakeImapServer& server, ClientOptions options = {}) {
  auto stream = connect_tls("localhost", server.port());
  if (!stream) {
    ADD_FAILURE() << "connect: " << stream.error().text;
    return nullptr;
  }
  auto client = std::make_unique<Client>(std::move(stream.value()), options);
  auto hello = client->read_greeting();
  EXPECT_TRUE(hello) << hello.error().text();
  return client;
}

TEST(Client, SelectReadsItsDataAndKeepsOtherUntaggedDataApart) {
  FakeImapServer server({{
      greeting("IMAP4rev1"),
      "C: A1 LOGIN \"me\" \"p\\\"w\\\\\"",
      "S: A1 OK [CAPABILITY IMAP4rev1 LITERAL+ MOVE] Logged in",
      "C: A2 SELECT \"INBOX\"",
      "S: * FLAGS (\\Seen \\Deleted)",
      "S: * 3 EXISTS",
      "S: * 0 RECENT",
      "S: * OK [UIDVALIDITY 7] UIDs valid",
      "S: * OK [UIDNEXT 44] Predicted next UID",
      "S: A2 OK [READ-WRITE] Select completed",
      "C: A3 UID FETCH 1:* (UID FLAGS ENVELOPE)",
      "S: * 2 EXPUNGE",
      "S: * 1 FETCH (FLAGS (\\Seen))",
      "S: * 1 FETCH (UID 5 FLAGS () ENVELOPE (NIL \"Hi\" NIL NIL NIL NIL NIL NIL NIL NIL))",
      "S: * 4 EXISTS",
      "S: A3 OK Fetch completed",
  }});
  ClientOptions options;
  options.unsolicited = Unsolicited::Keep;
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->login("me", "p\"w\\"));
  EXPECT_TRUE(client->has_capability("move"));
  auto info = client->select("INBOX");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->exists, 3u);
  EXPECT_EQ(info->uidvalidity, 7u);
  EXPECT_EQ(info->uidnext, 44u);
  EXPECT_EQ(info->flags, (std::vector<std::string>{"\\Seen", "\\Deleted"}));
  EXPECT_FALSE(info->read_only);
  auto fetched = client->uid_fetch("1:*", "(UID FLAGS ENVELOPE)");
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].uid, 5u);
  EXPECT_EQ((*fetched)[0].envelope->subject, "Hi");
  auto unsolicited = client->take_unsolicited();
  ASSERT_EQ(unsolicited.size(), 3u);
  EXPECT_EQ(unsolicited[0], Response(Expunge{2}));
  EXPECT_EQ(std::get<FetchData>(unsolicited[1]).flags, std::vector<std::string>{"\\Seen"});
  EXPECT_EQ(unsolicited[2], Response(Exists{4}));
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST(Client, DropsUnclaimedDataWhenAskedTo) {
  FakeImapServer server({{
      greeting(),
      "C: A1 UID STORE 4,2 +FLAGS.SILENT (\\Deleted)",
      "S: * 1 EXPUNGE",
      "S: * 3 FETCH (FLAGS (\\Flagged))",
      "S: A1 OK Store completed",
  }});
  auto client = connect(server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->uid_store("4,2", "+FLAGS.SILENT (\\Deleted)"));
  EXPECT_TRUE(client->take_unsolicited().empty());
}

// Servers tell of flags changed elsewhere on their own, often with items of theirs (labels, a
// thread id, MODSEQ): such an update, before or after a message's answer, answers a FETCH only
// when it carries an item the FETCH asks for besides UID and FLAGS, and is kept apart otherwise.
struct UpdateCase {
  const char* name;
  std::string items;
  Conversation answer;
  std::size_t answers;  // of the responses below, answer included
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class FetchUpdates : public testing::TestWithParam<UpdateCase> {};

TEST_P(FetchUpdates, AnswerOnlyWhenTheyCarryAnItemAskedFor) {
  const UpdateCase& c = GetParam();
  const Conversation updates = {
      "S: * 1 FETCH (UID 5 X-GM-LABELS (\\Inbox \"Mes achats\") FLAGS (\\Seen))",
      "S: * 1 FETCH (X-GM-THRID 1618 X-GM-MSGID 42)", "S: * 1 FETCH (UID 5 MODSEQ (12) FLAGS ())",
      "S: * 1 FETCH (EMAILID (M6d1f) THREADID NIL FLAGS (\\Flagged))"};
  Conversation script = {greeting(), "C: A1 UID FETCH 5 " + c.items};
  for (const Conversation& part : {updates, c.answer, updates}) {
    script.insert(script.end(), part.begin(), part.end());
  }
  script.push_back("S: A1 OK done");
  FakeImapServer server({script});
  ClientOptions options;
  options.unsolicited = Unsolicited::Keep;
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  auto fetched = client->uid_fetch("5", c.items);
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->size(), c.answers);
  EXPECT_EQ(client->take_unsolicited().size(), 2 * updates.size() + 1 - c.answers);
  for (const auto& mismatch : server.mismatches()) ADD_FAILURE() << mismatch;
}

INSTANTIATE_TEST_SUITE_P(
    AsTheProgramAsks, FetchUpdates,
    testing::Values(
        UpdateCase{"dates and flags for a backup",
                   "(UID FLAGS INTERNALDATE)",
                   {"S: * 1 FETCH (UID 5 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")"},
                   1},
        UpdateCase{"sizes and identifiers for a restore",
                   "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])",
                   {"S: * 1 FETCH (UID 5 RFC822.SIZE 10 BODY[HEADER.FIELDS (MESSAGE-ID)] {2}",
                    "S: ", "S: )"},
                   1},
        UpdateCase{"a whole message",
                   "(UID BODY.PEEK[])",
                   {"S: * 1 FETCH (UID 5 BODY[] {2}", "S: ", "S: )"},
                   1},
        UpdateCase{"a macro",
                   "FAST",
                   {"S: * 1 FETCH (FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
                    "RFC822.SIZE 10)"},
                   1},
        UpdateCase{
            "labels asked for", "(UID X-GM-LABELS)", {"S: * 1 FETCH (UID 5 X-GM-LABELS ())"}, 3},
        UpdateCase{"flags alone", "(UID FLAGS)", {"S: * 1 FETCH (UID 5 FLAGS ())"}, 9}),
    [](const testing::TestParamInfo<UpdateCase>& info) {
      return testsupport::case_name(info.param.name);
    });

TEST(Client, EightBitTextWaitsForTheContinuationWithoutLiteralPlus) {
  FakeImapServer server({{
      greeting("IMAP4rev1"),
      "C: A1 SELECT {5}",
      "S: + go ahead",
      "C: Caf\xC3\xA9",
      "S: * 0 EXISTS",
      "S: A1 OK done",
      "C: A2 CREATE {5}",
      "S: A2 NO [CANNOT] Refused before the literal",
  }});
  auto client = connect(server);
  ASSERT_TRUE(client);
  auto info = client->select("Caf\xC3\xA9");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->exists, 0u);
  auto created = client->create("\xC3\xA9t\xC3\xA9");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), "no response: Refused before the literal");
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  // The refused literal never goes out: once the client has gone, the wire holds nothing after
  // the command line.
  client.reset();
  ASSERT_TRUE(server.wait_until_ended(1));
  EXPECT_EQ(server.received(),
            (std::vector<std::string>{"A1 SELECT {5}", "Caf\xC3\xA9", "A2 CREATE {5}"}));
}

TEST(Client, AppendSendsTheMessageAsASynchronisingLiteral) {
  FakeImapServer server({{
      greeting(),
      "C: A1 APPEND \"Sent\" (\\Seen) {10}",
      "S: + Ready for literal data",
      "C: Hi there",
      "C: ",
      "S: A1 OK [APPENDUID 38505 3955] APPEND completed",
  }});
  auto client = connect(server);
  ASSERT_TRUE(client);
  auto appended = client->append("Sent", "(\\Seen)", "Hi there\r\n");
  ASSERT_TRUE(appended) << appended.error().text();
  ASSERT_TRUE(appended->code);
  EXPECT_EQ(appended->code->uids, "3955");
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST(Client, StatusOfManyMailboxesTakesOneRoundTrip) {
  // The server reads all three commands before it answers any: a client that waited for each
  // answer would stall here and fail by its deadline.
  FakeImapServer server({{
      greeting(),
      "C: A1 STATUS \"INBOX\" (UNSEEN)",
      "C: A2 STATUS \"a \\\"b\\\"\" (UNSEEN)",
      "C: A3 STATUS {5+}",
      "C: Caf\xC3\xA9 (UNSEEN)",
      "S: * STATUS INBOX (UNSEEN 4)",
      "S: A1 OK done",
      "S: * 9 EXISTS",
      "S: A2 NO Mailbox doesn't exist",
      "S: * STATUS {5}",
      "R: Caf\xC3\xA9 (UNSEEN 0)\r\n",
      "S: A3 OK done",
  }});
  ClientOptions options;
  options.io_timeout = milliseconds(3000);
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  std::vector<std::string> names = {"INBOX", "a \"b\"", "bad\nname", "Caf\xC3\xA9"};
  auto results = client->status_many(names, "(UNSEEN)");
  ASSERT_EQ(results.size(), 4u);
  ASSERT_TRUE(results[0]) << results[0].error().text();
  EXPECT_EQ(results[0]->unseen, 4u);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().text(), "no response: Mailbox doesn't exist");
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().kind, ErrorKind::Validate);
  ASSERT_TRUE(results[3]) << results[3].error().text();
  EXPECT_EQ(results[3]->unseen, 0u);
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST(Client, APipelineWaitsForWhatComesBeforeASynchronisingLiteral) {
  // Without LITERAL+ the literal must wait for "+": the commands before it are answered first,
  // those after it go together again, and the answers keep their order.
  FakeImapServer server({{
      greeting("IMAP4rev1"),
      "C: A1 SELECT \"INBOX\"",
      "S: A1 OK done",
      "C: A2 UID SEARCH CHARSET UTF-8 SUBJECT {7}",
      "S: + go on",
      "C: \xC3\xA9l\xC3\xA8ve",
      "S: * SEARCH 4 9",
      "S: A2 OK done",
      "C: A3 NOOP",
      "C: A4 NOOP",
      "S: A3 NO later",
      "X",
  }});
  ClientOptions options;
  options.io_timeout = milliseconds(3000);
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  std::vector<std::uint32_t> found;
  std::vector<Arguments> commands(4);
  commands[0].atom("SELECT").string("INBOX");
  commands[1].atom("UID SEARCH CHARSET UTF-8 SUBJECT").string("\xC3\xA9l\xC3\xA8ve");
  commands[2].atom("NOOP");
  commands[3].atom("NOOP");
  std::vector<Client::Claim> claims(4);
  claims[1] = [&](Response& r) {
    auto* search = std::get_if<SearchResult>(&r);
    if (search) found = search->numbers;
    return search != nullptr;
  };
  auto results = client->run_pipelined(commands, claims);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(found, (std::vector<std::uint32_t>{4, 9}));
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().text(), "no response: later");
  // The connection broke before the last answer.
  ASSERT_FALSE(results[3]);
  EXPECT_EQ(results[3].error().text(), "connection lost");
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

struct FailureCase {
  const char* name;
  Conversation after_command;  // what the server does once it has read "A1 NOOP"
  std::string text;
  bool usable = false;  // whether the session may carry another command afterwards
};

class ClientFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ClientFailure, GivesTheClientsText) {
  Conversation script = {greeting(), "C: A1 NOOP"};
  script.insert(script.end(), GetParam().after_command.begin(), GetParam().after_command.end());
  FakeImapServer server({script});
  // Short for the stalled rows, yet not so short that the greeting could miss it.
  ClientOptions options;
  options.io_timeout = milliseconds(1'000);
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  auto done = client->noop();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), GetParam().text);
  EXPECT_EQ(client->usable(), GetParam().usable);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ClientFailure,
    testing::Values(
        FailureCase{"no", {"S: A1 NO [ALERT] Not now"}, "no response: Not now", true},
        FailureCase{"bad", {"S: A1 BAD Unknown command"}, "bad response: Unknown command", true},
        FailureCase{"dropped", {"X"}, "connection lost"},
        FailureCase{"dropped after bye", {"S: * BYE Shutting down", "X"}, "connection lost"},
        FailureCase{
            "dropped mid-literal", {"R: * 1 FETCH (BODY[] {100}\r\nabc", "X"}, "connection lost"},
        FailureCase{"stalled", {"STALL"}, "le serveur ne répond pas"},
        FailureCase{"stalled mid-line", {"R: * 1 FETCH (UID", "STALL"}, "le serveur ne répond pas"},
        FailureCase{"garbage", {"S: \x01\x02 garbage"}, "parse: unable to parse status response"},
        FailureCase{
            "unknown tag",
            {"S: Z9 OK what"},
            "parse: encountered unexpected parsed response: Status{tag=Z9 OK text=\"what\"}"},
        FailureCase{"continuation out of place",
                    {"S: + more?"},
                    "parse: encountered unexpected parsed response: Continuation{\"more?\"}"}),
    [](const testing::TestParamInfo<FailureCase>& info) {
      return testsupport::case_name(info.param.name);
    });

// A pipeline that breaks half-way leaves the stream at an unknown place in the conversation:
// the answered commands keep their answers, the others fail, and the session is unusable.
TEST(Client, APipelineBrokenHalfWayMakesTheSessionUnusable) {
  const struct {
    const char* name;
    std::string fault;
    bool usable;
  } cases[] = {
      {"dropped", "X", false},
      {"garbage", "R: * STATUS INBOX (UNSEEN 1)\n", false},
      {"stray tag", "S: A9 OK what", false},
      {"refused", "S: A2 NO no such mailbox", true},
  };
  for (const auto& c : cases) {
    FakeImapServer server({{greeting(), "C: A1 STATUS *", "C: A2 STATUS *", "C: A3 STATUS *",
                            "S: * STATUS INBOX (UNSEEN 1)", "S: A1 OK done", c.fault,
                            "S: * STATUS c (UNSEEN 3)", "S: A3 OK done"}});
    ClientOptions options;
    options.io_timeout = milliseconds(3000);
    auto client = connect(server, options);
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->usable());
    std::vector<std::string> names = {"INBOX", "b", "c"};
    testing::internal::CaptureStderr();
    auto results = client->status_many(names, "(UNSEEN)");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(results.size(), 3u) << c.name;
    EXPECT_TRUE(results[0]) << c.name;
    EXPECT_FALSE(results[1]) << c.name;
    EXPECT_EQ(bool(results[2]), c.usable) << c.name;
    EXPECT_EQ(client->usable(), c.usable) << c.name;
    // A parse error is logged with where it happened.
    if (std::string_view(c.name) == "garbage") {
      EXPECT_NE(log.find("error at byte"), std::string::npos) << log;
    }
  }
}

TEST(Client, ShutdownMakesTheSessionUnusable) {
  FakeImapServer server({{greeting()}});
  auto client = connect(server);
  ASSERT_TRUE(client);
  client->shutdown();
  EXPECT_FALSE(client->usable());
}

// A server that never completes a command: the flood of untagged data and the drip of single
// bytes each end by the command's total bound, although each read makes progress; the
// connection is finished and nothing more is sent on it.
TEST(ClientBounds, AFloodOrADripEndsByTheCommandsTotalBound) {
  for (const char* trickle : {"FLOOD: 2 * OK still working", "DRIP: 50 * OK still working"}) {
    FakeImapServer server({{greeting(), "C: A1 NOOP", trickle}});
    ClientOptions options;
    options.io_timeout = milliseconds(60'000);
    options.bounds.total = milliseconds(1'500);
    auto client = connect(server, options);
    ASSERT_TRUE(client);
    auto started = std::chrono::steady_clock::now();
    auto done = client->noop();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(done) << trickle;
    EXPECT_EQ(done.error().text(), "le serveur ne termine pas sa réponse (plus de 1 s)") << trickle;
    EXPECT_GE(took, options.bounds.total) << trickle;
    EXPECT_LT(took, options.io_timeout) << trickle;
    EXPECT_EQ(client->noop().error().text(), "connection lost") << trickle;
    EXPECT_EQ(server.count_commands("NOOP"), 1) << trickle;
  }
}

// A message body may take longer than other answers: its announced size at the floor rate.
TEST(ClientBounds, AnAnnouncedBodyMovesTheDeadlineByItsSizeAtTheFloorRate) {
  const std::string body(3'000, 'b');
  FakeImapServer server({{greeting(), "C: A1 UID FETCH 5 (UID BODY.PEEK[])",
                          "R: * 1 FETCH (UID 5 BODY[] {3000}\r\n" + body.substr(0, 10), "W: 1500",
                          "S: " + body.substr(10) + ")", "S: A1 OK done"}});
  ClientOptions options;
  options.bounds.total = milliseconds(1'000);
  options.bounds.body_bytes_per_second = 1'000;  // 3 s more for this body
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  auto fetched = client->uid_fetch("5", "(UID BODY.PEEK[])");
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ(*fetched->front().body(""), body);
}

struct CapCase {
  const char* name;
  std::function<Status(Client&)> command;
  Conversation answer;  // after the command line
  std::string text;
};

void PrintTo(const CapCase& c, std::ostream* out) { *out << c.name; }

class ClientCaps : public testing::TestWithParam<CapCase> {};

// A size past a cap is refused when it is announced: the connection ends, nothing is read or
// allocated for the 1 GB the server announces (and starts sending), and the next command fails
// without being sent.
TEST_P(ClientCaps, RefuseTheAnnouncementAndDropTheConnection) {
  const CapCase& c = GetParam();
  Conversation script = {greeting(), "C: A1 *"};
  script.insert(script.end(), c.answer.begin(), c.answer.end());
  FakeImapServer server({script});
  ClientOptions options;
  options.bounds.max_data = 1 << 20;
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  const std::size_t before = reset_peak_kib();
  auto done = c.command(*client);
  const std::size_t growth = status_kib("VmHWM") - before;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), c.text);
  EXPECT_LT(growth, 32u * 1024) << "KiB more at the peak";
  EXPECT_EQ(client->noop().error().text(), "connection lost");
  EXPECT_EQ(server.count_commands("NOOP"), 0);
}

Status ran(auto result) {
  if (!result) return fail(result.error());
  return {};
}

const std::string kHuge = "{1000000000}\r\n";

INSTANTIATE_TEST_SUITE_P(
    Literals, ClientCaps,
    testing::Values(
        CapCase{"header fields",
                [](Client& c) { return ran(c.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")); },
                {"R: * 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] " + kHuge, "BULK: 200000000"},
                "réponse trop volumineuse du serveur (donnée de plus de 64 Kio)"},
        CapCase{"envelope string",
                [](Client& c) { return ran(c.fetch("1", "(ENVELOPE)")); },
                {"R: * 1 FETCH (ENVELOPE (\"d\" " + kHuge, "BULK: 200000000"},
                "réponse trop volumineuse du serveur (donnée de plus de 64 Kio)"},
        CapCase{"list data",
                [](Client& c) { return ran(c.list("", "*")); },
                {"R: * LIST () \"/\" " + kHuge, "BULK: 200000000"},
                "réponse trop volumineuse du serveur (donnée de plus de 64 Kio)"},
        CapCase{"status data",
                [](Client& c) { return ran(c.status("INBOX", "(UNSEEN)")); },
                {"R: * STATUS " + kHuge, "BULK: 200000000"},
                "réponse trop volumineuse du serveur (donnée de plus de 64 Kio)"},
        CapCase{"message body",
                [](Client& c) { return ran(c.uid_fetch("5", "(UID BODY.PEEK[])")); },
                {"R: * 1 FETCH (UID 5 BODY[] " + kHuge, "BULK: 200000000"},
                "message trop volumineux (plus de 64 Mio)"},
        CapCase{"small items of one answer together",
                [](Client& c) { return ran(c.fetch("1", "(ENVELOPE)")); },
                {"S: * 1 FETCH (ENVELOPE ({60000}",
                 "FLOOD: 0 " + std::string(60'000, 's') + " {60000}"},
                "réponse trop volumineuse du serveur (donnée de plus de 64 Kio)"},
        CapCase{"untagged data of one command",
                [](Client& c) { return ran(c.fetch("1:*", "(UID)")); },
                {"FLOOD: 0 * 1 FETCH (UID 1 FLAGS (\\Seen))"},
                "réponse trop volumineuse du serveur (plus de 1 Mio de données pour une "
                "commande)"}),
    [](const testing::TestParamInfo<CapCase>& info) {
      return testsupport::case_name(info.param.name);
    });

// Untagged data nobody asked for, piling up while a command runs: kept or dropped, it counts
// toward the command's data bound, so a server that never stops sending ends the command with
// the bound's error and the connection, not with the client's memory.
TEST(UnsolicitedData, AFloodDuringACommandEndsByTheDataBound) {
  for (Unsolicited mode : {Unsolicited::Keep, Unsolicited::Drop}) {
    const char* name = mode == Unsolicited::Keep ? "kept" : "dropped";
    FakeImapServer server({{greeting(), "C: A1 NOOP", "FLOOD: 0 * 1 EXISTS"}});
    ClientOptions options;
    options.unsolicited = mode;
    options.bounds.max_data = 1 << 20;
    options.bounds.total = milliseconds(20'000);  // the data bound must come first
    auto client = connect(server, options);
    ASSERT_TRUE(client);
    const std::size_t before = reset_peak_kib();
    auto done = client->noop();
    const std::size_t growth = status_kib("VmHWM") - before;
    ASSERT_FALSE(done) << name;
    EXPECT_EQ(done.error().text(),
              "réponse trop volumineuse du serveur (plus de 1 Mio de données pour une commande)")
        << name;
    EXPECT_LT(growth, 32u * 1024) << name << ": KiB more at the peak";
    EXPECT_EQ(client->noop().error().text(), "connection lost") << name;
    EXPECT_EQ(server.count_commands("NOOP"), 1) << name;
  }
}

// What is kept for the caller between commands is bounded by count and by bytes, the oldest
// going first, and the command itself succeeds.
TEST(UnsolicitedData, WhatIsKeptBetweenCommandsIsBoundedNewestLast) {
  struct Case {
    const char* name;
    int lines;
    std::function<std::string(int)> line;
    std::size_t most_kept;
    Response newest;
  };
  const std::string padding(1'000, 'x');
  const Case cases[] = {
      {"by count", 12'000, [](int i) { return "* " + std::to_string(i) + " EXISTS"; }, 10'000,
       Response(Exists{12'000})},
      {"by bytes", 9'000, [&](int i) { return "* OK " + std::to_string(i) + " " + padding; },
       (std::size_t{8} << 20) / 1'000,
       Response(StatusResponse{"", Condition::Ok, std::nullopt, "9000 " + padding})},
  };
  for (const Case& c : cases) {
    Conversation script = {greeting(), "C: A1 NOOP"};
    for (int i = 1; i <= c.lines; ++i) script.push_back("S: " + c.line(i));
    script.push_back("S: A1 OK done");
    FakeImapServer server({script});
    ClientOptions options;
    options.unsolicited = Unsolicited::Keep;
    options.bounds.max_data = 64 << 20;
    auto client = connect(server, options);
    ASSERT_TRUE(client);
    auto done = client->noop();
    ASSERT_TRUE(done) << c.name << ": " << done.error().text();
    auto kept = client->take_unsolicited();
    ASSERT_FALSE(kept.empty()) << c.name;
    EXPECT_LE(kept.size(), c.most_kept) << c.name;
    EXPECT_GE(kept.size(), c.most_kept * 9 / 10) << c.name;
    EXPECT_EQ(kept.back(), c.newest) << c.name;
    EXPECT_TRUE(client->usable()) << c.name;
  }
}

TEST(Client, RefusedTextSendsNothingAndKeepsTheConnection) {
  FakeImapServer server({{greeting(), "C: A1 NOOP", "S: A1 OK fine"}});
  auto client = connect(server);
  ASSERT_TRUE(client);
  auto login = client->login("us\r\ner", "pw");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().text(), "validate: invalid character in input: '\r'");
  EXPECT_TRUE(client->noop());
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST(Client, ABrokenConnectionFailsEveryLaterCommandWithoutSending) {
  FakeImapServer server({{greeting(), "C: A1 NOOP", "S: \x7f"}});
  auto client = connect(server);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->noop().error().kind, ErrorKind::Parse);
  EXPECT_EQ(client->noop().error().text(), "connection lost");
  EXPECT_EQ(server.count_commands("NOOP"), 1);
}

TEST(Client, ShutdownFromAnotherThreadEndsAWaitAtOnce) {
  FakeImapServer server({{greeting(), "C: A1 NOOP", "STALL"}});
  ClientOptions options;
  options.io_timeout = milliseconds(60'000);
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  // Shut down once the command waits for its answer.
  std::jthread stopper([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.count_commands("NOOP") == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    client->shutdown();
  });
  auto started = std::chrono::steady_clock::now();
  auto done = client->noop();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "connection lost");
  EXPECT_LT(std::chrono::steady_clock::now() - started, options.io_timeout);
}

TEST(Client, IdleWakesOnDataAndIgnoresStatusChatter) {
  FakeImapServer server({{
      greeting(),
      "C: A1 IDLE",
      "S: + idling",
      "S: * OK Still here",
      "S: * 5 EXISTS",
      "C: DONE",
      "S: A1 OK IDLE terminated",
      "C: A2 IDLE",
      "S: + idling",
      "C: DONE",
      "S: A2 OK IDLE terminated",
  }});
  ClientOptions options;
  options.unsolicited = Unsolicited::Keep;
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->idle_start());
  auto wake = client->idle_wait(milliseconds(5000));
  ASSERT_TRUE(wake) << wake.error().text();
  EXPECT_EQ(*wake, IdleWake::Data);
  ASSERT_TRUE(client->idle_done());
  EXPECT_EQ(client->take_unsolicited(), std::vector<Response>{Exists{5}});
  ASSERT_TRUE(client->idle_start());
  EXPECT_EQ(*client->idle_wait(milliseconds(50)), IdleWake::TimedOut);
  EXPECT_TRUE(client->idle_done());
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

TEST(Client, IdleRefusedByTheServerFails) {
  FakeImapServer server({{greeting("IMAP4rev1"), "C: A1 IDLE", "S: A1 BAD Unknown command"}});
  auto client = connect(server);
  ASSERT_TRUE(client);
  auto started = client->idle_start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "bad response: Unknown command");
}

TEST(Client, LogoutSucceedsWhenTheServerClosesAfterItsBye) {
  FakeImapServer server({{greeting(), "C: A1 LOGOUT", "S: * BYE Logging out", "X"}});
  auto client = connect(server);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->logout());
}

TEST(Client, GreetingBye) {
  FakeImapServer server({{"S: * BYE Too many connections"}});
  auto stream = connect_tls("localhost", server.port());
  ASSERT_TRUE(stream);
  Client client(std::move(stream.value()));
  auto hello = client.read_greeting();
  ASSERT_FALSE(hello);
  EXPECT_EQ(hello.error().text(), "no response: Too many connections");
}

// A client accepts any response at any time: what it cannot read is skipped, not a failure,
// as long as the framing holds.
TEST(Client, SkipsUntaggedResponsesItDoesNotKnow) {
  const char* lines[] = {
      "* 3 XDELETED (UID 9)",        // a word of the server's own after a number
      "* XSTATE busy",               // a data word of its own
      "* OK [XSOMETHING 1 2] fine",  // a response code of its own
      "* 4 FETCH (FLAGS \x01)",      // known data it cannot read
      "* STATUS",                    // known data cut short
      "* OK [ALERT unterminated",    // a status it cannot read
  };
  for (const char* line : lines) {
    FakeImapServer server(
        {{greeting(), "C: A1 UID MOVE 5 \"Trash\"", "S: * OK [COPYUID 1 5 9]", "S: * 3 EXPUNGE",
          std::string("S: ") + line, "S: A1 OK Move done", "C: A2 NOOP", "S: A2 OK fine"}});
    auto client = connect(server);
    ASSERT_TRUE(client);
    testing::internal::CaptureStderr();
    auto moved = client->uid_move("5", "Trash");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(moved) << line << ": " << moved.error().text();
    EXPECT_TRUE(client->usable()) << line;
    EXPECT_TRUE(client->noop()) << line;
    // What could not be read is logged, with where; what is merely unknown is kept as data.
    bool unreadable = std::string_view(line).find_first_of("\x01[") != std::string_view::npos ||
                      std::string_view(line) == "* STATUS";
    if (std::string_view(line).starts_with("* OK [XSOMETHING")) unreadable = false;
    EXPECT_EQ(log.find("error at byte") != std::string::npos, unreadable) << line << log;
    EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
  }
}

// The texts of every kind of failure, as the user reads them: the protocol's own short texts,
// and for the connection's own failures a French phrase naming whose connection it is.
// The same rows as the caps': a command, the server's answer to it, the text.
using TextCase = CapCase;

class FailureText : public testing::TestWithParam<TextCase> {};

TEST_P(FailureText, SaysWhatHappenedInTheUsersWords) {
  const TextCase& c = GetParam();
  Conversation script = {greeting(), "C: A1 *"};
  script.insert(script.end(), c.answer.begin(), c.answer.end());
  FakeImapServer server({script});
  ClientOptions options;
  options.io_timeout = milliseconds(1'000);
  // Only the answer that never ends meets the bound of its time; the others stay far from it
  // however busy the machine is (a flood of 1 MiB can take seconds under load).
  options.bounds.total = std::string_view(c.name) == "never done"
                             ? milliseconds(3'000)
                             : milliseconds(testsupport::kWaitLimit);
  options.bounds.max_data = 1 << 20;
  options.owner = "Perso";
  options.server = "imap.example.com";
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  auto done = c.command(*client);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), c.text);
}

Status noop(Client& c) { return ran(c.noop()); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, FailureText,
    testing::Values(
        TextCase{"refused", noop, {"S: A1 NO [ALERT] Not now"}, "no response: Not now"},
        TextCase{"unknown command", noop, {"S: A1 BAD what?"}, "bad response: what?"},
        TextCase{"dropped", noop, {"X"}, "connection lost"},
        TextCase{"unreadable completion",
                 noop,
                 {"S: A1 MAYBE"},
                 "parse: unable to parse status response"},
        TextCase{"silent", noop, {"STALL"}, "Perso : le serveur imap.example.com ne répond pas"},
        TextCase{"never done",
                 noop,
                 {"FLOOD: 100 * OK working"},
                 "Perso : le serveur imap.example.com ne termine pas sa réponse (plus de 3 s)"},
        TextCase{"line too long",
                 noop,
                 {"R: * OK ", "BULK: 2000000"},
                 "Perso : réponse trop volumineuse du serveur imap.example.com (ligne de plus "
                 "de 1 Mio)"},
        TextCase{"literal too large",
                 [](Client& c) { return ran(c.list("", "*")); },
                 {"S: * LIST () \"/\" {70000}"},
                 "Perso : réponse trop volumineuse du serveur imap.example.com (donnée de plus "
                 "de 64 Kio)"},
        TextCase{"message too large",
                 [](Client& c) { return ran(c.uid_fetch("5", "(BODY.PEEK[])")); },
                 {"S: * 1 FETCH (BODY[] {100000000}"},
                 "Perso : message trop volumineux (plus de 64 Mio)"},
        TextCase{"too much data",
                 noop,
                 {"FLOOD: 0 * 1 EXISTS"},
                 "Perso : réponse trop volumineuse du serveur imap.example.com (plus de 1 Mio de "
                 "données pour une commande)"}),
    [](const testing::TestParamInfo<TextCase>& info) {
      return testsupport::case_name(info.param.name);
    });

// A pipeline is one command to the bounds: a server that keeps talking ends it.
TEST(ClientBounds, APipelineEndsAtTheBoundsOfOneCommand) {
  const struct {
    const char* trickle;
    milliseconds total;  // far off where the data's bound is the one reached, even on a busy host
    std::string text;
  } cases[] = {
      {"FLOOD: 0 * STATUS x (UNSEEN 1)", milliseconds(10'000),
       "réponse trop volumineuse du serveur (plus de 64 Kio de données pour une commande)"},
      {"DRIP: 20 * OK still working", milliseconds(1'500),
       "le serveur ne termine pas sa réponse (plus de 1 s)"},
  };
  for (const auto& c : cases) {
    FakeImapServer server({{greeting(), "C: A1 SELECT \"a\"", "C: A2 UID SEARCH ALL", c.trickle}});
    ClientOptions options;
    options.bounds.total = c.total;
    options.bounds.max_data = 64 << 10;
    auto client = connect(server, options);
    ASSERT_TRUE(client);
    Arguments commands[2];
    commands[0].atom("SELECT").string("a");
    commands[1].atom("UID SEARCH ALL");
    // The bounds end it; without them it would read the trickle for ever.
    auto done = testsupport::within("the pipeline against a server that keeps talking",
                                    [&] { return client->run_pipelined(commands); });
    ASSERT_EQ(done.size(), 2u);
    for (const auto& result : done) {
      ASSERT_FALSE(result) << c.trickle;
      EXPECT_EQ(result.error().text(), c.text) << c.trickle;
    }
    EXPECT_FALSE(client->usable()) << c.trickle;
  }
}

// A FETCH whose answers are taken as they come: a message past a bound of one message's data
// (a literal, a line, what the command may still hold) is read over without being held, and
// handed out cut with its number and its UID; the others come whole, the command succeeds and
// the connection goes on. A flood of such answers still ends the command by its data bound.
struct ReadOverCase {
  const char* name;
  Conversation answers;  // between the first message's answer and the last one's
  std::vector<std::string> handed;
  std::uint64_t max_data = 64 << 20;
};

void PrintTo(const ReadOverCase& c, std::ostream* out) { *out << c.name; }

class FetchEach : public testing::TestWithParam<ReadOverCase> {};

TEST_P(FetchEach, AMessagePastABoundIsReadOverAndTheOthersGoOn) {
  const ReadOverCase& c = GetParam();
  Conversation script = {greeting(), "C: A1 UID FETCH 5:* (UID FLAGS)",
                         "S: * 1 FETCH (UID 5 FLAGS (\\Seen))"};
  script.insert(script.end(), c.answers.begin(), c.answers.end());
  script.insert(script.end(),
                {"S: * 4 FETCH (UID 9 FLAGS ())", "S: A1 OK done", "C: A2 NOOP", "S: A2 OK done"});
  FakeImapServer server({script});
  ClientOptions options;
  options.bounds.max_data = c.max_data;
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  std::vector<std::string> handed;
  const std::size_t before = reset_peak_kib();
  auto done = client->fetch_each(FetchBy::Uid, "5:*", "(UID FLAGS)", [&](FetchData& fetch) {
    handed.push_back(std::to_string(fetch.sequence) + " UID " +
                     std::to_string(fetch.uid.value_or(0)) + (fetch.cut ? " cut" : ""));
  });
  const std::size_t growth = status_kib("VmHWM") - before;
  ASSERT_TRUE(done) << done.error().text();
  std::vector<std::string> expected = {"1 UID 5"};
  expected.insert(expected.end(), c.handed.begin(), c.handed.end());
  expected.push_back("4 UID 9");
  EXPECT_EQ(handed, expected);
  EXPECT_LT(growth, 8u * 1024) << "KiB more at the peak";
  EXPECT_TRUE(client->noop());
  EXPECT_EQ(client->highest_uid_seen(), 9u);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, FetchEach,
    testing::Values(ReadOverCase{"a header field of 20 MB",
                                 {"S: * 2 FETCH (UID 7 BODY[HEADER.FIELDS (FROM)]<0> {20000000}",
                                  "BULK: 20000000", "S: )"},
                                 {"2 UID 7 cut"}},
                    ReadOverCase{"an envelope line of 3 MB",
                                 {"R: * 2 FETCH (UID 7 ENVELOPE (NIL \"", "BULK: 3000000",
                                  "S: \" NIL NIL NIL NIL NIL NIL NIL NIL))"},
                                 {"2 UID 7 cut"}},
                    ReadOverCase{"a message past what the command may still hold",
                                 {"R: * 2 FETCH (UID 6 FLAGS (", "BULK: 600000", "S: ))",
                                  "R: * 3 FETCH (UID 7 FLAGS (", "BULK: 600000", "S: ))"},
                                 {"2 UID 6", "3 UID 7 cut"},
                                 1 << 20}),
    [](const testing::TestParamInfo<ReadOverCase>& info) {
      return testsupport::case_name(info.param.name);
    });

TEST(FetchEach, AFloodOfAnswersReadOverEndsByTheDataBound) {
  FakeImapServer server({{greeting(), "C: A1 UID FETCH 1:* (UID FLAGS)",
                          "FLOOD: 0 * 1 FETCH (UID 1 FLAGS (\\Seen))"}});
  ClientOptions options;
  options.bounds.max_data = 64 << 10;
  options.bounds.total = milliseconds(20'000);  // the data bound must come first
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  std::size_t cut = 0;
  auto done = testsupport::within("a fetch flooded with answers", [&] {
    return client->fetch_each(FetchBy::Uid, "1:*", "(UID FLAGS)",
                              [&](FetchData& fetch) { cut += fetch.cut; });
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "réponse trop volumineuse du serveur (plus de 64 Kio de données pour une commande)");
  EXPECT_GT(cut, 0u);
  EXPECT_FALSE(client->usable());
}

// Collects what a streamed fetch hands out.
struct Collected : BodySink {
  Status begin(std::uint32_t sequence, std::uint64_t size) override {
    starts.emplace_back(sequence, size);
    bodies.emplace_back();
    return {};
  }
  Status write(std::string_view piece) override {
    bodies.back() += piece;
    return {};
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> starts;
  std::vector<std::string> bodies;
};

// Streamed bodies are not held to the cap of what is read into memory, and come back empty in
// their responses; the data around them is read as usual.
TEST(StreamedFetch, HandsOutBodiesPastTheMemoryCap) {
  const std::string first(300, 'a');
  const std::string second = "Subject: b\r\n\r\nb";
  FakeImapServer server(
      {{greeting(), "C: A1 FETCH 1:2 (UID BODY.PEEK[])",
        "S: * 1 FETCH (UID 4 BODY[] {300}\r\n" + first + ")",
        "S: * 2 FETCH (BODY[] {15}\r\n" + second + " UID 6)", "S: * 2 FETCH (FLAGS (\\Seen))",
        "S: A1 OK done", "C: A2 FETCH 1 (BODY.PEEK[])", "S: * 1 FETCH (BODY[] {101}", "S: A2 OK"}});
  ClientOptions options;
  options.limits.max_body = 100;
  auto client = connect(server, options);
  ASSERT_TRUE(client);
  Collected sink;
  auto fetched = client->fetch_streamed("1:2", "(UID BODY.PEEK[])", sink);
  ASSERT_TRUE(fetched) << fetched.error().text();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0].uid, 4u);
  EXPECT_EQ((*fetched)[1].uid, 6u);
  EXPECT_EQ(*(*fetched)[1].body(""), "");
  EXPECT_EQ(sink.starts, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 300}, {2, 15}}));
  EXPECT_EQ(sink.bodies, (std::vector<std::string>{first, second}));
  // A fetch into memory afterwards keeps its cap.
  auto capped = client->fetch("1", "(BODY.PEEK[])");
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().text(), "message trop volumineux (plus de 100 octets)");
}

// A file that cannot take the message ends the command with the system's text, and the
// connection, whose answer is still arriving.
TEST(StreamedFetch, AFileThatCannotTakeTheMessageEndsTheConnection) {
  FakeImapServer server({{greeting(), "C: A1 UID FETCH 5 (UID BODY.PEEK[])",
                          "S: * 1 FETCH (UID 5 BODY[] {10}\r\n0123456789)", "S: A1 OK done"}});
  auto client = connect(server);
  ASSERT_TRUE(client);
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto fetched = client->uid_fetch_to_file(5, full);
  ::close(full);
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text(), "io: No space left on device");
  EXPECT_FALSE(client->usable());
}

// The message goes as a synchronising literal read from the file; a refusal before the
// literal sends nothing of it.
TEST(Client, AppendsAMessageFromAFile) {
  const std::string message = "Subject: hi\r\n\r\nbody\r\n";
  FakeImapServer server(
      {{greeting(), "C: A1 APPEND \"Sent\" (\\Seen) {21}", "S: + go ahead", "C: Subject: hi",
        "C: ", "C: body", "C: ", "S: A1 OK [APPENDUID 1 7] done", "C: A2 APPEND \"Gone\" {21}",
        "S: A2 NO [TRYCREATE] no such mailbox", "C: A3 NOOP", "S: A3 OK"}});
  auto client = connect(server);
  ASSERT_TRUE(client);
  char name[] = "/tmp/ovmail-append-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
  auto appended = client->append_file("Sent", "(\\Seen)", fd);
  ASSERT_TRUE(appended) << appended.error().text();
  EXPECT_EQ(appended->code->uids, "7");
  auto refused = client->append_file("Gone", "", fd);
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "no response: no such mailbox");
  EXPECT_TRUE(client->noop());
  EXPECT_TRUE(server.mismatches().empty()) << server.mismatches().front();
}

}  // namespace
}  // namespace ovmail::imap
