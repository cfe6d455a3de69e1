/*
 * Tests the JSON layer built on nlohmann::json. parse_json keeps repeated keys but refuses
 * trailing text, broken input and nesting past kMaxJsonDepth. RecordReader and the read_* helpers
 * turn values into typed fields, and their error texts are compared word for word. JsonPicker
 * reads strings at fixed member paths and must agree with the built value. append_json_string must
 * write the same bytes as dump_json. error_of gives the message a callable throws, or "" when
 * nothing is thrown.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "support/error_of.h"

namespace ovmail {
namespace {

using testsupport::error_of;

// The object keeps three members, so the second "a" does not overwrite the first. RecordReader
// refuses a repeated name only when that name is asked for: require("a") throws JsonTypeError, and
// u32("c") reports the duplicate.
TEST(ParseJson, KeepsRepeatedKeysForTheRecordReader) {
  auto value = parse_json(R"({"a":1,"b":{"c":2,"c":3},"a":4})");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 3u);
  RecordReader outer(*value, "T");
  EXPECT_THROW(outer.require("a"), JsonTypeError);
  RecordReader inner(outer.require("b"), "B");
  EXPECT_EQ(error_of([&] { inner.u32("c"); }), "duplicate field `c`");
}

// Each text must fail and set an error: trailing "x", an unclosed brace, empty input, a member
// with no value, a trailing comma, and bytes ahead of the opening brace.
TEST(ParseJson, RefusesTrailingTextAndBrokenInput) {
  for (const char* text : {"{} x", "{", "", "{\"a\":}", "[1,]", "\xEF\xBB\xBF{}"}) {
    std::string error;
    EXPECT_FALSE(parse_json(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// Wraps "1" in depth opens and as many closes; nested(2, "[", "]") gives "[[1]]". The reserve
// counts one open and one close per level, plus the digit.
std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string text;
  text.reserve(depth * (open.size() + close.size()) + 1);
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Copying and writing a value recurse per level: the reader stops deep input before they run.
TEST(ParseJson, RefusesNestingPastItsLimitWithItsOwnText) {
  // Depth 1 and exactly kMaxJsonDepth must parse, copy and dump back to the same text, so the
  // limit counts levels the way nested builds them.
  for (std::size_t depth : {std::size_t{1}, kMaxJsonDepth}) {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
      auto value = parse_json(nested(depth, open, close));
      ASSERT_TRUE(value) << depth << open;
      Json copy = *value;
      EXPECT_EQ(dump_json(copy), nested(depth, open, close));
    }
  }
  // From one past the limit up to a million levels, both arrays and objects fail with exactly
  // kJsonTooDeep rather than some other parse error.
  for (std::size_t depth :
       {kMaxJsonDepth + 1, std::size_t{1'000}, std::size_t{100'000}, std::size_t{1'000'000}}) {
    for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
      std::string error;
      EXPECT_FALSE(parse_json(nested(depth, open, close), &error)) << depth << open;
      EXPECT_EQ(error, kJsonTooDeep) << depth << open;
    }
  }
}

// The strings a stream's reader picks from each line, as the built value would give them.
TEST(JsonPicker, ReadsTheStringsAtItsPlacesAsTheBuiltValueDoes) {
  // found holds one expected string per picked path, in the order the paths are given to the
  // picker; read's result must equal json.
  struct Case {
    std::string text;
    bool json;
    std::vector<std::optional<std::string>> found;  // message.content, choices[1].text, error
  };
  // An empty optional means the place holds no string.
  const auto no = std::optional<std::string>();
  const std::vector<Case> cases = {
      {R"({"model":"m","message":{"role":"a","content":"Bon\u00e9 \"x\""},"done":false})",
       true,
       {"Boné \"x\"", no, no}},
      {R"({"choices":[{"text":"zero"},{"text":"un","more":[1,{"text":"deep"}]}]})",
       true,
       {no, "un", no}},
      // The first of a repeated member counts, even when it is not a string.
      {R"({"error":1,"error":"two","message":{"content":"a","content":"b"}})", true, {"a", no, no}},
      {R"({"message":"flat","message":{"content":"later"}})", true, {no, no, no}},
      // Digits step into an array only; an object's member "1" is another place.
      {R"({"choices":{"1":{"text":"member"}},"error":"Oups"})", true, {no, no, "Oups"}},
      {R"(["error","x"])", true, {no, no, no}},
      {R"("error")", true, {no, no, no}},
      // Nothing of a text that is not JSON, even what came before its fault.
      {R"({"error":"Oups"} trailing)", false, {no, no, no}},
      {R"({"error":"Oups",)", false, {no, no, no}},
      {"\xEF\xBB\xBF{\"error\":\"x\"}", false, {no, no, no}},
      {nested(kMaxJsonDepth + 1, R"({"a":)", "}"), false, {no, no, no}},
  };
  // The single picker is reused across all cases, and every place is checked after each read. A
  // failed read must therefore leave all places empty, not keep strings from the case before.
  JsonPicker picker({{"message", "content"}, {"choices", "1", "text"}, {"error"}});
  for (const Case& c : cases) {
    EXPECT_EQ(picker.read(c.text), c.json) << c.text;
    for (std::size_t i = 0; i < c.found.size(); ++i) {
      const std::string* text = picker.text(i);
      EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.found[i])
          << c.text << " place " << i;
    }
  }
}

TEST(DumpJson, CompactOrderedUtf8KeptControlEscaped) {
  Json value = Json::object();
  value["z"] = "é \"q\" \\ \n\x01";
  value["a"] = Json::array({1, -2, 3.5, nullptr, true});
  EXPECT_EQ(dump_json(value), "{\"z\":\"é \\\"q\\\" \\\\ \\n\\u0001\",\"a\":[1,-2,3.5,null,true]}");
  EXPECT_EQ(dump_json(Json(std::string("a\xFF"
                                       "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// The text writer must give what the library gives, byte for byte: the page reads both.
TEST(AppendJsonString, WritesWhatDumpJsonWrites) {
  // Holds bytes 0 through 0x1F; the loop stops at 0x20.
  std::string every_control;
  for (char c = 0; c < 0x20; ++c) every_control += c;
  // The text with the NUL gets an explicit length of 10, so the literal is not cut at the NUL. The
  // malformed sequences make the writer replace bytes exactly where and as dump_json does.
  const std::string cases[] = {
      "",
      "plain ASCII",
      "Réunion « équipe » — 会議 🎉",
      "\"quoted\" back\\slash /slash",
      every_control,
      std::string("nul\0inside", 10),
      "\x7F delete",
      "</script><script>alert(1)</script>",
      "\xE2\x80\xA8 line separator \xE2\x80\xA9",
      "broken \xFF byte",
      "cut \xC3",
      "\xE9t\xE9 in Latin-1",
      "overlong \xC0\xAF slash",
      "surrogate \xED\xA0\x80 half",
      "beyond \xF4\x90\x80\x80 U+10FFFF",
      "truncated \xF0\x9F\x8E then text",
      "mixed \n\xFF\"\x01",
  };
  // out starts with "[", so the check also proves append_json_string appends to what is there
  // instead of replacing it.
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + dump_json(Json(text)));
  }
}

// Pairs a JSON text with the error that read_u32 must give for it.
struct IntegerCase {
  const char* json;
  const char* u32;  // the error text, or "" when accepted
};

// Only an integer token from 0 to 4294967295 passes. "12.0" and "1e3" are floats even though they
// are whole, and the error shows 1e3 as "1000.0".
TEST(ReadU32, AcceptsOnlyIntegersInRange) {
  const IntegerCase cases[] = {
      {"0", ""},
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"12.0", "invalid type: floating point `12.0`, expected u32"},
      {"1e3", "invalid type: floating point `1000.0`, expected u32"},
      {"\"5\"", "invalid type: string \"5\", expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    auto value = parse_json(c.json);
    ASSERT_TRUE(value) << c.json;
    EXPECT_EQ(error_of([&] { read_u32(*value); }), c.u32) << c.json;
  }
}

// Each width's bounds are accepted, and one past them throws JsonTypeError; -1 is refused as u64.
TEST(ReadIntegers, SignedAndUnsignedLimits) {
  EXPECT_EQ(read_i64(*parse_json("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(read_i64(*parse_json("9223372036854775807")), INT64_MAX);
  EXPECT_THROW(read_i64(*parse_json("9223372036854775808")), JsonTypeError);
  EXPECT_EQ(read_u64(*parse_json("18446744073709551615")), UINT64_MAX);
  EXPECT_THROW(read_u64(*parse_json("18446744073709551616")), JsonTypeError);
  EXPECT_THROW(read_u64(*parse_json("-1")), JsonTypeError);
  EXPECT_EQ(read_u16(*parse_json("65535")), 65535);
  EXPECT_THROW(read_u16(*parse_json("65536")), JsonTypeError);
}

// Absent and null differ. text reports "missing field" for an absent field but a type error for
// null. text_or uses its default only when the field is absent, and still throws on null.
// optional_text is empty in both cases. A non-object value is refused when the reader is built,
// naming the struct.
TEST(RecordReader, DefaultsMissingFieldsAndNulls) {
  auto value = parse_json(R"({"name":"x","unknown":[1,2],"port":993,"nothing":null})");
  RecordReader record(*value, "Account");
  EXPECT_EQ(record.text("name"), "x");
  EXPECT_EQ(record.u16("port"), 993);
  EXPECT_EQ(record.text_or("absent", "d"), "d");
  EXPECT_FALSE(record.optional_text("nothing"));
  EXPECT_FALSE(record.optional_text("absent"));
  EXPECT_EQ(error_of([&] { record.text("absent"); }), "missing field `absent`");
  EXPECT_EQ(error_of([&] { record.text("nothing"); }), "invalid type: null, expected a string");
  EXPECT_EQ(error_of([&] { record.text_or("nothing", ""); }),
            "invalid type: null, expected a string");
  EXPECT_EQ(error_of([&] { RecordReader(Json("s"), "Prefs"); }),
            "invalid type: string \"s\", expected struct Prefs");
}

}  // namespace
}  // namespace ovmail
