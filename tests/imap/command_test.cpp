/*
 * Tests the IMAP command-building helpers with fixed inputs. quote wraps text in double quotes and
 * escapes it, and refuses line breaks and NUL with a Validate error. SequenceSet reports
 * membership and size for a set string, and uid_set joins numbers. render turns an Arguments chain
 * into wire segments; a segment flagged true must wait for the server's continuation. The modified
 * UTF-7 mailbox-name codec is checked in both directions.
 */
#include "imap/command.h"

#include <gtest/gtest.h>

#include "imap/printing.h"
#include "imap/sequence_set.h"
#include "imap/utf7.h"

namespace ovmail::imap {
namespace {

TEST(Quote, EscapesBackslashAndQuote) {
  EXPECT_EQ(*quote("INBOX"), "\"INBOX\"");
  // An empty text still yields a pair of quotes, not an error.
  EXPECT_EQ(*quote(""), "\"\"");
  // Each quote and each backslash gains one backslash in front, and the whole is then wrapped in
  // quotes.
  EXPECT_EQ(*quote("p\"w\\x"), "\"p\\\"w\\\\x\"");
  EXPECT_EQ(*quote("\\\""), "\"\\\\\\\"\"");
}

TEST(Quote, RefusesLineBreaksWithTheValidationText) {
  // The NUL case is built with an explicit length of 3, because a C string literal would end at
  // the zero byte.
  for (std::string text :
       {std::string("a\r\nb"), std::string("a\nb"), std::string("ab\r"), std::string("a\0b", 3)}) {
    auto quoted = quote(text);
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().kind, ErrorKind::Validate);
  }
  // The error names the first refused character as itself: in "x\ry\n" the CR comes first, so it
  // is reported rather than the LF.
  EXPECT_EQ(quote("x\ny").error().text(), "validate: invalid character in input: '\n'");
  EXPECT_EQ(quote("x\ry\n").error().text(), "validate: invalid character in input: '\r'");
}

// What a FETCH's set names: its answers are told from what a server adds by it.
TEST(SequenceSet, NamesItsNumbersAndEveryNumberWhereItCannotTell) {
  // Each row lists numbers that must be members, numbers that must not be, and the distinct count.
  // "30:21,25:40" reads the reversed range as 21 to 30, and the overlap counts once, so 21 to 40
  // gives 20. A set it cannot read, such as "", "*" or "1:x", answers as if it named every number
  // from 1 up.
  const struct {
    const char* set;
    std::vector<std::uint32_t> in, out;
    std::uint64_t size;
  } cases[] = {
      {"1:20", {1, 7, 20}, {0, 21, 4'000'000'000u}, 20},
      {"12,15,16,3", {3, 12, 15, 16}, {1, 13, 14, 17}, 4},
      {"30:21,25:40", {21, 30, 31, 40}, {20, 41}, 20},
      {"7", {7}, {6, 8}, 1},
      {"4294967295", {4294967295u}, {1}, 1},
      // The largest number in use may be below 40: "40:*" then names it alone.
      {"40:*", {1, 39, 40, 4294967295u}, {0}, 4294967295u},
      {"*", {1, 5}, {0}, 4294967295u},
      {"", {1, 5}, {0}, 4294967295u},
      {"1:x", {1, 5}, {0}, 4294967295u},
  };
  for (const auto& c : cases) {
    const SequenceSet set(c.set);
    for (std::uint32_t number : c.in) EXPECT_TRUE(set.contains(number)) << c.set << " " << number;
    for (std::uint32_t number : c.out) EXPECT_FALSE(set.contains(number)) << c.set << " " << number;
    EXPECT_EQ(set.size(), c.size) << c.set;
  }
}

TEST(UidSet, JoinsInOrderWithoutRanges) {
  EXPECT_EQ(uid_set(std::vector<std::uint32_t>{}), "");
  EXPECT_EQ(uid_set(std::vector<std::uint32_t>{7}), "7");
  // Order and duplicates are kept as given, and runs are never merged: {3,1,2} stays "3,1,2"
  // rather than "1:3".
  EXPECT_EQ(uid_set(std::vector<std::uint32_t>{3, 1, 2}), "3,1,2");
  EXPECT_EQ(uid_set(std::vector<std::uint32_t>{5, 5, 4294967295u}), "5,5,4294967295");
}

// literal_plus says whether the server accepts non-synchronising literals. wire holds the expected
// segments, each with its bytes and a flag that is true when sending must pause for a
// continuation.
struct RenderCase {
  const char* name;
  Arguments command;
  bool literal_plus;
  std::vector<WireSegment> wire;
};

class Render : public testing::TestWithParam<RenderCase> {};

// Every case uses tag "A7", and the whole segment vector is compared, so where the segments split
// matters as much as their bytes.
TEST_P(Render, WritesTheWireBytes) {
  EXPECT_EQ(render("A7", GetParam().command, GetParam().literal_plus), GetParam().wire)
      << GetParam().name;
}

// Text with bytes above 0x7F goes as a literal whose count is its byte length: "Caf" plus a
// two-byte é gives {5}. Without LITERAL+ the segment ends after {5}\r\n and waits. With LITERAL+,
// {5+} lets the bytes follow in the same segment. A Synchronizing literal waits even under
// LITERAL+. The command's closing CRLF follows the literal's own bytes, hence "Hi\r\n\r\n".
INSTANTIATE_TEST_SUITE_P(
    Commands, Render,
    testing::Values(
        RenderCase{"plain",
                   Arguments().atom("SELECT").string("INBOX.Sent"),
                   false,
                   {{"A7 SELECT \"INBOX.Sent\"\r\n", false}}},
        RenderCase{"no argument", Arguments().atom("EXPUNGE"), true, {{"A7 EXPUNGE\r\n", false}}},
        RenderCase{"eight-bit text waits for the continuation",
                   Arguments().atom("SELECT").string("Caf\xC3\xA9"),
                   false,
                   {{"A7 SELECT {5}\r\n", true}, {"Caf\xC3\xA9\r\n", false}}},
        RenderCase{
            "eight-bit text with LITERAL+",
            Arguments()
                .atom("UID SEARCH CHARSET UTF-8 SUBJECT")
                .string("\xC3\xA9t\xC3\xA9")
                .atom("ALL"),
            true,
            {{"A7 UID SEARCH CHARSET UTF-8 SUBJECT {5+}\r\n\xC3\xA9t\xC3\xA9 ALL\r\n", false}}},
        RenderCase{"append always synchronises",
                   Arguments()
                       .atom("APPEND")
                       .string("Sent")
                       .atom("(\\Seen)")
                       .literal("Hi\r\n", LiteralMode::Synchronizing),
                   true,
                   {{"A7 APPEND \"Sent\" (\\Seen) {4}\r\n", true}, {"Hi\r\n\r\n", false}}},
        RenderCase{
            "two literals",
            Arguments().atom("LOGIN").string("\xC3\xA9").string("\xC3\xA0"),
            false,
            {{"A7 LOGIN {2}\r\n", true}, {"\xC3\xA9 {2}\r\n", true}, {"\xC3\xA0\r\n", false}}}));

TEST(Arguments, KeepsTheFirstRefusedText) {
  Arguments command;
  // Only the first error is kept: the LF in "us\ner" is reported, not the later CR in
  // "pass\rword".
  command.atom("LOGIN").string("us\ner").string("pass\rword");
  ASSERT_TRUE(command.error());
  EXPECT_EQ(command.error()->text(), "validate: invalid character in input: '\n'");
  // A line break in eight-bit text is refused as well: literals of texts carry no lines.
  EXPECT_TRUE(Arguments().string("\xC3\xA9\n").error());
}

struct Utf7Case {
  std::string utf8;
  std::string mutf7;
};

class ModifiedUtf7 : public testing::TestWithParam<Utf7Case> {};

TEST_P(ModifiedUtf7, EncodesAndDecodes) {
  EXPECT_EQ(encode_mutf7(GetParam().utf8), GetParam().mutf7);
  // The strict decoder must give back exactly the UTF-8 text, so every row has to round-trip.
  EXPECT_EQ(decode_mutf7_strict(GetParam().mutf7), GetParam().utf8);
}

// A literal "&" is written "&-". Runs of other characters go into "&…-" blocks that use ',' where
// base64 uses '/'. A four-byte UTF-8 character and a tab are each encoded in a block as well, not
// passed through.
INSTANTIATE_TEST_SUITE_P(
    Names, ModifiedUtf7,
    testing::Values(
        Utf7Case{"INBOX", "INBOX"}, Utf7Case{"", ""}, Utf7Case{"&", "&-"}, Utf7Case{"R&D", "R&-D"},
        Utf7Case{"Envoy\xC3\xA9s", "Envoy&AOk-s"}, Utf7Case{"Caf\xC3\xA9", "Caf&AOk-"},
        Utf7Case{"\xE5\x8F\xB0\xE5\x8C\x97", "&U,BTFw-"},
        Utf7Case{"~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                 "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        Utf7Case{"\xF0\x9F\x93\xA7 mail", "&2D3c5w- mail"}, Utf7Case{"a\tb", "a&AAk-b"}));

TEST(ModifiedUtf7, RefusesTextThatIsNotUtf8) {
  // A lone lead byte and the UTF-8 form of a surrogate code point are not valid UTF-8, so encoding
  // gives nullopt.
  EXPECT_EQ(encode_mutf7("\xC3"), std::nullopt);
  EXPECT_EQ(encode_mutf7("\xED\xA0\x80"), std::nullopt);  // a surrogate in UTF-8
}

}  // namespace
}  // namespace ovmail::imap
