#include "core/properties.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

namespace ovmail {
namespace {

using Entries = std::map<std::string, std::string>;

// name becomes the test's name once each character that is not a letter or digit is turned into
// '_'.
struct PropertiesCase {
  const char* name;
  std::string_view text;
  Entries entries;
};

class ParseProperties : public ::testing::TestWithParam<PropertiesCase> {};

TEST_P(ParseProperties, GivesTheEntries) {
  std::string error;
  auto parsed = parse_properties(GetParam().text, &error);
  ASSERT_TRUE(parsed) << error;
  // Copying into std::map makes the comparison independent of the order the parser returns entries
  // in.
  EXPECT_EQ(Entries(parsed->begin(), parsed->end()), GetParam().entries);
}

// In "a==1" only the first separator is eaten, so the value is "=1". An even run of backslashes
// before a line end does not continue the line. Each lone surrogate half becomes the same three
// replacement bytes.
const PropertiesCase kCases[] = {
    {"separators",
     "a=1\nb:2\nc 3\nd\t=\t4\ne  :  5\nf\n",
     {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", ""}}},
    {"only one separator is eaten", "a==1\nb :=2\nc = :3", {{"a", "=1"}, {"b", "=2"}, {"c", ":3"}}},
    {"value keeps its trailing blanks", "a = x y  \n", {{"a", "x y  "}}},
    {"comments and blank lines",
     "# c=1\n  ! d=2\n\n   \t\nk=v\n#x\\\ny=2",
     {{"k", "v"}, {"y", "2"}}},
    {"line ends", "a=1\rb=2\r\nc=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
    {"continuation drops the next line's leading blanks",
     "k = one \\\n    two\\\r\n\tthree",
     {{"k", "one twothree"}}},
    {"even backslashes do not continue", "k=a\\\\\nj=b", {{"k", "a\\"}, {"j", "b"}}},
    {"continuation into a blank line ends the value", "k=a\\\n\nj=b", {{"k", "a"}, {"j", "b"}}},
    {"a comment sign after a continuation is text", "k=a\\\n#b", {{"k", "a#b"}}},
    {"a comment line does not continue", "#a\\\nk=v", {{"k", "v"}}},
    {"continuation at the very end", "k=a\\", {{"k", "a"}}},
    {"escapes", R"(k=\t\n\r\f\\\=\:\ \x\é)", {{"k", "\t\n\r\f\\=: xé"}}},
    {"escaped separators stay in the key", R"(a\=b\:c\ d=v)", {{"a=b:c d", "v"}}},
    {"unicode escapes", R"(k=\u00e9\u20AC\uD83D\uDE00\u0041)", {{"k", "é€😀A"}}},
    {"lone surrogates",
     R"(k=\uD83Dx\uDE00\uD83D\uD83D)",
     {{"k", "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
    {"raw UTF-8 passes through", "nom=Élodie Café", {{"nom", "Élodie Café"}}},
    {"the last of a repeated key wins", "a=1\na=2", {{"a", "2"}}},
    {"empty text", "", {}},
};

// The cast to unsigned char keeps isalnum defined for bytes above 0x7F, such as those in "é".
INSTANTIATE_TEST_SUITE_P(Table, ParseProperties, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
});

TEST(ParseProperties, MalformedUnicodeEscapeFailsWithItsLine) {
  for (std::string_view text : {"a=1\nk=\\u00G1", "a=1\nk=\\u12", "a=1\n\\uZZZZ=v"}) {
    std::string error;
    EXPECT_FALSE(parse_properties(text, &error)) << text;
    EXPECT_EQ(error, "line 2: malformed \\uXXXX escape") << text;
  }
}

}  // namespace
}  // namespace ovmail
