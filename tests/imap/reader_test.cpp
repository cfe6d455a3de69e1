/*
 * Tests ResponseReader, which cuts a byte stream fed in pieces into whole responses. Each test
 * calls feed(), then next() until it reports NeedMore, and compares what came out. Results must be
 * the same wherever the input is split, and literals are taken by their announced size rather than
 * by line ends. ReaderLimits set caps; past a cap the reader stops with an error at a byte offset,
 * unless it is streaming bodies out as pieces or reading over a too-large FETCH after
 * read_over_large_fetches.
 */
#include "imap/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/printing.h"
#include "support/case_name.h"

namespace ovmail::imap {
namespace {

// Whole responses as the server sends them, back to back.
const std::vector<std::string> kResponses = {
    "* OK [CAPABILITY IMAP4rev1] ready {5}\r\n",
    "* 1 FETCH (BODY[] {5}\r\nab\r\nc UID 7)\r\n",
    "* 2 FETCH (BODY[HEADER] {0}\r\n BODY[TEXT] {3}\r\n{1})\r\n",
    "* LIST () \"/\" {4+}\r\nx}\r\n\r\n",
    "+ go on\r\n",
    "A1 OK done\r\n",
};

// The whole stream as the server sends it, so every split point can be tried.
std::string joined() {
  std::string all;
  for (const std::string& r : kResponses) all += r;
  return all;
}

// Drains each response that is ready; a failed ASSERT_NE returns only from this helper, so the
// calling test goes on but is marked failed.
void collect(ResponseReader& reader, std::vector<std::string>& out) {
  for (;;) {
    ResponseReader::Next next = reader.next();
    ASSERT_NE(next.state, ResponseReader::State::Error) << next.error.reason;
    if (next.state == ResponseReader::State::NeedMore) return;
    out.emplace_back(next.response);
  }
}

// Split points 0 and all.size() feed everything at once; the points in between cut inside literals
// and CRLFs. The cases include the {5} literal holding its own CRLF, the {4+} literal holding a
// brace, and the status text ending in {5}, which must not take five bytes of the next response.
TEST(ResponseReader, CutsTheSameResponsesWhereverTheInputIsSplit) {
  std::string all = joined();
  for (std::size_t split = 0; split <= all.size(); ++split) {
    ResponseReader reader;
    std::vector<std::string> got;
    reader.feed(all.substr(0, split));
    collect(reader, got);
    reader.feed(all.substr(split));
    collect(reader, got);
    EXPECT_EQ(got, kResponses) << "split at " << split;
  }
}

// At the end buffered() must be 0: no bytes are held once the last response has been handed out.
TEST(ResponseReader, CutsTheSameResponsesFromSingleBytes) {
  std::string all = joined();
  ResponseReader reader;
  std::vector<std::string> got;
  for (char c : all) {
    reader.feed(std::string_view(&c, 1));
    collect(reader, got);
  }
  EXPECT_EQ(got, kResponses);
  EXPECT_EQ(reader.buffered(), 0u);
}

// {1000} is announced and three bytes have arrived, so 1000 - 3 = 997 are still owed.
TEST(ResponseReader, SaysHowMuchOfALiteralIsStillOwed) {
  ResponseReader reader;
  reader.feed("* 1 FETCH (BODY[] {1000}\r\nabc");
  EXPECT_EQ(reader.next().state, ResponseReader::State::NeedMore);
  EXPECT_EQ(reader.literal_left(), 997u);
}

// Message bodies have their own cap; everything else counts as a small item.
TEST(ResponseReader, TellsMessageBodiesFromSmallItems) {
  // body_bytes sums the body literals of one response: BODY[1.2] {3} plus BINARY[2]<0> {2} gives
  // 5, and RFC822 {3} plus RFC822.TEXT {1} gives 4. HEADER, MIME, HEADER.FIELDS, RFC822.HEADER, an
  // ENVELOPE string, X-BODY[] and a LIST name count 0, while lower-case body[TEXT] still counts.
  struct Case {
    std::string response;
    std::uint64_t body_bytes;
  } cases[] = {
      {"* 1 FETCH (BODY[] {3}\r\nabc)\r\n", 3},
      {"* 1 FETCH (UID 4 body[TEXT] {3}\r\nabc)\r\n", 3},
      {"* 1 FETCH (BODY[1.2] {3}\r\nabc BINARY[2]<0> {2}\r\nab)\r\n", 5},
      {"* 1 FETCH (RFC822 {3}\r\nabc RFC822.TEXT {1}\r\na)\r\n", 4},
      {"* 1 FETCH (BODY[HEADER] {3}\r\nabc BODY[1.MIME] {1}\r\na)\r\n", 0},
      {"* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT)] {3}\r\nabc)\r\n", 0},
      {"* 1 FETCH (RFC822.HEADER {3}\r\nabc ENVELOPE ({1}\r\na))\r\n", 0},
      {"* 1 FETCH (X-BODY[] {3}\r\nabc)\r\n", 0},
      {"* LIST () \"/\" {3}\r\nabc\r\n", 0},
  };
  for (const Case& c : cases) {
    ResponseReader reader;
    reader.feed(c.response);
    ResponseReader::Next next = reader.next();
    ASSERT_EQ(next.state, ResponseReader::State::Done) << c.response << next.error.reason;
    EXPECT_EQ(next.body_bytes, c.body_bytes) << c.response;
    EXPECT_EQ(reader.body_announced(), c.body_bytes) << c.response;
  }
}

// Streamed bodies come out as pieces, wherever the input is split, and take no room in the
// response, which keeps an empty literal in their place; bodies past max_body pass.
TEST(ResponseReader, StreamsBodiesAsTheyArriveWhereverTheInputIsSplit) {
  // The body holds CRLFs and "{5}\r\n", which must stay body bytes and not start a literal; at 9 +
  // 2 + 5 + 150 = 166 bytes it passes max_body 100, yet streaming lets it through.
  const std::string body = "From: a\r\n\r\n{5}\r\n" + std::string(150, 'b');
  const std::string input = "* 7 FETCH (UID 9 BODY[] {" + std::to_string(body.size()) + "}\r\n" +
                            body + " FLAGS (\\Seen))\r\n* 8 FETCH (BODY[HEADER] {2}\r\nab)\r\n";
  // In the handed-out response the streamed literal is replaced by {0}.
  const std::vector<std::string> responses = {"* 7 FETCH (UID 9 BODY[] {0}\r\n FLAGS (\\Seen))\r\n",
                                              "* 8 FETCH (BODY[HEADER] {2}\r\nab)\r\n"};
  ReaderLimits limits;
  limits.max_body = 100;
  for (std::size_t split = 0; split <= input.size(); ++split) {
    ResponseReader reader(limits);
    // Streaming must be switched on before anything is fed.
    reader.stream_bodies(true);
    std::vector<std::string> got;
    std::string streamed;
    std::uint64_t announced = 0;
    std::uint32_t sequence = 0;
    for (std::string_view part :
         {std::string_view(input).substr(0, split), std::string_view(input).substr(split)}) {
      reader.feed(part);
      for (;;) {
        ResponseReader::Next next = reader.next();
        ASSERT_NE(next.state, ResponseReader::State::Error) << next.error.reason;
        if (next.state == ResponseReader::State::NeedMore) break;
        // BodyStart gives the announced size and the message number before any piece; each Body
        // answer then carries one piece.
        if (next.state == ResponseReader::State::BodyStart) {
          announced = next.body_bytes;
          sequence = next.sequence;
        } else if (next.state == ResponseReader::State::Body) {
          streamed += next.response;
        } else {
          got.emplace_back(next.response);
        }
      }
    }
    EXPECT_EQ(got, responses) << "split at " << split;
    EXPECT_EQ(streamed, body) << "split at " << split;
    EXPECT_EQ(announced, body.size()) << "split at " << split;
    EXPECT_EQ(sequence, 7u) << "split at " << split;
    // Nothing may be left held once both responses are out.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// A search answer is as long as the folder is big: its line is data, capped apart.
TEST(ResponseReader, ASearchLineIsHeldToItsOwnCap) {
  // SEARCH responses are held to max_search_line and every other line to max_line.
  ReaderLimits limits;
  limits.max_line = 32;
  limits.max_search_line = 64;
  const struct {
    std::string line;
    bool fits;
  } cases[] = {
      {"* SEARCH 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\r\n", true},
      {"* search 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\r\n", true},
      {"* SEARCH 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\r\n", false},
      {"* SEARCHING 1 2 3 4 5 6 7 8 9 10 11 12 13 14\r\n", false},
      {"* OK SEARCH 1 2 3 4 5 6 7 8 9 10 11 12 13 14\r\n", false},
  };
  // The first line is 46 bytes with its CRLF, over 32 but within 64; the line running to 23 is 70
  // bytes, over both. The SEARCHING and "OK SEARCH" lines are not SEARCH responses, so 32 applies
  // to them.
  for (const auto& c : cases) {
    // Whole, and arriving byte by byte.
    for (bool bytewise : {false, true}) {
      // Bytewise, the first answer other than NeedMore is kept and must match the one from feeding
      // the whole line.
      ResponseReader reader(limits);
      ResponseReader::Next next;
      if (bytewise) {
        for (char byte : c.line) {
          reader.feed(std::string_view(&byte, 1));
          next = reader.next();
          if (next.state != ResponseReader::State::NeedMore) break;
        }
      } else {
        reader.feed(c.line);
        next = reader.next();
      }
      EXPECT_EQ(next.state, c.fits ? ResponseReader::State::Done : ResponseReader::State::Error)
          << c.line;
      if (!c.fits) {
        // The reason must be the reader's kLineTooLong constant.
        EXPECT_EQ(next.error.reason, kLineTooLong) << c.line;
      }
    }
  }
}

// While large FETCH responses are read over, one that passes a cap of one message's data is
// dropped up to its end, literals included, and handed out with its number and its UID; the
// responses around it come whole, wherever the input is split. Anything else past a cap stops
// the stream as before.
struct ReadOverCase {
  const char* name;
  std::string large;   // the response between two small ones
  std::string handed;  // what it is handed out as
  // Passed to read_over_large_fetches; the default adds no bound beyond the limits. With 100, a
  // 118-byte line that max_line 200 allows is read over.
  std::uint64_t room = UINT64_MAX;
};

void PrintTo(const ReadOverCase& c, std::ostream* out) { *out << c.name; }

class ResponseReaderReadOver : public testing::TestWithParam<ReadOverCase> {};

// Turns each answer into one comparable string: a whole response as itself, a read-over one as its
// number, UID and reason, and anything else as an error.
std::string handed(const ResponseReader::Next& next) {
  switch (next.state) {
    case ResponseReader::State::Done:
      return std::string(next.response);
    case ResponseReader::State::Skipped:
      return "read over: message " + std::to_string(next.sequence) + ", UID " +
             std::to_string(next.uid) + ", " + next.error.reason;
    default:
      return "error: " + next.error.reason;
  }
}

TEST_P(ResponseReaderReadOver, HandsOutTheOthersWhole) {
  const ReadOverCase& c = GetParam();
  ReaderLimits limits;
  // Caps of 200 per line and 40 per small literal, so each large case crosses one of them while
  // before and after stay under.
  limits.max_line = 200;
  limits.max_small_literal = 40;
  const std::string before = "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n";
  const std::string after = "* 3 FETCH (UID 9 BODY[HEADER.FIELDS (FROM)] {5}\r\nab\r\nc)\r\n";
  const std::string input = before + c.large + after + "A1 OK done\r\n";
  // An error stops the stream, so only before and the error are expected.
  const bool stops = c.handed.starts_with("error");
  std::vector<std::string> expected = {before, c.handed, after, "A1 OK done\r\n"};
  if (stops) expected.resize(2);
  // Takes what the reader hands out after `part`, up to an error.
  const auto take = [](ResponseReader& reader, std::string_view part,
                       std::vector<std::string>& got) {
    // Once an error is recorded the reader stays broken, so the later part is not fed.
    if (!got.empty() && got.back().starts_with("error")) return;
    reader.feed(part);
    for (ResponseReader::Next next = reader.next(); next.state != ResponseReader::State::NeedMore;
         next = reader.next()) {
      got.push_back(handed(next));
      if (next.state == ResponseReader::State::Error) return;
    }
  };
  for (std::size_t split = 0; split <= input.size(); ++split) {
    ResponseReader reader(limits);
    reader.read_over_large_fetches(c.room);
    std::vector<std::string> got;
    take(reader, std::string_view(input).substr(0, split), got);
    take(reader, std::string_view(input).substr(split), got);
    ASSERT_EQ(got, expected) << "split at " << split;
    // buffered() is checked only when the stream went on past the large response.
    if (!stops) {
      EXPECT_EQ(reader.buffered(), 0u);
    }
  }
  // Byte by byte: meanwhile the buffer never holds more than one response may.
  ResponseReader reader(limits);
  reader.read_over_large_fetches(c.room);
  std::vector<std::string> got;
  std::size_t most = 0;
  for (char byte : input) {
    take(reader, std::string_view(&byte, 1), got);
    most = std::max(most, reader.buffered());
  }
  EXPECT_EQ(got, expected);
  // Even while a 300-byte literal is read over, at most max_line + 1 bytes are held.
  EXPECT_LE(most, limits.max_line + 1);
}

// The envelope literal {41}, 39 bytes plus a CRLF, is one past 40. Five {39} literals each fit but
// together pass max_line 200. A UID after a quoted string is not picked up, so 0 is handed out. A
// LIST with a 41-byte literal is no FETCH, so it stops the stream.
INSTANTIATE_TEST_SUITE_P(
    Fetch, ResponseReaderReadOver,
    testing::Values(
        ReadOverCase{
            "an envelope string past the literal cap",
            "* 2 FETCH (UID 7 ENVELOPE (NIL {41}\r\n" + std::string(39, 'x') + "\r\n NIL))\r\n",
            "read over: message 2, UID 7, literal too large"},
        ReadOverCase{"a header field past the literal cap, a literal behind it",
                     "* 2 FETCH (UID 7 BODY[HEADER.FIELDS (FROM)] {300}\r\n" +
                         std::string(298, 'y') + "\r\n BODY[HEADER.FIELDS (TO)] {4}\r\n)\r\n)\r\n",
                     "read over: message 2, UID 7, literal too large"},
        ReadOverCase{"a line past the response cap",
                     "* 2 FETCH (UID 7 FLAGS (" + std::string(300, 'z') + "))\r\n",
                     "read over: message 2, UID 7, line too long"},
        ReadOverCase{"small literals past the response cap together",
                     "* 2 FETCH (UID 7 ENVELOPE ({39}\r\n" + std::string(39, 'a') + " {39}\r\n" +
                         std::string(39, 'b') + " {39}\r\n" + std::string(39, 'c') + " {39}\r\n" +
                         std::string(39, 'd') + " {39}\r\n" + std::string(39, 'e') + "))\r\n",
                     "read over: message 2, UID 7, literal too large"},
        ReadOverCase{"a response past what the command may still hold",
                     "* 2 FETCH (UID 7 FLAGS (" + std::string(90, 'k') + "))\r\n",
                     "read over: message 2, UID 7, line too long", 100},
        ReadOverCase{"a UID named after a string is not taken",
                     "* 2 FETCH (INTERNALDATE \"01-Jan-2024\" UID 7 FLAGS (" +
                         std::string(300, 'z') + "))\r\n",
                     "read over: message 2, UID 0, line too long"},
        ReadOverCase{"a response that is no FETCH still stops the stream",
                     "* LIST () \"/\" {41}\r\n" + std::string(41, 'x') + "\r\n",
                     "error: literal too large"}),
    [](const testing::TestParamInfo<ReadOverCase>& info) {
      // Test names come from each case's name through case_name.
      return testsupport::case_name(info.param.name);
    });

struct FaultCase {
  const char* name;
  std::string input;
  ReaderLimits limits;
  std::size_t offset;
  // offset is the byte the error must name; too_large is whether the error is flagged as a size
  // fault, true unless a case sets it.
  bool too_large = true;
};

class ResponseReaderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ResponseReaderFault, StopsWithThePosition) {
  ResponseReader reader(GetParam().limits);
  reader.feed(GetParam().input);
  ResponseReader::Next next = reader.next();
  ASSERT_EQ(next.state, ResponseReader::State::Error) << GetParam().name;
  EXPECT_EQ(next.error.offset, GetParam().offset) << next.error.reason;
  EXPECT_EQ(next.error.too_large, GetParam().too_large) << next.error.reason;
  // A broken stream stays broken: nothing after the fault is trusted.
  reader.feed("* 1 EXISTS\r\n");
  EXPECT_EQ(reader.next().state, ResponseReader::State::Error);
}

// A 16-byte line cap, so the 21-byte "* OK 0123456789abcdef" fails at 0 whether or not its CRLF
// has come.
ReaderLimits small_lines() {
  ReaderLimits limits;
  limits.max_line = 16;
  return limits;
}

// Small literals may hold at most 10 bytes and message bodies at most 100.
ReaderLimits small_literals() {
  ReaderLimits limits;
  limits.max_small_literal = 10;
  limits.max_body = 100;
  return limits;
}

// "* 1 EXISTS\n" fails at 10, the LF with no CR before it, and is not a size fault. BODY[1] {60}
// plus BODY[2] {41} make 101, over 100, reported at 94, the second brace. A BODY[] literal outside
// a FETCH counts as small, so {11} fails at 18. Twenty-three nines overflow and count as too
// large; {1x} does not.
INSTANTIATE_TEST_SUITE_P(
    Input, ResponseReaderFault,
    testing::Values(
        FaultCase{"line without CR", "* 1 EXISTS\n", {}, 10, false},
        FaultCase{"line too long, complete", "* OK 0123456789abcdef\r\n", small_lines(), 0},
        FaultCase{"line too long, still arriving", "* OK 0123456789abcdef", small_lines(), 0},
        FaultCase{"body too large", "* 1 FETCH (BODY[] {101}\r\n", small_literals(), 18},
        FaultCase{"bodies of one response too large together",
                  "* 1 FETCH (BODY[1] {60}\r\n" + std::string(60, 'x') + " BODY[2] {41}\r\n",
                  small_literals(), 94},
        FaultCase{"header fields too large", "* 1 FETCH (BODY[HEADER.FIELDS (A B)] {11}\r\n",
                  small_literals(), 37},
        FaultCase{"envelope string too large", "* 1 FETCH (ENVELOPE ({11}\r\n", small_literals(),
                  21},
        FaultCase{"mailbox name too large", "* LIST () \"/\" {11}\r\n", small_literals(), 14},
        FaultCase{"body outside a FETCH", "* 1 EXISTS BODY[] {11}\r\n", small_literals(), 18},
        FaultCase{"small literals past the response's bytes",
                  "* 1 FETCH (ENVELOPE ({8}\r\n12345678 {8}\r\n12345678 {8}\r\n",
                  [] {
                    // With max_line 40 the first {8} literal brings the response to 34 bytes, and
                    // the second, announced at 35, would take it past 40.
                    ReaderLimits limits = small_literals();
                    limits.max_line = 40;
                    return limits;
                  }(),
                  35},
        FaultCase{
            "literal size overflows", "* 1 FETCH (BODY[] {99999999999999999999999}\r\n", {}, 18},
        FaultCase{"literal size not a number", "* 1 FETCH (BODY[] {1x}\r\n", {}, 18, false}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      // Test names come from each case's name through case_name.
      return testsupport::case_name(info.param.name);
    });

}  // namespace
}  // namespace ovmail::imap
