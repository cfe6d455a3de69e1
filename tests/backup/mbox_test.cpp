#include "backup/mbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace ovmail::backup {
namespace {

struct Message {
  std::string bytes;
  bool seen = false;
  bool operator==(const Message&) const = default;
};

void PrintTo(const Message& m, std::ostream* os) {
  *os << (m.seen ? "seen " : "") << ::testing::PrintToString(m.bytes);
}

// The writer's output for messages given in pieces of `piece` bytes (0: whole).
std::string write_mbox(const std::vector<Message>& messages, std::size_t piece = 0) {
  std::string out;
  MboxWriter writer([&](std::string_view bytes) { out += bytes; });
  for (const Message& m : messages) {
    writer.begin("Tue Mar 05 14:07:09 2024", m.seen);
    if (piece == 0) {
      writer.write(m.bytes);
    } else {
      for (std::size_t i = 0; i < m.bytes.size(); i += piece)
        writer.write(m.bytes.substr(i, piece));
    }
    writer.end();
  }
  return out;
}

// The messages read from `text`, fed cut at the given points.
std::vector<Message> read_mbox(std::string_view text, std::vector<std::size_t> cuts = {}) {
  std::vector<Message> messages;
  MboxReader reader({[&] { messages.emplace_back(); },
                     [&](std::string_view bytes) { messages.back().bytes += bytes; },
                     [&](bool seen) { messages.back().seen = seen; }});
  std::size_t from = 0;
  cuts.push_back(text.size());
  for (std::size_t cut : cuts) {
    reader.feed(text.substr(from, cut - from));
    from = cut;
  }
  reader.finish();
  return messages;
}

TEST(MboxWriter, QuotesFromLinesAndEndsLinesWithLf) {
  const Message read{"Subject: Hi\r\n\r\nFrom here\r\n>From there\r\n", true};
  EXPECT_EQ(write_mbox({read}),
            "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\nStatus: RO\nSubject: Hi\n\n"
            ">From here\n>>From there\n\n\n");
  const std::pair<const char*, const char*> lines[] = {
      {"no line end", "no line end\n\n"},
      {">>From x", ">>>From x\n\n"},
      {"Fromage\nfrom here\nFrom\n", "Fromage\nfrom here\nFrom\n\n\n"},
      {"a\r\r\nb\rc\r", "a\r\nb\rc\n\n"},
      {"", "\n\n"},
      {"From ", ">From \n\n"},
      {"> From x\n>\n", "> From x\n>\n\n\n"},
  };
  for (const auto& [body, expected] : lines) {
    const std::string head = "From MAILER-DAEMON Tue Mar 05 14:07:09 2024\n";
    EXPECT_EQ(write_mbox({{body, false}}), head + expected) << body;
    // The same bytes given one at a time.
    EXPECT_EQ(write_mbox({{body, false}}, 1), head + expected) << body;
  }
}

TEST(MboxReader, ReadsWhatTheWriterWrote) {
  const std::vector<Message> messages = {
      {"Subject: Hi\r\n\r\nFrom here\r\n>From there\r\n>>From x\r\n", true},
      {"Subject: Second\r\n\r\nbody\r\n", false},
      {"Subject: x\r\n\r\n\xC3\xA9t\xC3\xA9 \r\n\r\nlast\r\n", false},
      {"H: 1\r\n\r\nStatus: R in the body stays\r\n", true},
      // However a message ends, it comes back as it was.
      {"A: 1\r\n\r\none empty line after\r\n\r\n", false},
      {"A: 1\r\n\r\ntwo empty lines after\r\n\r\n\r\n", true},
      {"A: 1\r\n\r\nno line end", false},
      {"", false},
      {"\r\n", false},
      {"\r\n\r\n", true},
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
}

TEST(MboxReader, ToleratesWhatOtherWritersAndBrokenFilesGive) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Message> expected;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"no separator", "Subject: x\n\nbody\n", {}},
      {"text before the first separator", "junk\nFrom a\nA: 1\n\nb\n", {{"A: 1\r\n\r\nb\r\n"}}},
      {"CR LF file",
       "From a\r\nStatus: O\r\nA: 1\r\n\r\n>From b\r\n\r\n\r\n",
       {{"A: 1\r\n\r\nFrom b\r\n", false}}},
      {"status R sets read", "From a\nStatus: RO\nA: 1\n\nb\n", {{"A: 1\r\n\r\nb\r\n", true}}},
      {"separator inside a header", "From a\nA: 1\nFrom b\nB: 2\n", {{"A: 1\r\n"}, {"B: 2\r\n"}}},
      {"truncated last message",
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
       {{"A: 1\r\n\r\nStatus: R\r\n", false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_mbox(c.text), c.expected) << c.name;
  }
}

TEST(MboxReader, RandomBytesGiveMessagesWithoutFailing) {
  std::mt19937 random(7);
  std::string text;
  const char alphabet[] = "From \r\n>Status: R\xC3";
  for (int i = 0; i < 200'000; ++i) text += alphabet[random() % (sizeof alphabet - 1)];
  const auto whole = read_mbox(text);
  EXPECT_EQ(read_mbox(text, {1, 2, 3, 77'777, 150'001}), whole);
}

TEST(MboxDate, InternalDatesInLocalTime) {
  ::setenv("TZ", "Europe/Paris", 1);
  ::tzset();
  EXPECT_EQ(mbox_date("05-Mar-2024 14:07:09 +0100", 0), "Tue Mar 05 14:07:09 2024");
  EXPECT_EQ(mbox_date(" 5-Jul-2024 12:00:00 +0000", 0), "Fri Jul 05 14:00:00 2024");
  EXPECT_EQ(mbox_date("31-Dec-2023 23:30:00 -0130", 0), "Mon Jan 01 02:00:00 2024");
  // Unreadable: the time given as now.
  EXPECT_EQ(mbox_date("", 86400), "Fri Jan 02 01:00:00 1970");
  EXPECT_EQ(mbox_date("05-Foo-2024 14:07:09 +0100", 86400), "Fri Jan 02 01:00:00 1970");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ovmail::backup
