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

std::string joined() {
  std::string all;
  for (const std::string& r : kResponses) all += r;
  return all;
}

void collect(ResponseReader& reader, std::vector<std::string>& out) {
  for (;;) {
    ResponseReader::Next next = reader.next();
    ASSERT_NE(next.state, ResponseReader::State::Error) << next.error.reason;
    if (next.state == ResponseReader::State::NeedMore) return;
    out.emplace_back(next.response);
  }
}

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

TEST(ResponseReader, SaysHowMuchOfALiteralIsStillOwed) {
  ResponseReader reader;
  reader.feed("* 1 FETCH (BODY[] {1000}\r\nabc");
  EXPECT_EQ(reader.next().state, ResponseReader::State::NeedMore);
  EXPECT_EQ(reader.literal_left(), 997u);
}

struct FaultCase {
  const char* name;
  std::string input;
  ReaderLimits limits;
  std::size_t offset;
};

class ResponseReaderFault : public testing::TestWithParam<FaultCase> {};

TEST_P(ResponseReaderFault, StopsWithThePosition) {
  ResponseReader reader(GetParam().limits);
  reader.feed(GetParam().input);
  ResponseReader::Next next = reader.next();
  ASSERT_EQ(next.state, ResponseReader::State::Error) << GetParam().name;
  EXPECT_EQ(next.error.offset, GetParam().offset) << next.error.reason;
  // A broken stream stays broken: nothing after the fault is trusted.
  reader.feed("* 1 EXISTS\r\n");
  EXPECT_EQ(reader.next().state, ResponseReader::State::Error);
}

ReaderLimits small_lines() {
  ReaderLimits limits;
  limits.max_line = 16;
  return limits;
}

ReaderLimits small_literals() {
  ReaderLimits limits;
  limits.max_literal = 100;
  return limits;
}

INSTANTIATE_TEST_SUITE_P(
    Input, ResponseReaderFault,
    testing::Values(
        FaultCase{"line without CR", "* 1 EXISTS\n", {}, 10},
        FaultCase{"line too long, complete", "* OK 0123456789abcdef\r\n", small_lines(), 0},
        FaultCase{"line too long, still arriving", "* OK 0123456789abcdef", small_lines(), 0},
        FaultCase{"literal too large", "* 1 FETCH (BODY[] {101}\r\n", small_literals(), 18},
        FaultCase{
            "literal size overflows", "* 1 FETCH (BODY[] {99999999999999999999999}\r\n", {}, 18},
        FaultCase{"literal size not a number", "* 1 FETCH (BODY[] {1x}\r\n", {}, 18}),
    [](const testing::TestParamInfo<FaultCase>& info) {
      return testsupport::case_name(info.param.name);
    });

}  // namespace
}  // namespace ovmail::imap
