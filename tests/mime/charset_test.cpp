// Labels read as browsers read them: the WHATWG Encoding Standard's label table, its Windows
// code pages where iconv's own table is strict, and its ISO-2022-JP decoder over the Windows-31J
// rows. The expected texts are those of the Standard's indexes (Python's "cp932" and "cp949"
// codecs give the same for every character here).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "mime/charset.h"
#include "mime/message.h"
#include "support/process.h"

namespace ovmail::mime {
namespace {

// The text of the issue's Windows mailer, in each code page.
const std::string kJapanese = "①会議室②㈱山田商事 Ⅲ期 ～ 確認";
const std::string kJapaneseSjis =
    "\x87\x40\x89\xef\x8b\x63\x8e\xba\x87\x41\x87\x8a\x8e\x52\x93\x63\x8f\xa4\x8e\x96 \x87\x56"
    "\x8a\xfa \x81\x60 \x8a\x6d\x94\x46";
const std::string kJapaneseJis =
    "\x1b$B-!2q5D<<-\"-j;3ED>&;v\x1b(B \x1b$B-74|\x1b(B \x1b$B!A\x1b(B \x1b$B3NG'\x1b(B";
const std::string kKorean = "똠방각하 ㉠ 확인";
const std::string kKoreanUhc = "\x8c\x63\xb9\xe6\xb0\xa2\xc7\xcf \xa8\xb1 \xc8\xae\xc0\xce";

// Each row: every label of one encoding of the Standard, and bytes that the strict table of
// that encoding's own name reads otherwise.
TEST(Charset, LabelsReadAsTheStandardMapsThem) {
  const struct {
    std::vector<const char*> labels;
    std::string bytes;
    std::string text;
  } rows[] = {
      {{"shift_jis", "Shift_JIS", "sjis", "x-sjis", "shift-jis", "ms_kanji", "csshiftjis", "ms932",
        "windows-31j"},
       kJapaneseSjis,
       kJapanese},
      // The IBM rows, in both places Windows-31J holds them; 0x80 is itself.
      {{"shift_jis"}, "\xee\xef\xfa\x40\xed\x40\x80", "ⅰⅰ纊\u0080"},
      {{"iso-2022-jp", "ISO-2022-JP", "csiso2022jp"}, kJapaneseJis, kJapanese},
      {{"iso-2022-jp"}, "\x1b$B-!\x1b(B", "①"},
      {{"iso-2022-jp"}, "\x1b$B|qy!\x1b(B", "ⅰ纊"},
      {{"euc-jp", "x-euc-jp", "cseucpkdfmtjapanese"}, "\xad\xa1\xa1\xc1", "①～"},
      {{"euc-kr", "EUC-KR", "ks_c_5601-1987", "ks_c_5601-1989", "korean", "ksc5601", "ksc_5601",
        "cseuckr", "csksc56011987", "iso-ir-149", "windows-949"},
       kKoreanUhc,
       kKorean},
      {{"gb2312", "gbk", "x-gbk", "chinese", "csgb2312", "csiso58gb231280", "gb_2312", "gb_2312-80",
        "iso-ir-58", "gb18030"},
       "\x80\x81\x30\x81\x30\xa3\xa0\xd6\xd0",
       "€\u0080\u3000中"},
      {{"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}, "\x88\x62\xa4\xa4", "Ê̄中"},
      // Plain Big5 punctuation and the euro sign, which iconv's HKSCS table lacks.
      {{"big5", "big5-hkscs"},
       "\xa1\xfe\xa2\x40\xa3\xe1\xa1\xc3\xa1\x5a\xa1\xc5\xa2\xcc\xa2\xce",
       "／＼€￣╴ˍ十卅"},
      {{"iso-8859-9", "latin5", "l5", "iso_8859-9", "csisolatin5", "windows-1254"},
       "\x80\xfd",
       "€ı"},
      {{"tis-620", "iso-8859-11", "iso885911", "dos-874", "windows-874"}, "\x80\x85\xa1", "€…ก"},
      {{"windows-1250", "cp1250"}, "\x81\x8a", "\u0081Š"},
      {{"windows-1253"}, "\x81\xe1", "\u0081α"},
      // A letter that iconv holds back for a mark stays before what a refused byte reads as.
      {{"windows-1255", "cp1255"}, "\x81\xe0\xca\xe1\xd9\xe2", "\u0081אֺב\uFFFDג"},
      {{"windows-1258"}, "a\x81", "a\u0081"},
      {{"koi8-u", "koi8-ru"}, "\xae\xbe\x93\xc1", "ўЎ⌠\u0430"},
      {{"x-mac-cyrillic", "x-mac-ukrainian"}, "\xff\xa2\x80", "€ҐА"},
      {{"iso-8859-8-i", "logical"}, "\xf9", "ש"},
      {{"utf-16", "unicode", "ucs-2", "csunicode"}, std::string("h\0\xe9\0", 4), "hé"},
      {{"unicodefffe"}, std::string("\0h", 2), "h"},
      // The Standard reads ISO-8859-1 and ASCII as Windows-1252; ASCII that is valid UTF-8 stays
      // read as UTF-8, as mail labelled so has always read here.
      {{"iso-8859-1", "latin1", "l1", "ascii", "us-ascii"}, "\x93q\x94", "“q”"},
      {{"us-ascii", "ascii", "ansi_x3.4-1968"}, "caf\xc3\xa9", "café"},
      // A byte order mark names the encoding before the label.
      {{"iso-8859-2", "shift_jis"}, "\xef\xbb\xbf\xc3\xa9", "é"},
      // Labels outside the Standard read as iconv has them, as before.
      {{"cp850", "ibm850"}, "\x82", "é"},
      {{"utf-7"}, "+AOk-", "é"},
      {{"x-no-such-charset"}, "caf\xe9", "café"},
  };
  for (const auto& row : rows) {
    for (const char* label : row.labels) {
      EXPECT_EQ(to_utf8(row.bytes, label), row.text) << label;
      EXPECT_TRUE(is_known_charset(label) || std::string_view(label) == "x-no-such-charset")
          << label;
    }
  }
}

// A part's name reads by the same table in every form a mailer writes it, and where GMime
// would read it, by its own strict table, from RFC 2231's form beside a plain one.
TEST(Charset, AttachmentNamesReadByTheSameTable) {
  const struct {
    const char* what;
    const char* field;
    const char* name;
  } cases[] = {
      {"RFC 2231", "attachment; filename*=shift_jis''%87%40%89%ef.pdf", "①会.pdf"},
      {"RFC 2231 in pieces",
       "attachment; filename*1*=%a8%e8.pdf; filename*0*=ks_c_5601-1987''%8c%63", "똠②.pdf"},
      {"an encoded word", "attachment; filename=\"=?Shift_JIS?B?h0CJ7w==?=.pdf\"", "①会.pdf"},
      {"an encoded word in ISO-2022-JP",
       "attachment; filename=\"=?ISO-2022-JP?B?GyRCLSEbKEI=?=.pdf\"", "①.pdf"},
      {"RFC 2231 before a plain name",
       "attachment; filename*=shift_jis''%87%40.pdf; filename=x.pdf", "①.pdf"},
      {"a plain name before RFC 2231",
       "attachment; filename=x.pdf; filename*=shift_jis''%87%40.pdf", "x.pdf"},
  };
  for (const auto& c : cases) {
    const std::string raw = std::string(
                                "From: a@x.example\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                "Content-Type: text/plain\r\n\r\nx\r\n--b\r\n"
                                "Content-Type: application/pdf\r\nContent-Disposition: ") +
                            c.field + "\r\n\r\nx\r\n--b--\r\n";
    const auto message = Message::parse(raw);
    ASSERT_TRUE(message) << c.what;
    ASSERT_EQ(message->parts().size(), 2u) << c.what;
    EXPECT_EQ(message->parts()[1].name.value_or("<none>"), c.name) << c.what;
  }
}

// The Standard's ISO-2022-JP decoder, step by step: what each escape switches to, and where a
// byte it cannot read gives U+FFFD.
TEST(Charset, Iso2022JpReadsAsTheStandardsDecoder) {
  const struct {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"JIS X 0208-1978", "\x1b$@-!\x1b(B", "①"},
      {"Roman: yen sign and overline", "\x1b(J\\~a\x1b(B\\~", "¥‾a\\~"},
      {"half-width katakana", "\x1b(I\x31\x5f\x21\x1b(B", "ｱﾟ｡"},
      {"an escape alone first", "\x1b(Ba", "a"},
      {"two escapes in a row", "\x1b$B\x1b(Ba", "\uFFFDa"},
      {"the same escape twice", "\x1b(B\x1b(Ba", "\uFFFDa"},
      {"no escape at the end", "\x1b$B-!", "①"},
      {"an eight-bit byte",
       "a\x80"
       "b",
       "a\uFFFDb"},
      {"shift bytes",
       "\x0e\x0f"
       "a",
       "\uFFFD\uFFFDa"},
      {"an eight-bit byte between pairs", "\x1b$B-!\xff-\"\x1b(B", "①\uFFFD②"},
      {"a line break between pairs", "\x1b$B-!\n-\"\x1b(B", "①\uFFFD②"},
      {"a pair with no character", "\x1b$B\x29\x21-!\x1b(B", "\uFFFD①"},
      {"a pair of the rows past the IBM ones", "\x1b$B\x7d\x21\x1b(B", "\uFFFD"},
      {"an escape after a first byte", "\x1b$B-\x1b(Ba", "\uFFFDa"},
      {"an escape of no set", "\x1b$Ab", "\uFFFD$Ab"},
      {"an escape of no kind",
       "\x1b"
       "Ab",
       "\uFFFDAb"},
      {"an unknown escape in two-byte mode", "\x1b$B-!\x1b(Z-\"\x1b(B", "①\uFFFD\uFFFD②"},
      {"cut after a first byte", "\x1b$B-", "\uFFFD"},
      {"cut in an escape", "a\x1b$", "a\uFFFD$"},
      {"cut after an escape byte", "a\x1b", "a\uFFFD"},
      {"half-width katakana out of its range", "\x1b(I\x60\x31\x1b(B", "\uFFFDｱ"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8(c.bytes, "iso-2022-jp"), c.text) << c.what;
}

// One unit of a drawn text: what a reader sees, and the bytes a mailer writes for it.
struct Unit {
  std::string text;
  std::string bytes;
};

// Drawn texts of characters, with bytes no reader can read between them: each such byte shows
// as one U+FFFD and every character after it still reads.
class DrawnText {
 public:
  explicit DrawnText(unsigned seed) : m_random(seed) {}

  // Shift_JIS as Windows writes it: NEC row 13, the IBM rows, JIS X 0208, katakana and ASCII.
  std::pair<std::string, std::string> shift_jis() {
    static const std::vector<Unit> units = {
        {"①", "\x87\x40"},  {"㈱", "\x87\x8a"}, {"Ⅲ", "\x87\x56"},  {"ⅰ", "\xfa\x40"},
        {"纊", "\xed\x40"}, {"会", "\x89\xef"}, {"～", "\x81\x60"}, {"ｱ", "\xb1"},
        {"a", "a"},         {" ", " "},         {"\n", "\n"},
    };
    // A byte that starts nothing, or a lead byte before a character of one byte.
    static const std::vector<Unit> bad = {{"\uFFFD", "\xa0"},
                                          {"\uFFFD", "\xfd"},
                                          {"\uFFFD1", "\x87\x31"},
                                          {"\uFFFD ", "\xe0 "},
                                          {"\uFFFD", "\x81\xfd"}};
    return draw(units, bad);
  }

  // Windows-949: KS X 1001 and the Hangul outside it.
  std::pair<std::string, std::string> windows_949() {
    static const std::vector<Unit> units = {
        {"똠", "\x8c\x63"}, {"방", "\xb9\xe6"}, {"㉠", "\xa8\xb1"},
        {"확", "\xc8\xae"}, {"a", "a"},         {" ", " "},
    };
    static const std::vector<Unit> bad = {
        {"\uFFFD", "\xff"}, {"\uFFFD1", "\x81\x31"}, {"\uFFFD", "\x81\xff"}, {"\uFFFD", "\x80"}};
    return draw(units, bad);
  }

  // ISO-2022-JP, each run in its set behind its escape.
  std::pair<std::string, std::string> iso_2022_jp() {
    enum Set { Ascii, Roman, Jis, Katakana };
    static const std::vector<std::pair<Set, Unit>> units = {
        {Ascii, {"a", "a"}}, {Ascii, {"\\", "\\"}},  {Ascii, {"\n", "\n"}},  {Roman, {"¥", "\\"}},
        {Roman, {"‾", "~"}}, {Roman, {"b", "b"}},    {Jis, {"①", "-!"}},     {Jis, {"㈱", "-j"}},
        {Jis, {"Ⅲ", "-7"}},  {Jis, {"ⅰ", "|q"}},     {Jis, {"纊", "y!"}},    {Jis, {"会", "2q"}},
        {Jis, {"～", "!A"}}, {Katakana, {"ｱ", "1"}}, {Katakana, {"ﾟ", "_"}},
    };
    std::string text;
    std::string bytes;
    Set set = Ascii;
    const std::size_t count = m_random() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      if (m_random() % 6 == 0) {
        text += "\uFFFD";
        bytes += static_cast<char>(0x80 + m_random() % 0x80);
        continue;
      }
      const auto& [wanted, unit] = units[m_random() % units.size()];
      if (wanted != set) {
        const char* jis = m_random() % 2 ? "\x1b$B" : "\x1b$@";
        bytes += wanted == Ascii   ? "\x1b(B"
                 : wanted == Roman ? "\x1b(J"
                 : wanted == Jis   ? jis
                                   : "\x1b(I";
        set = wanted;
      }
      text += unit.text;
      bytes += unit.bytes;
    }
    if (set != Ascii) bytes += "\x1b(B";
    return {text, bytes};
  }

 private:
  std::pair<std::string, std::string> draw(const std::vector<Unit>& units,
                                           const std::vector<Unit>& bad) {
    std::string text;
    std::string bytes;
    const std::size_t count = m_random() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      const Unit& unit =
          m_random() % 6 == 0 ? bad[m_random() % bad.size()] : units[m_random() % units.size()];
      text += unit.text;
      bytes += unit.bytes;
    }
    return {text, bytes};
  }

  std::mt19937 m_random;
};

TEST(Charset, ABadByteCostsOnlyItself) {
  for (unsigned seed = 1; seed <= 2000; ++seed) {
    DrawnText draw(seed);
    const auto [sjis_text, sjis] = draw.shift_jis();
    ASSERT_EQ(to_utf8(sjis, "shift_jis"), sjis_text) << "seed " << seed;
    const auto [korean_text, korean] = draw.windows_949();
    ASSERT_EQ(to_utf8(korean, "ks_c_5601-1987"), korean_text) << "seed " << seed;
    const auto [jis_text, jis] = draw.iso_2022_jp();
    ASSERT_EQ(to_utf8(jis, "iso-2022-jp"), jis_text) << "seed " << seed;
  }
}

// Texts drawn from the whole Windows-31J and Windows-949 repertoires, written by Python's codecs
// as mailers write them: a Subject of encoded words (B and Q, split between characters), a name in
// RFC 2231's pieces (split anywhere in its bytes) and a body. Each reads back as the text drawn.
TEST(Charset, DrawnWindowsMailReadsAsWritten) {
  const std::string seed = "20261217";
  std::string output;
  ASSERT_EQ(testsupport::run_program({"/usr/bin/python3", OVMAIL_DRAW_WINDOWS_MAIL, seed, "400"},
                                     &output),
            0);
  const auto bytes = [](const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
  };
  const nlohmann::json rows = nlohmann::json::parse(output);
  ASSERT_EQ(rows.size(), 400u);
  for (const auto& row : rows) {
    const std::string label = row["label"];
    const std::string text = row["text"];
    const std::string subject = bytes(row["subject"]);
    SCOPED_TRACE("seed " + seed + ", " + label + ": " + text + "\nSubject: " + subject);
    const std::string raw = "From: a@x.example\r\nSubject: " + subject +
                            "\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                            "Content-Type: text/plain; charset=" +
                            label + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                            base64_encode(bytes(row["body"])) +
                            "\r\n--b\r\nContent-Type: application/pdf\r\n"
                            "Content-Disposition: " +
                            bytes(row["name"]) + "\r\n\r\nx\r\n--b--\r\n";
    const auto message = Message::parse(raw);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->envelope().subject.value_or("<none>"), text);
    ASSERT_EQ(message->parts().size(), 2u);
    EXPECT_EQ(message->text(0), text);
    EXPECT_EQ(message->parts()[1].name.value_or("<none>"), text + ".pdf");
  }
}

}  // namespace
}  // namespace ovmail::mime
