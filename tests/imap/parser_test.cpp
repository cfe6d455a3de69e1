/*
 * Checks parse_response against a table of raw responses paired with the typed Response each must
 * equal. It also checks that malformed responses fail at a given byte offset, and that
 * parse_date_time reads its exact and lenient forms. Each ParseCase holds a CRLF-ended wire
 * response and its expected value; each RejectCase holds one with the offset of the byte the error
 * must name. Small helpers build ResponseCode and Address values so the table stays short.
 * printing.h lets gtest show responses and errors readably when an assertion fails.
 */
#include "imap/parser.h"

#include <gtest/gtest.h>

#include "imap/printing.h"

namespace ovmail::imap {
namespace {

// One row of the table; name labels the row in failure messages through the PrintTo overload
// below.
struct ParseCase {
  const char* name;
  std::string wire;
  Response expected;
};

// gtest prints test parameters through this overload; without it the struct would be shown as raw
// bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

// Sets only kind and name, so every other field keeps its default value, which the parsed code
// must share for the comparison to pass.
ResponseCode code(ResponseCode::Kind kind, std::string name) {
  ResponseCode c;
  c.kind = kind;
  c.name = std::move(name);
  return c;
}

// Adds the numeric argument, so [UIDNEXT 4392] is expected as Kind::Uidnext, "UIDNEXT" and 4392.
ResponseCode number_code(ResponseCode::Kind kind, std::string name, std::uint32_t number) {
  ResponseCode c = code(kind, std::move(name));
  c.number = number;
  return c;
}

// Every address in these wire responses has NIL as its second field, so the helper leaves that
// field empty.
Address address(std::optional<std::string> name, std::optional<std::string> mailbox,
                std::optional<std::string> host) {
  return {std::move(name), std::nullopt, std::move(mailbox), std::move(host)};
}

std::vector<ParseCase> parse_cases() {
  using Kind = ResponseCode::Kind;
  // Codes that carry lists or several arguments are built here, before the table, because they
  // need more than one assignment.
  ResponseCode capability = code(Kind::Capability, "CAPABILITY");
  capability.items = {"IMAP4rev1", "LITERAL+", "AUTH=PLAIN"};
  ResponseCode permanent = code(Kind::PermanentFlags, "PERMANENTFLAGS");
  permanent.items = {"\\Answered", "\\Seen", "\\*"};
  // For [COPYUID 38505 304,319:320 3956:3958] the first argument is the number, and both UID sets
  // are kept as the text the server sent, not expanded.
  ResponseCode copyuid = number_code(Kind::CopyUid, "COPYUID", 38505);
  copyuid.uids = "304,319:320";
  copyuid.destination_uids = "3956:3958";
  ResponseCode appenduid = number_code(Kind::AppendUid, "APPENDUID", 38505);
  appenduid.uids = "3955";
  // HIGHESTMODSEQ has no Kind of its own, so its argument is kept as text.
  ResponseCode other = code(Kind::Other, "HIGHESTMODSEQ");
  other.text = "715194045007";
  // A well-formed UIDNEXT gives a number code; with a non-numeric argument it falls back to
  // Kind::Other with the argument as text.
  ResponseCode malformed = code(Kind::Other, "UIDNEXT");
  malformed.text = "soon";

  // The expected decoding of the example FETCH response; sender and reply_to repeat from because
  // the wire repeats the same address three times.
  Envelope envelope;
  envelope.date = "Wed, 17 Jul 1996 02:23:25 -0700 (PDT)";
  envelope.subject = "IMAP4rev1 WG mtg summary and minutes";
  envelope.from = {address("Terry Gray", "gray", "cac.washington.edu")};
  envelope.sender = envelope.from;
  envelope.reply_to = envelope.from;
  envelope.to = {address(std::nullopt, "imap", "cac.washington.edu")};
  envelope.cc = {address(std::nullopt, "minutes", "CNRI.Reston.VA.US"),
                 address("John Klensin", "KLENSIN", "MIT.EDU")};
  envelope.message_id = "<B27397-0100000@cac.washington.edu>";
  FetchData rfc_example;
  rfc_example.sequence = 12;
  rfc_example.flags = std::vector<std::string>{"\\Seen"};
  rfc_example.internal_date = "17-Jul-1996 02:44:25 -0700";
  rfc_example.rfc822_size = 4286;
  rfc_example.envelope = envelope;
  // The BODY structure is not decoded; only its item name is recorded.
  rfc_example.skipped = {"BODY"};

  Envelope groups;
  groups.subject = "Réunion";  // eight-bit text sent as a literal
  // (NIL NIL "team" NIL) opens a group and (NIL NIL NIL NIL) closes it; both stay in the list as
  // plain addresses, in wire order.
  groups.to = {address(std::nullopt, "team", std::nullopt), address("Ann", "ann", "example.com"),
               address(std::nullopt, std::nullopt, std::nullopt)};
  FetchData with_groups;
  with_groups.sequence = 3;
  with_groups.uid = 9;
  with_groups.envelope = groups;

  FetchData sections;
  sections.sequence = 1;
  sections.uid = 42;
  // Sections keep their specifier exactly as sent, an origin only when <n> follows, and nullopt
  // content for NIL, so BODY[]<0> gives an empty specifier with origin 0.
  sections.sections = {
      {"HEADER.FIELDS (CONTENT-TYPE LIST-ID)", std::nullopt, "Content-Type: text/plain\r\n\r\n"},
      {"", 0, "Hi"},
      {"TEXT", std::nullopt, std::nullopt}};
  // Items that are read but not decoded are named in skipped, in wire order.
  sections.skipped = {"BODYSTRUCTURE", "MODSEQ"};

  FetchData rfc822;
  rfc822.sequence = 2;
  // RFC822 is expected as the empty section and RFC822.HEADER as HEADER, each holding its literal.
  rfc822.sections = {{"", std::nullopt, "A: b\r\n\r\nc"}, {"HEADER", std::nullopt, "A: b\r\n\r\n"}};

  // Untagged responses expect an empty tag. Literal sizes count bytes: the {8} before the café
  // name covers the two bytes of é. The STATUS row carries a SIZE past 32 bits and still parses,
  // which MESSAGES at that size does not. A status text that ends in {5} stays text and is never
  // read as a literal.
  return {
      {"greeting with capabilities",
       "* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n",
       StatusResponse{"", Condition::Ok, capability, "Dovecot ready."}},
      {"preauth greeting", "* PREAUTH IMAP4rev1 server logged in as Smith\r\n",
       StatusResponse{"", Condition::Preauth, std::nullopt, "IMAP4rev1 server logged in as Smith"}},
      {"bye", "* BYE Logging out\r\n",
       StatusResponse{"", Condition::Bye, std::nullopt, "Logging out"}},
      {"tagged ok with read-write", "A142 OK [READ-WRITE] SELECT completed\r\n",
       StatusResponse{"A142", Condition::Ok, code(Kind::ReadWrite, "READ-WRITE"),
                      "SELECT completed"}},
      {"tagged no keeps the server's words",
       "A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       StatusResponse{"A1", Condition::No, code(Kind::Other, "AUTHENTICATIONFAILED"),
                      "Authentication failed."}},
      {"tagged bad without text", "A2 BAD\r\n", StatusResponse{"A2", Condition::Bad, {}, ""}},
      {"lower-case condition", "a3 ok done\r\n", StatusResponse{"a3", Condition::Ok, {}, "done"}},
      {"text that ends like a literal is text", "A4 NO quota {5}\r\n",
       StatusResponse{"A4", Condition::No, {}, "quota {5}"}},
      {"trycreate", "A5 NO [TRYCREATE] No such mailbox\r\n",
       StatusResponse{"A5", Condition::No, code(Kind::TryCreate, "TRYCREATE"), "No such mailbox"}},
      {"alert", "* OK [ALERT] System shutdown in 10 minutes\r\n",
       StatusResponse{"", Condition::Ok, code(Kind::Alert, "ALERT"),
                      "System shutdown in 10 minutes"}},
      {"uidvalidity", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
       StatusResponse{"", Condition::Ok, number_code(Kind::Uidvalidity, "UIDVALIDITY", 3857529045u),
                      "UIDs valid"}},
      {"uidnext", "* OK [UIDNEXT 4392] Predicted next UID\r\n",
       StatusResponse{"", Condition::Ok, number_code(Kind::Uidnext, "UIDNEXT", 4392),
                      "Predicted next UID"}},
      {"unseen", "* OK [UNSEEN 12] Message 12 is first unseen\r\n",
       StatusResponse{"", Condition::Ok, number_code(Kind::Unseen, "UNSEEN", 12),
                      "Message 12 is first unseen"}},
      {"permanentflags", "* OK [PERMANENTFLAGS (\\Answered \\Seen \\*)] Limited\r\n",
       StatusResponse{"", Condition::Ok, permanent, "Limited"}},
      {"copyuid", "A6 OK [COPYUID 38505 304,319:320 3956:3958] Done\r\n",
       StatusResponse{"A6", Condition::Ok, copyuid, "Done"}},
      {"appenduid", "A7 OK [APPENDUID 38505 3955] APPEND completed\r\n",
       StatusResponse{"A7", Condition::Ok, appenduid, "APPEND completed"}},
      {"unknown code keeps its text", "* OK [HIGHESTMODSEQ 715194045007] Highest\r\n",
       StatusResponse{"", Condition::Ok, other, "Highest"}},
      {"malformed known code falls back to text", "* OK [UIDNEXT soon] x\r\n",
       StatusResponse{"", Condition::Ok, malformed, "x"}},
      {"continuation", "+ Ready for literal data\r\n", Continuation{"Ready for literal data"}},
      {"bare continuation", "+\r\n", Continuation{""}},
      {"capability data", "* CAPABILITY IMAP4rev1 IDLE MOVE UIDPLUS\r\n",
       Capabilities{{"IMAP4rev1", "IDLE", "MOVE", "UIDPLUS"}}},
      {"flags", "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft $Forwarded)\r\n",
       Flags{{"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft", "$Forwarded"}}},
      {"exists", "* 23 EXISTS\r\n", Exists{23}},
      {"recent", "* 5 RECENT\r\n", Recent{5}},
      {"expunge", "* 44 EXPUNGE\r\n", Expunge{44}},
      {"list with special use", "* LIST (\\HasNoChildren \\Sent) \".\" INBOX.Sent\r\n",
       MailboxListing{false, {"\\HasNoChildren", "\\Sent"}, '.', "INBOX.Sent"}},
      {"list with nil delimiter", "* LIST (\\Noselect) NIL \"\"\r\n",
       MailboxListing{false, {"\\Noselect"}, std::nullopt, ""}},
      {"list with quoted name and escapes", "* LIST () \"/\" \"a \\\"b\\\" \\\\c\"\r\n",
       MailboxListing{false, {}, '/', "a \"b\" \\c"}},
      {"list with literal name", "* LIST () \"/\" {8}\r\nCaf\xC3\xA9 ]x\r\n",
       MailboxListing{false, {}, '/', "Caf\xC3\xA9 ]x"}},
      {"list keeps modified UTF-7", "* LIST () \"/\" Envoy&AOk-s\r\n",
       MailboxListing{false, {}, '/', "Envoy&AOk-s"}},
      {"list with extended data", "* LIST () \"/\" Foo (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
       MailboxListing{false, {}, '/', "Foo"}},
      {"lsub", "* LSUB () \".\" #news.comp\r\n", MailboxListing{true, {}, '.', "#news.comp"}},
      {"status",
       "* STATUS \"Dossier 1\" (MESSAGES 231 UIDNEXT 44292 UNSEEN 3 SIZE 99999999999)\r\n",
       MailboxStatus{"Dossier 1", 231, std::nullopt, 44292, std::nullopt, 3}},
      {"status with empty list", "* STATUS INBOX ()\r\n",
       MailboxStatus{"INBOX", {}, {}, {}, {}, {}}},
      {"search", "* SEARCH 2 84 882\r\n", SearchResult{{2, 84, 882}}},
      {"empty search", "* SEARCH\r\n", SearchResult{}},
      {"search with modseq", "* SEARCH 2 5 (MODSEQ 917162500)\r\n", SearchResult{{2, 5}}},
      {"fetch of RFC 3501 section 8",
       "* 12 FETCH (FLAGS (\\Seen) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
       "RFC822.SIZE 4286 ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700 (PDT)\" "
       "\"IMAP4rev1 WG mtg summary and minutes\" "
       "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
       "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
       "((\"Terry Gray\" NIL \"gray\" \"cac.washington.edu\")) "
       "((NIL NIL \"imap\" \"cac.washington.edu\")) "
       "((NIL NIL \"minutes\" \"CNRI.Reston.VA.US\")(\"John Klensin\" NIL \"KLENSIN\" "
       "\"MIT.EDU\")) "
       "NIL NIL \"<B27397-0100000@cac.washington.edu>\") "
       "BODY (\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3028 92))\r\n",
       rfc_example},
      {"envelope with a group and a literal",
       "* 3 FETCH (UID 9 ENVELOPE (NIL {8}\r\nR\xC3\xA9union NIL NIL NIL "
       "((NIL NIL \"team\" NIL) (\"Ann\" NIL \"ann\" \"example.com\") (NIL NIL NIL NIL)) "
       "NIL NIL NIL NIL))\r\n",
       with_groups},
      {"body sections, origin, nil, skipped items",
       "* 1 FETCH (UID 42 BODY[HEADER.FIELDS (CONTENT-TYPE LIST-ID)] {28}\r\n"
       "Content-Type: text/plain\r\n\r\n BODY[]<0> \"Hi\" BODY[TEXT] NIL "
       "BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)(\"TEXT\" \"HTML\" NIL NIL "
       "NIL \"7BIT\" 1 1) \"ALTERNATIVE\") MODSEQ (12345))\r\n",
       sections},
      {"rfc822 forms map to sections",
       "* 2 FETCH (RFC822 {9}\r\nA: b\r\n\r\nc RFC822.HEADER {8}\r\nA: b\r\n\r\n)\r\n", rfc822},
      {"other untagged data", "* ENABLED CONDSTORE\r\n", OtherData{"ENABLED", "CONDSTORE"}},
      {"a word of the server's own after a number", "* 3 XDELETED (UID 9)\r\n",
       OtherData{"XDELETED", "3 (UID 9)"}},
      {"a bare word after a number", "* 3 XDELETED\r\n", OtherData{"XDELETED", "3"}},
  };
}

// Runs once for each ParseCase from parse_cases().
class ParseResponse : public testing::TestWithParam<ParseCase> {};

// The ASSERT_TRUE message reads parsed.error() only when the parse failed, so the error is never
// read from a success.
TEST_P(ParseResponse, GivesTheTypedResponse) {
  auto parsed = parse_response(GetParam().wire);
  ASSERT_TRUE(parsed) << GetParam().name << ": " << parsed.error().reason << " at "
                      << parsed.error().offset;
  EXPECT_EQ(parsed.value(), GetParam().expected);
}

// Each case becomes its own test instance.
INSTANTIATE_TEST_SUITE_P(Wire, ParseResponse, testing::ValuesIn(parse_cases()));

// offset is the byte index into wire that the error must report.
struct RejectCase {
  const char* wire;
  std::size_t offset;
};

class RejectResponse : public testing::TestWithParam<RejectCase> {};

// The streamed message is evaluated only when the assertion fails, which is when parsed holds a
// value, so value() is valid there.
TEST_P(RejectResponse, FailsWithThePositionOfTheFault) {
  auto parsed = parse_response(GetParam().wire);
  ASSERT_FALSE(parsed) << debug_string(parsed.value());
  EXPECT_EQ(parsed.error().offset, GetParam().offset) << parsed.error().reason;
}

// Worked offsets: in "* 12 FETCH (UID x)" the x at 16 stands where a number belongs, and without
// the ')' the fault is the CR at 17. 4294967296, one past the 32-bit range, fails at 2 where the
// number starts. {99} followed by fewer bytes fails at its brace, 18. An envelope of two fields
// fails at 28, the ')' that ends it early. A two-character delimiter fails at its opening quote,
// 15. An unterminated string fails at its quote, 14.
INSTANTIATE_TEST_SUITE_P(Wire, RejectResponse,
                         testing::Values(RejectCase{"* 12 FETCH (UID x)\r\n", 16},
                                         RejectCase{"* 12 FETCH (UID 1\r\n", 17},
                                         RejectCase{"* 4294967296 EXISTS\r\n", 2},
                                         RejectCase{"* 3 EXISTS 4\r\n", 10},
                                         RejectCase{"A1 MAYBE done\r\n", 3},
                                         RejectCase{"* LIST (\\Sent) \"//\" x\r\n", 15},
                                         RejectCase{"* 1 FETCH (BODY[] {99}\r\nshort)\r\n", 18},
                                         RejectCase{"* 1 FETCH (ENVELOPE (NIL NIL))\r\n", 28},
                                         RejectCase{"* STATUS x (MESSAGES 4294967296)\r\n", 21},
                                         RejectCase{"* LIST () \"/\" \"unterminated\r\n", 14},
                                         RejectCase{"* OK [ALERT text\r\n", 11},
                                         RejectCase{" \r\n", 0}));

// One grammar, read in two forms: the exact one refuses what only the lenient one accepts.
TEST(ParseDateTime, ExactAndLenientForms) {
  // Named once so the table rows stay short.
  constexpr std::optional<std::int64_t> none;
  struct Case {
    const char* text;
    std::optional<std::int64_t> exact;
    std::optional<std::int64_t> lenient;
  };
  // Values count milliseconds from the epoch: the 1970 row gives 0, and 15:07:09 +0100 gives the
  // same value as 14:07:09 +0000, so the zone offset is subtracted.
  const Case cases[] = {
      {"17-Jul-1996 02:44:25 -0700", 837596665000, 837596665000},
      {" 5-Mar-2024 14:07:09 +0000", 1709647629000, 1709647629000},
      {"05-Mar-2024 15:07:09 +0100", 1709647629000, 1709647629000},
      {"01-Jan-1970 00:00:00 +0000", 0, 0},
      {"01-jan-2024 01:00:00 +0100", 1704067200000, 1704067200000},
      {"29-Feb-2024 00:00:00 +0000", 1709164800000, 1709164800000},
      // Only the lenient form: a day without padding, spaces before the date.
      {"1-Jan-2024 00:00:00 +0000", none, 1704067200000},
      {"   1-Jan-2024 00:00:00 +0000", none, 1704067200000},
      {"  01-Jan-2024 00:00:00 +0000", none, 1704067200000},
      // Neither: no zone, a bad month, day, hour, zone sign or separator, a day that does not
      // exist, trailing text, nothing.
      {"", none, none},
      {"garbage", none, none},
      {"17-Jul-1996 02:44:25", none, none},
      {"1-Jan-2024 00:00:00", none, none},
      {"17-Jux-1996 02:44:25 -0700", none, none},
      {"32-Jul-1996 02:44:25 -0700", none, none},
      {"31-Feb-2024 00:00:00 +0000", none, none},
      {"29-Feb-2023 00:00:00 +0000", none, none},
      {"31-Apr-2024 00:00:00 +0000", none, none},
      {"00-Jan-2024 00:00:00 +0000", none, none},
      {"17-Jul-1996 24:44:25 -0700", none, none},
      {"17-Jul-1996 02:44:25 *0700", none, none},
      {"17/Jul/1996 02:44:25 -0700", none, none},
      {"17-Jul-1996 02:44:25 -0700 ", none, none},
      {"17-Jul-1996 02:44:25 -0760", none, none},
  };
  // Each text is read in both forms; the quotes in the message make leading and trailing spaces
  // visible.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_date_time(c.text, DateForm::Exact), c.exact) << '"' << c.text << '"';
    EXPECT_EQ(parse_date_time(c.text, DateForm::Lenient), c.lenient) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace ovmail::imap
