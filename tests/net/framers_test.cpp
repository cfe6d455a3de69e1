// The stream framers: a recorded stream cut at every point (inside a UTF-8 sequence, inside a
// line, between CR and LF, inside an event's fields) gives the same frames as the whole stream,
// and a frame past its cap is an error while the framer holds no more than the cap.
#include "net/framers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace ovmail::net {
namespace {

// Feeds `stream` cut at the given points, in order.
template <class Framer, class Handler>
std::optional<HttpError> feed_cut(Framer& framer, std::string_view stream,
                                  const std::vector<std::size_t>& cuts, const Handler& handler) {
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    if (auto failure = framer.feed(stream.substr(from, cut - from), handler)) return failure;
    from = cut;
  }
  return framer.feed(stream.substr(from), handler);
}

// Every way of cutting the stream once or twice, and one byte at a time.
std::vector<std::vector<std::size_t>> every_cut(std::size_t size) {
  std::vector<std::vector<std::size_t>> cuts{{}};
  for (std::size_t i = 0; i <= size; ++i) {
    for (std::size_t j = i; j <= size; ++j) cuts.push_back({i, j});
  }
  std::vector<std::size_t> bytes;
  for (std::size_t i = 1; i < size; ++i) bytes.push_back(i);
  cuts.push_back(bytes);
  return cuts;
}

std::string describe(const std::vector<std::size_t>& cuts) {
  std::string text = "cut at";
  for (std::size_t cut : cuts) text += " " + std::to_string(cut);
  return text;
}

TEST(LineFramer, EveryCutOfAStreamGivesTheSameLines) {
  // CRLF, LF, a lone CR, an empty line, two-, three- and four-byte characters.
  const std::string stream = "alpha\r\nbêta\n\r\ncafé ☕ 𝄞\rlast\r\nunfinished";
  const std::vector<std::string> expected = {"alpha", "bêta", "", "café ☕ 𝄞", "last"};
  for (const auto& cuts : every_cut(stream.size())) {
    LineFramer framer(64);
    std::vector<std::string> lines;
    const auto failure = feed_cut(framer, stream, cuts, [&](std::string_view line) {
      lines.emplace_back(line);
      return std::optional<HttpError>();
    });
    ASSERT_FALSE(failure) << describe(cuts);
    ASSERT_EQ(lines, expected) << describe(cuts);
    EXPECT_TRUE(framer.has_partial_line()) << describe(cuts);
  }
}

TEST(SseFramer, EveryCutOfAStreamGivesTheSameEvents) {
  const std::string stream =
      ": keep-alive\r\n"
      "event: message_start\r\n"
      "data: {\"type\":\"message_start\"}\r\n"
      "\r\n"
      "event:content_block_delta\n"
      "data: {\"delta\":{\"text\":\"Été 😀\"}}\n"
      "id: 7\n"
      "\n"
      "data: first\r"
      "data:  second\r"
      "\r"
      "event: ping\n"
      "\n"
      "data: the last event, without its blank line\n"
      "data: a line without its end";
  const std::vector<SseEvent> expected = {
      {"message_start", "{\"type\":\"message_start\"}", ""},
      {"content_block_delta", "{\"delta\":{\"text\":\"Été 😀\"}}", "7"},
      {"message", "first\n second", ""},
  };
  for (const auto& cuts : every_cut(stream.size())) {
    SseFramer framer(256);
    std::vector<SseEvent> events;
    const auto take = [&](const SseEvent& event) {
      events.push_back(event);
      return std::optional<HttpError>();
    };
    const auto failure = feed_cut(framer, stream, cuts, take);
    ASSERT_FALSE(failure) << describe(cuts);
    ASSERT_EQ(events, expected) << describe(cuts);
    EXPECT_TRUE(framer.has_partial_event()) << describe(cuts);
    // The stream's end hands over its last event: its ended lines, not the unended one.
    ASSERT_FALSE(framer.finish(take)) << describe(cuts);
    ASSERT_EQ(events.size(), expected.size() + 1) << describe(cuts);
    EXPECT_EQ(events.back(), (SseEvent{"message", "the last event, without its blank line", ""}))
        << describe(cuts);
    EXPECT_FALSE(framer.finish(take)) << describe(cuts);
    EXPECT_EQ(events.size(), expected.size() + 1) << describe(cuts);
  }
}

// The last line is read whether or not the stream ends it.
TEST(JsonLinesFramer, EveryCutOfAStreamGivesTheSameValues) {
  const std::string ended =
      "{\"message\":{\"content\":\"Bon\"}}\n"
      "\r\n"
      "{\"message\":{\"content\":\"jour ☀\"}}\r\n"
      "not json\n"
      "{\"done\":true}\n";
  for (const std::string& stream : {ended, ended.substr(0, ended.size() - 1)}) {
    for (const auto& cuts : every_cut(stream.size())) {
      JsonLinesFramer framer(128);
      std::vector<std::string> seen;
      const JsonLinesFramer::Handler take = [&](const JsonLine& line) {
        const std::optional<Json> value = parse_json(line.text);
        seen.push_back(value ? "json " + value->dump() : "text " + std::string(line.text));
        return std::optional<HttpError>();
      };
      ASSERT_FALSE(feed_cut(framer, stream, cuts, take)) << describe(cuts);
      ASSERT_FALSE(framer.finish(take)) << describe(cuts);
      ASSERT_EQ(seen, (std::vector<std::string>{"json {\"message\":{\"content\":\"Bon\"}}",
                                                "json {\"message\":{\"content\":\"jour ☀\"}}",
                                                "text not json", "json {\"done\":true}"}))
          << describe(cuts);
    }
  }
}

TEST(Framers, InvalidUtf8BecomesReplacementCharacters) {
  SseFramer sse(64);
  std::string data;
  ASSERT_FALSE(sse.feed("data: a\xC3\n\nda", [&](const SseEvent& event) {
    data = event.data;
    return std::optional<HttpError>();
  }));
  EXPECT_EQ(data, "a\xEF\xBF\xBD");

  JsonLinesFramer lines(64);
  std::string text;
  ASSERT_FALSE(lines.feed("\"b\xFF\"\n", [&](const JsonLine& line) {
    const std::optional<Json> value = parse_json(line.text);
    text = value ? value->get<std::string>() : "";
    return std::optional<HttpError>();
  }));
  EXPECT_EQ(text, "b\xEF\xBF\xBD");
}

TEST(Framers, AFramePastItsCapIsAnErrorAndHoldsNoMore) {
  const auto ignore_line = [](std::string_view) { return std::optional<HttpError>(); };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool fails;
  };
  const std::vector<Case> line_cases = {
      {"at the cap", {"12345678\n"}, false},
      {"at the cap, CRLF", {"12345678\r", "\n"}, false},
      {"one past, whole", {"123456789\n"}, true},
      {"one past, split", {"12345", "6789\n"}, true},
      {"one past, no end yet", {"123456789"}, true},
  };
  for (const Case& c : line_cases) {
    LineFramer framer(8);
    std::optional<HttpError> failure;
    for (const std::string& piece : c.pieces) {
      if (!failure) failure = framer.feed(piece, ignore_line);
    }
    EXPECT_EQ(failure.has_value(), c.fails) << c.name;
    if (failure) {
      EXPECT_EQ(failure->kind, HttpError::Kind::TooLarge) << c.name;
      EXPECT_EQ(failure->text, "ligne trop longue dans la réponse (plus de 8 octets)") << c.name;
    }
  }

  // An endless line fails once the cap is passed, however small its pieces.
  LineFramer endless(1000);
  std::optional<HttpError> failure;
  std::size_t fed = 0;
  while (!failure && fed < 100'000) {
    failure = endless.feed("xyz", ignore_line);
    fed += 3;
  }
  EXPECT_TRUE(failure);
  EXPECT_LE(fed, 1002u);

  // Short data lines that make one long event.
  SseFramer sse(100);
  failure.reset();
  for (int i = 0; i < 100 && !failure; ++i) {
    failure =
        sse.feed("data: 0123456789\n", [](const SseEvent&) { return std::optional<HttpError>(); });
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "événement trop long dans la réponse (plus de 100 octets)");

  // Lines under the cap in events that end are fine for ever.
  SseFramer steady(100);
  int events = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(steady.feed("data: 0123456789\n\n", [&](const SseEvent&) {
      ++events;
      return std::optional<HttpError>();
    }));
  }
  EXPECT_EQ(events, 1000);
}

// Each invalid byte becomes a three-byte U+FFFD: what is handed over is counted after that, so
// that it stays within the cap however the bytes grow.
TEST(Framers, TheCapHoldsForWhatIsHandedOverAfterReplacement) {
  const std::string invalid(10, '\xF1');  // 10 bytes, 30 once replaced
  struct Case {
    std::string name;
    std::size_t cap;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"within", 36, false}, {"past", 35, true}}) {
    SseFramer sse(c.cap);
    std::string data;
    const auto failure = sse.feed("data: " + invalid + "\n\n", [&](const SseEvent& event) {
      data = event.data;
      return std::optional<HttpError>();
    });
    EXPECT_EQ(failure.has_value(), c.fails) << c.name;
    if (!failure) {
      EXPECT_EQ(data.size(), 30u) << c.name;
      EXPECT_LE(data.size(), c.cap) << c.name;
    }
  }
  for (const Case& c : std::vector<Case>{{"within", 32, false}, {"past", 31, true}}) {
    JsonLinesFramer lines(c.cap);
    std::size_t size = 0;
    const auto failure = lines.feed("\"" + invalid + "\"\n", [&](const JsonLine& line) {
      size = line.text.size();
      return std::optional<HttpError>();
    });
    EXPECT_EQ(failure.has_value(), c.fails) << c.name;
    if (failure) {
      EXPECT_EQ(failure->kind, HttpError::Kind::TooLarge) << c.name;
    } else {
      EXPECT_EQ(size, 32u) << c.name;
    }
  }
}

TEST(Framers, AHandlersErrorEndsTheFeed) {
  LineFramer framer(64);
  int lines = 0;
  const auto failure = framer.feed("a\nb\nc\n", [&](std::string_view line) {
    ++lines;
    return line == "b" ? std::optional<HttpError>({HttpError::Kind::Other, "stop"})
                       : std::optional<HttpError>();
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "stop");
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace ovmail::net
