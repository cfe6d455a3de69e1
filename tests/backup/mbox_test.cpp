/*
 * Tests the mbox backup format from both ends. write_mbox drives MboxWriter with a fixed separator
 * date, giving each body whole or in small pieces. read_mbox drives MboxReader with the text split
 * at chosen points and a peek callback over the whole text; most reader tests check that every
 * split gives the same messages as a whole read. The writer tests pin the exact output: "From "
 * quoting, LF line ends, and the Status, X-Status and X-Keywords lines. The reader tests cover
 * round trips, other writers' files, announced Content-Length, separator reporting, header field
 * lookup and date conversion, the last under a TZ set by the test and unset afterwards.
 */
#include "backup/mbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace ovmail::backup {
namespace {

// The expected form of a message, its bytes and its flags. The defaulted equality and the PrintTo
// below let EXPECT_EQ compare and print whole vectors of these.
struct Message {
  std::string bytes;
  // Defaulted so a case can give only the bytes and expect no flags.
  std::vector<std::string> flags = {};
  bool operator==(const Message&) const = default;
};

// gtest finds this overload by argument lookup and uses it to print the flags, then the bytes,
// when a comparison fails.
void PrintTo(const Message& m, std::ostream* os) {
  *os << ::testing::PrintToString(m.flags) << " " << ::testing::PrintToString(m.bytes);
}

const std::vector<std::string> kSeen = {"\\Seen"};

// The writer's output for messages given in pieces of `piece` bytes (0: whole).
std::string write_mbox(const std::vector<Message>& messages, std::size_t piece = 0) {
  // Every message gets the same separator date, so the expected output can spell the separator
  // line out. The sink appends whatever the writer emits, in order.
  std::string out;
  MboxWriter writer([&](std::string_view bytes) { out += bytes; });
  for (const Message& m : messages) {
    // begin must come before the body writes and end after them. The writer must carry its quoting
    // and line end handling across separate write calls, which the piece runs check.
    writer.begin("Tue Mar 05 14:07:09 2024", m.flags);
    if (piece == 0) {
      writer.write(m.bytes);
    } else {
      // With piece 4 on a 10-byte body, the writes are [0,4), [4,8) and [8,10), because substr
      // clips the last piece.
      for (std::size_t i = 0; i < m.bytes.size(); i += piece)
        writer.write(m.bytes.substr(i, piece));
    }
    writer.end();
  }
  return out;
}

// The messages read from `text`, fed cut at the given points, with what the reader tells of
// each.
// Without `peek`, the reader believes no announced body length.
std::vector<Message> read_mbox(std::string_view text, std::vector<std::size_t> cuts = {},
                               std::vector<MboxReader::Message>* told = nullptr, bool peek = true) {
  // The four callbacks start a message, add body bytes to the last one, report its flags and
  // separator, and peek. The start callback must run before the others, or messages.back() would
  // be taken on an empty vector.
  std::vector<Message> messages;
  MboxReader reader({[&] { messages.emplace_back(); },
                     [&](std::string_view bytes) { messages.back().bytes += bytes; },
                     [&](const MboxReader::Message& m) {
                       messages.back().flags = m.flags;
                       if (told) told->push_back(m);
                     },
                     peek ? std::function([&](std::uint64_t offset, std::size_t length) {
                       return std::string(offset < text.size() ? text.substr(offset, length)
                                                               : std::string_view());
                     })
                          : nullptr});
  std::size_t from = 0;
  // Appending the text's size feeds the tail. Cuts must be nondecreasing and within the text: cuts
  // {3, 7} on 10 bytes feed [0,3), [3,7) and [7,10), and two equal cuts feed an empty piece.
  cuts.push_back(text.size());
  for (std::size_t cut : cuts) {
    reader.feed(text.substr(from, cut - from));
    from = cut;
  }
  // finish lets the reader emit a last message that has no line end or separator after it.
  reader.finish();
  return messages;
}

TEST(MboxWriter, QuotesFromLinesEndsLinesWithLfAndWritesTheFlags) {
  // A message with \Seen gets "Status: RO", one without it "Status: O". CR LF becomes LF, each
  // "From " line gains one ">", and the writer adds two LFs after the body.
  const Message read{"Subject: Hi\r\n\r\nFrom here\r\n>From there\r\n", kSeen};
  EXPECT_EQ(write_mbox({read}),
            "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nStatus: RO\nX-Status: \nX-Keywords: \n"
            "Subject: Hi\n\n>From here\n>>From there\n\n\n");
  const std::string head = "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\n";
  // Flags map to X-Status letters in the fixed order A, F, T, D whatever order they come in, and
  // "\\answered" still gives A. "\\Recent" and "bad(kw" are dropped, and the other keywords go to
  // X-Keywords in the order given.
  EXPECT_EQ(write_mbox({{"x",
                         {"\\Deleted", "\\Recent", "$Label1", "\\Flagged", "\\answered", "\\Draft",
                          "Junk", "bad(kw"}}}),
            head + "Status: O\nX-Status: AFTD\nX-Keywords: $Label1 Junk\nx\n\n");
  // Each body and its written form after the flag lines. A line gains a ">" only when it starts
  // with "From " or with ">"s and then "From ". A CR LF pair loses its CR while lone CRs stay, and
  // even the empty body gets the two LFs.
  const std::pair<const char*, const char*> lines[] = {
      {"no line end", "no line end\n\n"},
      {">>From x", ">>>From x\n\n"},
      {"Fromage\nfrom here\nFrom\n", "Fromage\nfrom here\nFrom\n\n\n"},
      {"a\r\r\nb\rc\r", "a\r\nb\rc\r\n\n"},
      {"", "\n\n"},
      {"From ", ">From \n\n"},
      {"> From x\n>\n", "> From x\n>\n\n\n"},
  };
  for (const auto& [body, expected] : lines) {
    const std::string flags = "Status: O\nX-Status: \nX-Keywords: \n";
    // The output must not depend on how the body is split, for quoting and line ends alike.
    EXPECT_EQ(write_mbox({{body, {}}}), head + flags + expected) << body;
    // The same bytes given one at a time.
    EXPECT_EQ(write_mbox({{body, {}}}, 1), head + flags + expected) << body;
  }
}

TEST(MboxReader, ReadsWhatTheWriterWroteByteForByte) {
  // The bodies end in each way that could be confused with the two LFs the writer adds. They also
  // put flag lines inside a message's own header, which must stay as bytes and not turn into
  // flags.
  const std::vector<Message> messages = {
      {"Subject: Hi\r\n\r\nFrom here\r\n>From there\r\n>>From x\r\n", kSeen},
      {"Subject: Second\r\n\r\nbody\r\n", {"\\Answered", "\\Flagged", "$Forwarded", "Junk"}},
      {"Subject: answered\r\n\r\nb\r\n", {"\\Answered"}},
      {"Subject: flagged\r\n\r\nb\r\n", {"\\Flagged"}},
      {"Subject: x\r\n\r\n\xC3\xA9t\xC3\xA9 \r\n\r\nlast\r\n", {}},
      // The message's own "Status:" lines, in its header too, stay and tell nothing.
      {"Status: RO\r\nX-Status: F\r\nH: 1\r\n\r\nStatus: R in the body stays\r\n", {}},
      {"H: 1\r\nStatus: O\r\n\r\nb\r\n", {"\\Seen", "\\Draft", "\\Deleted"}},
      // CRs before a line end stay.
      {"A: 1\r\n\r\nCR CR LF\r\r\nCR\rin a line\r\n\r\r\n", {}},
      {"A: 1\r\n\r\nends in CR\r", {}},
      // However a message ends, it comes back as it was.
      {"A: 1\r\n\r\none empty line after\r\n\r\n", {}},
      {"A: 1\r\n\r\ntwo empty lines after\r\n\r\n\r\n", kSeen},
      {"A: 1\r\n\r\nno line end", {}},
      {"", {}},
      {"\r\n", {}},
      {"\r\n\r\n", kSeen},
  };
  const std::string text = write_mbox(messages);
  EXPECT_EQ(read_mbox(text), messages);
  // Cut at every point, and in three at every pair of points a few bytes apart.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    ASSERT_EQ(read_mbox(text, {cut}), messages) << cut;
    for (std::size_t second = cut; second <= std::min(text.size(), cut + 9); ++second) {
      ASSERT_EQ(read_mbox(text, {cut, second}), messages) << cut << " " << second;
    }
  }
  // Lines that end in a bare LF on the server come back with CR LF.
  EXPECT_EQ(read_mbox(write_mbox({{"A: 1\n\nb\n", {}}})),
            (std::vector<Message>{{"A: 1\r\n\r\nb\r\n", {}}}));
}

TEST(MboxReader, ToleratesWhatOtherWritersAndBrokenFilesGive) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Message> expected;
  };
  // A file with no separator gives no message, and text before the first separator is dropped.
  // Flag lines of the header are taken wherever they stand, also in CR LF files. The last X-Status
  // line wins and unknown letters are ignored, while X-Keywords values add up, split at commas or
  // spaces, with "one" kept once. Lines in the body, or whose names only start like a flag name,
  // stay content.
  const Case cases[] = {
      {"empty file", "", {}},
      {"no separator", "Subject: x\n\nbody\n", {}},
      {"text before the first separator", "junk\nFrom a\nA: 1\n\nb\n", {{"A: 1\r\n\r\nb\r\n"}}},
      {"CR LF file",
       "From a\r\nStatus: O\r\nA: 1\r\n\r\n>From b\r\n\r\n\r\n",
       {{"A: 1\r\n\r\nFrom b\r\n", {}}}},
      {"CR CR LF of a CR LF file loses the CR of its line end",
       "From a\r\nA: 1\r\n\r\nx\r\r\n\r\n\r\n",
       {{"A: 1\r\n\r\nx\r\r\n", {}}}},
      {"status R sets read", "From a\nStatus: RO\nA: 1\n\nb\n", {{"A: 1\r\n\r\nb\r\n", kSeen}}},
      {"older backup: status lines of the header go, the last one tells",
       "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nStatus: RO\nA: 1\nStatus: O\n\nb\n\n\n",
       {{"A: 1\r\n\r\nb\r\n", {}}}},
      // Flags wherever they stand in another's header, the lines dropped; the last
      // "X-Status:" tells, keywords add up.
      {"flag lines out of order",
       "From a\nStatus: RO\nX-Keywords: k\nX-Status: A\n\nb\n",
       {{"\r\nb\r\n", {"\\Seen", "\\Answered", "k"}}}},
      {"an X-Status line without X-Keywords",
       "From a\nStatus: RO\nX-Status: A\r\nSubject: x\n\nb\n",
       {{"Subject: x\r\n\r\nb\r\n", {"\\Seen", "\\Answered"}}}},
      {"an X-Status line too long to be ours",
       "From a\nStatus: O\nX-Status: ABCDEFGH\nX-Keywords: k\n\nb\n",
       {{"\r\nb\r\n", {"\\Answered", "\\Flagged", "\\Deleted", "k"}}}},
      {"a file ending in the flag lines", "From a\nStatus: O\nX-Status: A", {{"", {"\\Answered"}}}},
      {"another program's flags after its header lines, mboxrd quoting",
       "From sender@x.fr Tue Mar  5 14:07:09 2024\nSubject: s\nX-Keywords: $Label1, Junk\n"
       "Status: RO\nX-Status: F\n\n>From here\n>>From x\n",
       {{"Subject: s\r\n\r\nFrom here\r\n>From x\r\n",
         {"\\Seen", "\\Flagged", "$Label1", "Junk"}}}},
      {"answered alone",
       "From a\nSubject: s\nX-Status: A\n\nb\n",
       {{"Subject: s\r\n\r\nb\r\n", {"\\Answered"}}}},
      {"flagged alone",
       "From a\nSubject: s\nX-Status: F\n\nb\n",
       {{"Subject: s\r\n\r\nb\r\n", {"\\Flagged"}}}},
      {"draft and deleted, the last X-Status line tells, keywords of two lines",
       "From a\nX-Status: AF\nX-Keywords: one\nS: 1\nX-Status: TD \r\nX-Keywords: one,two\r\n\nb\n",
       {{"S: 1\r\n\r\nb\r\n", {"\\Draft", "\\Deleted", "one", "two"}}}},
      {"flag lines in the body are content",
       "From a\nA: 1\n\nX-Status: A\nX-Keywords: k\nStatus: RO\n",
       {{"A: 1\r\n\r\nX-Status: A\r\nX-Keywords: k\r\nStatus: RO\r\n"}}},
      {"names that only begin alike are content",
       "From a\nX-Status-Old: A\nX-Keywordsx: k\n\nb\n",
       {{"X-Status-Old: A\r\nX-Keywordsx: k\r\n\r\nb\r\n"}}},
      {"separator inside a header", "From a\nA: 1\nFrom b\nB: 2\n", {{"A: 1\r\n"}, {"B: 2\r\n"}}},
      {"last message without a final LF",
       "From a\nA: 1\n\nfull\n\n\nFrom b\nB: 2\n\npart",
       {{"A: 1\r\n\r\nfull\r\n"}, {"B: 2\r\n\r\npart"}}},
      // Writers that end a message's last line and add one empty line: the line end goes with
      // the separator, as for a message of ours without one.
      {"one empty line between messages",
       "From a\nA: 1\n\nx\n\nFrom b\nB: 2\n\ny\n\n",
       {{"A: 1\r\n\r\nx"}, {"B: 2\r\n\r\ny"}}},
      {"last message without its empty line",
       "From a\nA: 1\n\nx\n\n\nFrom b\nB: 2\n\ny\n",
       {{"A: 1\r\n\r\nx\r\n"}, {"B: 2\r\n\r\ny\r\n"}}},
      {"only empty lines", "From a\n\n\n\n", {{"\r\n"}}},
      {"separator only", "From a", {{""}}},
      {"short From line is content", "From a\nA: 1\n\nFrom\n", {{"A: 1\r\n\r\nFrom\r\n"}}},
      {"lone CR ends the header",
       "From a\nA: 1\n\r\nStatus: R\n",
       {{"A: 1\r\n\r\nStatus: R\r\n", {}}}},
  };
  // Each file is read whole only; the split tests elsewhere cover the reader's buffering.
  for (const Case& c : cases) {
    EXPECT_EQ(read_mbox(c.text), c.expected) << c.name;
  }
}

// Writers that leave a body's "From " lines as they are announce its length; a length that
// does not end where a message may end is not believed, and the message reads as before.
TEST(MboxReader, TakesABodyWholeWhereItsAnnouncedLengthEndsAtASeparator) {
  // A message as such writers put it: its header with the body's length, the body, an
  // empty line.
  const auto counted = [](const std::string& header, const std::string& body,
                          const std::string& line_end = "\n") {
    // counted builds the form used by writers that leave "From " lines unquoted and give the
    // body's size in Content-Length, with one line end after the body.
    return "From sender@x.fr Tue Mar  5 14:07:09 2024" + line_end + header +
           "Content-Length: " + std::to_string(body.size()) + line_end + line_end + body + line_end;
  };
  // 49 bytes: lines of 26, 13 and 10 bytes, LFs included, the number that the first expected
  // header shows.
  const std::string body = "From now on, all is well.\n>From quoted\nlast line\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Message> expected;
  };
  // A length is believed when the body ends exactly at the count and is followed by a line end and
  // then a separator or the end of the file. The name matches in any case and the value may carry
  // extra spaces. A believed body's "From " lines are read as they stand and ">From" stays.
  const Case believed[] = {
      {"two messages, unquoted From lines",
       counted("Subject: a\nStatus: RO\n", body) + counted("Subject: b\n", "b\n"),
       {{"Subject: a\r\nContent-Length: 49\r\n\r\n"
         "From now on, all is well.\r\n>From quoted\r\nlast line\r\n",
         kSeen},
        {"Subject: b\r\nContent-Length: 2\r\n\r\nb\r\n"}}},
      {"the last message without its empty line",
       counted("", "x\n") + "From b\nContent-Length: 9\n\nFrom y\nz\n",
       {{"Content-Length: 2\r\n\r\nx\r\n"}, {"Content-Length: 9\r\n\r\nFrom y\r\nz\r\n"}}},
      {"an empty body",
       counted("A: 1\n", "") + counted("", "y\n"),
       {{"A: 1\r\nContent-Length: 0\r\n\r\n"}, {"Content-Length: 2\r\n\r\ny\r\n"}}},
      {"CR LF file",
       counted("A: 1\r\n", "From a\r\nb\r\n", "\r\n"),
       {{"A: 1\r\nContent-Length: 11\r\n\r\nFrom a\r\nb\r\n"}}},
      {"a body without its last line end",
       "From a\ncontent-length:  5\n\nab\ncd\nFrom b\n\ny\n",
       {{"content-length:  5\r\n\r\nab\r\ncd"}, {"\r\ny\r\n"}}},
  };
  // each_cut reads the text whole and at every single cut, so a believed length must hold even
  // when the peek reaches past the fed bytes.
  const auto each_cut = [](const std::string& text, const std::vector<Message>& expected,
                           const char* name) {
    ASSERT_EQ(read_mbox(text), expected) << name;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      ASSERT_EQ(read_mbox(text, {cut}), expected) << name << " cut at " << cut;
    }
  };
  for (const Case& c : believed) each_cut(c.text, c.expected, c.name);

  // Not believed: each row splits as before, into so many messages.
  const std::tuple<const char*, std::string, std::size_t> not_believed[] = {
      {"a length too short", "From a\nContent-Length: 3\n\nFrom x\ny\n\n", 2},
      {"a length too long", "From a\nContent-Length: 99\n\nFrom x\ny\n\n", 2},
      {"a length past the end of the file", "From a\nContent-Length: 9\n\nxy\n", 1},
      {"two lengths that differ", "From a\nContent-Length: 9\nContent-Length: 8\n\nFrom x\nyz\n",
       2},
      {"a length that is no number", "From a\nContent-Length: 9x\n\nFrom x\nyz\n", 2},
      {"a length in the body", "From a\nA: 1\n\nContent-Length: 0\n\nFrom x\n", 2},
      {"two empty lines after the body", "From a\nContent-Length: 2\n\nx\n\n\nFrom b\n", 2},
      {"a length one byte short of the line end before a separator",
       "From a\nContent-Length: 8\n\nFrom x\nyz\nFrom b\n", 3},
      {"a length one byte short of the CR LF before a separator",
       "From a\r\nContent-Length: 9\r\n\r\nFrom x\r\nyz\r\nFrom b\r\n", 3},
      // Ours quote every "From " line of a body: a header of the message's own tells nothing.
      {"a message of ours",
       "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nStatus: O\nX-Status: \nX-Keywords: \n"
       "Content-Length: 8\n\n>From x\n\n\n",
       1},
  };
  // Each row is read once without peek, where no length can be believed, and must give the listed
  // count. Reading it with peek must give the same messages, so the length was rejected: one byte
  // short of a line end, in the body, given twice with different values, or in a message written
  // in our own format.
  for (const auto& [name, text, count] : not_believed) {
    const auto as_before = read_mbox(text, {}, nullptr, false);
    ASSERT_EQ(as_before.size(), count) << name;
    each_cut(text, as_before, name);
  }
}

TEST(MboxReader, TellsSeparatorsAndBlankMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, bool>> told;  // separator, blank
  };
  // The separator is the text after "From " up to the LF, with a CR before the LF kept, cut to 256
  // bytes. blank is set when the message holds only empty lines, lone CRs or our flag lines; a
  // single space already makes it not blank.
  const Case cases[] = {
      {"separator and an empty line", "From a Tue\n\n", {{"a Tue", true}}},
      {"separators in a row",
       "From a\nFrom b\r\n\r\n\r\nFrom c\nX: 1\n",
       {{"a", true}, {"b\r", true}, {"c", false}}},
      {"a CR alone", "From a\n\r\r\n", {{"a", true}}},
      {"our flag lines only",
       "From a\nStatus: RO\nX-Status: F\nX-Keywords: k\n\n\n",
       {{"a", true}}},
      {"a space is not blank", "From a\n \n", {{"a", false}}},
      {"a long separator is cut",
       "From " + std::string(300, 'x') + "\nA: 1\n",
       {{std::string(256, 'x'), false}}},
  };
  for (const Case& c : cases) {
    std::vector<MboxReader::Message> told;
    // told gets one entry for each message, in file order.
    read_mbox(c.text, {}, &told);
    ASSERT_EQ(told.size(), c.told.size()) << c.name;
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].separator, c.told[i].first) << c.name;
      EXPECT_EQ(told[i].blank, c.told[i].second) << c.name;
    }
  }
}

TEST(HeaderFields, FindsTheFirstMessageIdAndDateWhereverTheyStand) {
  struct Case {
    const char* name;
    std::string message;
    std::string id;
    std::string date;
  };
  // 875 filler lines of 82 bytes make 71,750 bytes, the first count of at least 70 KiB, so the
  // Message-Id line that follows starts past 64 KiB.
  const std::string long_header = [] {
    std::string lines;
    while (lines.size() < 70 * 1024) lines += "X-Filler: " + std::string(70, 'f') + "\r\n";
    return lines;
  }();
  // Only the first Message-ID counts. Names match in any case, and values are trimmed and
  // unfolded. Fields in the body are not seen, a line of only CRs ends the header, and a 1 MiB
  // line does not stop the search.
  const Case cases[] = {
      {"plain", "Date: Tue, 5 Mar 2024 14:07:09 +0100\r\nMessage-ID: <a@x>\r\n\r\nb\r\n", "<a@x>",
       "Tue, 5 Mar 2024 14:07:09 +0100"},
      {"past 64 KiB of header", long_header + "Message-Id:  <far@x> \r\n\r\nb\r\n", "<far@x>", ""},
      {"folded, first one wins", "message-id:\r\n <f@x>\r\nMessage-ID: <second@x>\r\n\r\n", "<f@x>",
       ""},
      {"in the body", "A: 1\r\n\r\nMessage-ID: <body@x>\r\n", "", ""},
      {"a line of CRs ends the header", "A: 1\r\r\n\r\r\nMessage-ID: <body@x>\r\n", "", ""},
      {"no empty line, no final LF", "A: 1\r\nMessage-ID: <last@x>", "<last@x>", ""},
      {"a very long line is cut, not held",
       "X-Long: " + std::string(1 << 20, 'l') + "\r\nMessage-ID: <after@x>\r\n\r\n", "<after@x>",
       ""},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
      // One-byte pieces are skipped only for the 1 MiB case; the 71,750-byte header still runs
      // byte by byte.
      if (piece == 1 && c.message.size() > 100'000) continue;
      HeaderFields fields;
      if (piece == 0) {
        fields.feed(c.message);
      } else {
        for (std::size_t i = 0; i < c.message.size(); i += piece) {
          fields.feed(std::string_view(c.message).substr(i, piece));
        }
      }
      // finish lets a last field with no line end be taken, as in the "no empty line, no final LF"
      // case.
      fields.finish();
      EXPECT_EQ(fields.message_id(), c.id) << c.name << " " << piece;
      EXPECT_EQ(fields.date(), c.date) << c.name << " " << piece;
    }
  }
}

TEST(MboxReader, RandomBytesGiveMessagesWithoutFailing) {
  // A fixed seed gives the same text on every run.
  std::mt19937 random(7);
  std::string text;
  // The characters make separators, quotes, flag lines and a lone high byte common. Taking sizeof
  // minus 1 leaves out the terminating NUL.
  const char alphabet[] = "From \r\n>Status: R\xC3X-Keywords: ";
  for (int i = 0; i < 200'000; ++i) text += alphabet[random() % (sizeof alphabet - 1)];
  const auto whole = read_mbox(text);
  // The cuts fall both in the first bytes and deep in the text, and the result must equal the
  // whole read.
  EXPECT_EQ(read_mbox(text, {1, 2, 3, 77'777, 150'001}), whole);
}

TEST(MboxDate, SeparatorDatesAndImapDates) {
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  // A separator without a zone is read as local time. The "+0000" and "UTC" rows are 3600 seconds
  // later, so the local zone is one hour ahead of UTC here; "-0500" is 21600 seconds later, five
  // hours plus that hour. Seconds may be missing (giving 1709644020, ending in 20), and a first
  // word that is a month name is taken as the sender. A bad day, a missing year or date, or an
  // empty line give nullopt.
  const std::pair<const char*, std::optional<std::time_t>> separators[] = {
      {"MAILER-DAEMON Tue Mar 05 14:07:09 2024", 1709644029},
      {"- Tue Mar  5 14:07:09 2024\r", 1709644029},
      {"a@b.fr Mar 5 14:07 2024", 1709644020},
      {"a@b.fr Tue Mar  5 14:07:09 +0000 2024", 1709647629},
      {"a@b.fr Tue Mar  5 14:07:09 2024 -0500", 1709665629},
      {"a@b.fr Tue Mar  5 14:07:09 UTC 2024", 1709647629},
      {"Mar Tue Mar  5 14:07:09 2024", 1709644029},
      {"a@b.fr Thu Jan  1 00:00:00 1969", std::nullopt},
      {"a@b.fr Tue Mar 35 14:07:09 2024", std::nullopt},
      {"a@b.fr Tue Mar  5 14:07:09", std::nullopt},
      {"a@b.fr", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [separator, expected] : separators) {
    EXPECT_EQ(separator_date(separator), expected) << separator;
  }
  // imap_date renders an instant in local time with its offset, which differs between these two
  // instants.
  EXPECT_EQ(imap_date(1709644029), "05-Mar-2024 14:07:09 +0100");
  EXPECT_EQ(imap_date(1719838800), "01-Jul-2024 15:00:00 +0200");
  // A round trip through a separator line keeps the instant.
  for (const std::time_t when : {1709644029L, 1719838800L, 1546507800L}) {
    // mbox_date with now set to 0 turns the IMAP date into a separator date, and the "x " prefix
    // stands for the sender word.
    EXPECT_EQ(separator_date("x " + mbox_date(imap_date(when), 0)), when);
  }
  ::unsetenv("TZ");
  ::tzset();
}

// Written in UTC with its zone, whatever the machine's zone: read back in any zone, the
// instant is the same, the hour repeated in autumn included.
TEST(MboxDate, InternalDatesInUtcReadBackInAnyZone) {
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  // mbox_date writes the instant in UTC with "+0000": 14:07 at +0100 becomes 13:07, and 23:30 at
  // -0130 becomes 01:00 on the next day.
  EXPECT_EQ(mbox_date("05-Mar-2024 14:07:09 +0100", 0), "Tue Mar 05 13:07:09 2024 +0000");
  // A day given with a leading space is read.
  EXPECT_EQ(mbox_date(" 5-Jul-2024 12:00:00 +0000", 0), "Fri Jul 05 12:00:00 2024 +0000");
  EXPECT_EQ(mbox_date("31-Dec-2023 23:30:00 -0130", 0), "Mon Jan 01 01:00:00 2024 +0000");
  // Unreadable: the time given as now.
  EXPECT_EQ(mbox_date("", 86400), "Fri Jan 02 00:00:00 1970 +0000");
  // An unknown month is unreadable too, so the second argument gives the time: 86400 seconds, one
  // day after the epoch.
  EXPECT_EQ(mbox_date("05-Foo-2024 14:07:09 +0100", 86400), "Fri Jan 02 00:00:00 1970 +0000");
  // 02:30 in Paris twice on 27 October 2024, and 23:30 UTC, the day before in New York.
  const std::time_t instants[] = {1729989000, 1729992600, 1709681400};
  // The first two instants are 3600 seconds apart yet show the same local time; only the UTC form
  // keeps them apart.
  std::vector<std::string> written;
  for (const std::time_t when : instants) written.push_back(mbox_date(imap_date(when), 0));
  // 02:30 at +0200 is written as 00:30 UTC.
  EXPECT_EQ(written[0], "Sun Oct 27 00:30:00 2024 +0000");
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Read under another zone, each string still gives back its instant, because its "+0000" takes
    // the place of the local zone.
    EXPECT_EQ(separator_date("MAILER-DAEMON " + written[i]), instants[i]) << written[i];
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ovmail::backup
