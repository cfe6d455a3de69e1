#include "mime/charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "mime/gmime_setup.h"
#include "mime/iso_2022_jp.h"

namespace ovmail::mime {
namespace {

constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool is_one_of(std::string_view label, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (label == name) return true;
  }
  return false;
}

// What reads the bytes of one encoding.
enum class Reader {
  AsciiOrUtf8,  // UTF-8 when valid, else Windows-1252: mail labelled ASCII is often UTF-8
  Utf8,
  Windows1252,
  Iconv,
  Iso2022Jp,
};

// Where the Standard reads bytes that the converter refuses.
enum class Refused {
  Replaced,    // one U+FFFD for each refused byte
  C1Controls,  // the Windows code pages: their unassigned 0x80-0x9F are the C1 controls
  ShiftJis,    // 0x80 is itself; a lead byte takes a non-ASCII byte after it with it
  EucJp,       // a lead byte takes a non-ASCII byte after it with it
  DoubleByte,  // EUC-KR: the same, for the leads 0x81-0xFE
  Big5,        // the same, and the pairs of plain Big5 that iconv's HKSCS table lacks
  Gb18030,     // 0x80 is the euro sign
};

// A byte that a single-byte encoding of iconv reads otherwise than the Standard.
struct Override {
  unsigned char byte;
  char32_t read;
};

struct Encoding {
  Reader reader;
  const char* iconv = nullptr;
  Refused refused = Refused::Replaced;
  std::vector<Override> overrides = {};
};

// The labels of the WHATWG Encoding Standard, each read as the encoding the Standard names for
// it, as browsers and the mail programs that follow them read mail: Shift_JIS as Windows-31J,
// EUC-KR as Windows-949, GB2312 as GB18030, Big5 with HKSCS, ISO-8859-9 as Windows-1254, TIS-620
// as Windows-874. The encodings the Standard reads as U+FFFD alone (ISO-2022-KR, ISO-2022-CN,
// HZ) are left out: a mail has no script to guard against, and iconv reads them whole.
struct LabelGroup {
  Encoding encoding;
  std::vector<std::string_view> labels;
};

const std::vector<LabelGroup>& label_groups() {
  static const std::vector<LabelGroup> groups = {
      {{Reader::AsciiOrUtf8}, {"ansi_x3.4-1968", "ascii", "us-ascii", "iso646-us", "us", "646"}},
      {{Reader::Utf8},
       {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
      {{Reader::Windows1252},
       {"cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
        "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "latin-1", "windows-1252",
        "x-cp1252"}},
      {{Reader::Iconv, "IBM866"}, {"866", "cp866", "csibm866", "ibm866"}},
      {{Reader::Iconv, "ISO-8859-2"},
       {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
        "iso_8859-2:1987", "l2", "latin2"}},
      {{Reader::Iconv, "ISO-8859-3"},
       {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3",
        "iso_8859-3:1988", "l3", "latin3"}},
      {{Reader::Iconv, "ISO-8859-4"},
       {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4",
        "iso_8859-4:1988", "l4", "latin4"}},
      {{Reader::Iconv, "ISO-8859-5"},
       {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
        "iso_8859-5", "iso_8859-5:1988"}},
      {{Reader::Iconv, "ISO-8859-6"},
       {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114",
        "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596",
        "iso_8859-6", "iso_8859-6:1987"}},
      {{Reader::Iconv, "ISO-8859-7"},
       {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
        "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
      // ISO-8859-8-I differs from ISO-8859-8 only in the order text is shown in, not in bytes.
      {{Reader::Iconv, "ISO-8859-8"},
       {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138",
        "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual", "csiso88598i",
        "iso-8859-8-i", "logical"}},
      {{Reader::Iconv, "ISO-8859-10"},
       {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
      {{Reader::Iconv, "ISO-8859-13"}, {"iso-8859-13", "iso8859-13", "iso885913"}},
      {{Reader::Iconv, "ISO-8859-14"}, {"iso-8859-14", "iso8859-14", "iso885914"}},
      {{Reader::Iconv, "ISO-8859-15"},
       {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
      {{Reader::Iconv, "ISO-8859-16"}, {"iso-8859-16"}},
      {{Reader::Iconv, "KOI8-R"}, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
      // The Standard's KOI8-U holds the Belarusian letters of KOI8-RU, and its Mac Cyrillic the
      // euro sign.
      {{Reader::Iconv, "KOI8-U", Refused::Replaced, {{0xAE, 0x045E}, {0xBE, 0x040E}}},
       {"koi8-ru", "koi8-u"}},
      {{Reader::Iconv, "MACINTOSH"}, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
      {{Reader::Iconv, "MAC-UK", Refused::Replaced, {{0xFF, 0x20AC}}},
       {"x-mac-cyrillic", "x-mac-ukrainian"}},
      {{Reader::Iconv, "CP874", Refused::C1Controls},
       {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
      {{Reader::Iconv, "CP1250", Refused::C1Controls}, {"cp1250", "windows-1250", "x-cp1250"}},
      {{Reader::Iconv, "CP1251", Refused::C1Controls}, {"cp1251", "windows-1251", "x-cp1251"}},
      {{Reader::Iconv, "CP1253", Refused::C1Controls}, {"cp1253", "windows-1253", "x-cp1253"}},
      {{Reader::Iconv, "CP1254", Refused::C1Controls},
       {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9",
        "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"}},
      // The Standard's Windows-1255 holds the point holam haser for vav.
      {{Reader::Iconv, "CP1255", Refused::C1Controls, {{0xCA, 0x05BA}}},
       {"cp1255", "windows-1255", "x-cp1255"}},
      {{Reader::Iconv, "CP1256", Refused::C1Controls}, {"cp1256", "windows-1256", "x-cp1256"}},
      {{Reader::Iconv, "CP1257", Refused::C1Controls}, {"cp1257", "windows-1257", "x-cp1257"}},
      {{Reader::Iconv, "CP1258", Refused::C1Controls}, {"cp1258", "windows-1258", "x-cp1258"}},
      // The Standard reads GBK with its GB18030 decoder.
      {{Reader::Iconv, "GB18030", Refused::Gb18030},
       {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
        "iso-ir-58", "x-gbk", "gb18030"}},
      {{Reader::Iconv, "BIG5-HKSCS", Refused::Big5},
       {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
      {{Reader::Iconv, "EUC-JP-MS", Refused::EucJp}, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
      {{Reader::Iso2022Jp}, {"csiso2022jp", "iso-2022-jp"}},
      {{Reader::Iconv, "CP932", Refused::ShiftJis},
       {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
        "x-sjis"}},
      {{Reader::Iconv, "CP949", Refused::DoubleByte},
       {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
        "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
      {{Reader::Iconv, "UTF-16BE"}, {"unicodefffe", "utf-16be"}},
      {{Reader::Iconv, "UTF-16LE"},
       {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
  };
  return groups;
}

// The encoding a label names in the Standard's table (the label already trimmed and lower-cased).
const Encoding* standard_encoding(std::string_view label) {
  static const auto table = [] {
    std::unordered_map<std::string_view, const Encoding*> out;
    for (const LabelGroup& group : label_groups()) {
      for (std::string_view name : group.labels) out.emplace(name, &group.encoding);
    }
    return out;
  }();
  const auto found = table.find(label);
  return found == table.end() ? nullptr : found->second;
}

std::string utf8_or_windows_1252(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : windows_1252_to_utf8(bytes);
}

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Converters kept open per thread: opening one loads the charset's module, and closing the
// last one unloads it again, which costs more than a whole small message.
class Converters {
 public:
  Converters() = default;
  Converters(const Converters&) = delete;
  Converters& operator=(const Converters&) = delete;
  ~Converters() {
    for (auto& [name, cd] : m_open) {
      if (cd != kNoConverter) iconv_close(cd);
    }
  }

  // A converter to UTF-8 in its initial state, or kNoConverter.
  iconv_t to_utf8(const char* charset) {
    auto found = m_open.find(charset);
    if (found == m_open.end()) {
      const iconv_t cd = iconv_open("UTF-8", charset);
      // Hostile messages may name endless charsets; only a few are kept.
      if (m_open.size() >= kMaxOpen) return cd;
      found = m_open.emplace(charset, cd).first;
    }
    if (found->second != kNoConverter) iconv(found->second, nullptr, nullptr, nullptr, nullptr);
    return found->second;
  }

  bool owns(iconv_t cd) const {
    for (const auto& [name, open] : m_open) {
      if (open == cd) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kMaxOpen = 32;
  std::map<std::string, iconv_t, std::less<>> m_open;
};

thread_local Converters converters;

bool is_lead_of(Refused refused, unsigned char byte) {
  switch (refused) {
    case Refused::ShiftJis:
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case Refused::EucJp:
      return byte == 0x8E || byte == 0x8F || (byte >= 0xA1 && byte <= 0xFE);
    case Refused::DoubleByte:
    case Refused::Big5:
      return byte >= 0x81 && byte <= 0xFE;
    default:
      return false;
  }
}

// Reads the bytes a converter refused at the start of `rest` as the Standard reads them:
// appends what they give and answers how many bytes that takes. A lead byte takes the byte
// after it along unless that one is ASCII, which then reads on its own.
std::size_t read_refused(Refused refused, std::string_view rest, std::string& out) {
  const auto byte = static_cast<unsigned char>(rest[0]);
  if (refused == Refused::C1Controls && byte >= 0x80 && byte < 0xA0) {
    append_utf8(out, byte);
    return 1;
  }
  if (refused == Refused::ShiftJis && byte == 0x80) {
    append_utf8(out, byte);
    return 1;
  }
  if (refused == Refused::Gb18030 && byte == 0x80) {
    append_utf8(out, 0x20AC);
    return 1;
  }
  if (refused == Refused::Big5 && rest.size() > 1) {
    // Pairs of Big5 (and its euro sign) that Taiwanese mail writes every day: the Standard's
    // index has them, iconv's HKSCS table refuses them, its plain Big5 one reads them.
    static constexpr std::pair<std::uint16_t, char32_t> kPlainBig5[] = {
        {0xA15A, 0x2574}, {0xA1C3, 0xFFE3}, {0xA1C5, 0x02CD}, {0xA1FE, 0xFF0F},
        {0xA240, 0xFF3C}, {0xA2CC, 0x5341}, {0xA2CE, 0x5345}, {0xA3E1, 0x20AC}};
    const auto pair = static_cast<std::uint16_t>(byte << 8 | static_cast<unsigned char>(rest[1]));
    for (const auto& [bytes, read] : kPlainBig5) {
      if (bytes != pair) continue;
      append_utf8(out, read);
      return 2;
    }
  }
  append_utf8(out, 0xFFFD);
  if (is_lead_of(refused, byte) && rest.size() > 1 && static_cast<unsigned char>(rest[1]) >= 0x80) {
    return 2;
  }
  return 1;
}

// Converts through iconv; false when iconv does not know the charset.
bool convert_with_iconv(std::string_view bytes, const char* charset, std::string& out,
                        Refused refused = Refused::Replaced) {
  const iconv_t cd = converters.to_utf8(charset);
  if (cd == kNoConverter) return false;
  // Only what this call adds is looked at again: a text read in many runs stays linear.
  const std::size_t start = out.size();
  char buffer[8192];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  bool input_done = false;
  while (true) {
    char* target = buffer;
    std::size_t target_left = sizeof buffer;
    const std::size_t result = input_done ? iconv(cd, nullptr, nullptr, &target, &target_left)
                                          : iconv(cd, &in, &in_left, &target, &target_left);
    const int error = result == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(buffer, static_cast<std::size_t>(target - buffer));
    if (error == E2BIG) continue;
    if (error == EILSEQ) {
      if (refused == Refused::C1Controls) {
        // Windows-1255 and Windows-1258 hold a letter back to join it with a mark after it:
        // it comes out first, so that it stays before what the refused byte reads as.
        target = buffer;
        target_left = sizeof buffer;
        iconv(cd, nullptr, nullptr, &target, &target_left);
        out.append(buffer, static_cast<std::size_t>(target - buffer));
      }
      const std::size_t taken = read_refused(refused, std::string_view(in, in_left), out);
      in += taken;
      in_left -= taken;
      continue;
    }
    if (error == EINVAL) {  // a sequence cut short by the end of the text
      append_utf8(out, 0xFFFD);
      in_left = 0;
    } else if (error != 0) {
      break;
    }
    if (input_done) break;
    if (in_left == 0) input_done = true;
  }
  if (!converters.owns(cd)) iconv_close(cd);
  if (!is_valid_utf8(std::string_view(out).substr(start))) {
    out.replace(start, std::string::npos, make_valid_utf8(std::string_view(out).substr(start)));
  }
  if (refused == Refused::Gb18030) {
    // The Standard reads 0xA3 0xA0 as the ideographic space, which iconv gives as U+E5E5.
    for (std::size_t at = out.find("\xEE\x97\xA5", start); at != std::string::npos;
         at = out.find("\xEE\x97\xA5", at)) {
      out.replace(at, 3, "\xE3\x80\x80");
    }
  }
  return true;
}

}  // namespace

std::string windows_1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    if (b < 0x80) {
      out += byte;
    } else if (b < 0xA0) {
      append_utf8(out, kWindows1252High[b - 0x80]);
    } else {
      append_utf8(out, b);
    }
  }
  return out;
}

namespace {

std::string read_as(const Encoding& encoding, std::string_view bytes) {
  switch (encoding.reader) {
    case Reader::AsciiOrUtf8:
      return utf8_or_windows_1252(bytes);
    case Reader::Utf8:
      return make_valid_utf8(bytes);
    case Reader::Windows1252:
      return windows_1252_to_utf8(bytes);
    case Reader::Iso2022Jp:
      return iso_2022_jp_to_utf8(bytes);
    case Reader::Iconv:
      break;
  }
  std::string out;
  // The runs between the bytes the Standard reads otherwise go through iconv.
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < bytes.size() && !encoding.overrides.empty(); ++pos) {
    const auto byte = static_cast<unsigned char>(bytes[pos]);
    for (const Override& override : encoding.overrides) {
      if (override.byte != byte) continue;
      if (!convert_with_iconv(bytes.substr(run, pos - run), encoding.iconv, out,
                              encoding.refused)) {
        return utf8_or_windows_1252(bytes);
      }
      append_utf8(out, override.read);
      run = pos + 1;
    }
  }
  if (convert_with_iconv(bytes.substr(run), encoding.iconv, out, encoding.refused)) return out;
  return utf8_or_windows_1252(bytes);
}

// The iconv name of a label outside the Standard's table ("cp850", "utf-7"), as the MIME
// library names it; null when it names none.
const char* other_iconv_name(const std::string& label) {
  parser_options();
  return g_mime_charset_iconv_name(label.c_str());
}

}  // namespace

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  const std::string label = ascii_lower(trim_white_space(charset));
  if (label.empty()) return utf8_or_windows_1252(bytes);
  // A byte order mark names the encoding before any label, as browsers read it.
  if (bytes.starts_with("\xEF\xBB\xBF")) return make_valid_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return read_as({Reader::Iconv, "UTF-16BE"}, bytes.substr(2));
  if (bytes.starts_with("\xFF\xFE")) return read_as({Reader::Iconv, "UTF-16LE"}, bytes.substr(2));
  if (const Encoding* encoding = standard_encoding(label)) return read_as(*encoding, bytes);
  const char* iconv_name = other_iconv_name(label);
  std::string out;
  if (iconv_name && convert_with_iconv(bytes, iconv_name, out)) return out;
  return utf8_or_windows_1252(bytes);
}

bool reads_each_word_alone(std::string_view charset) {
  const Encoding* encoding = standard_encoding(ascii_lower(trim_white_space(charset)));
  return encoding && encoding->reader == Reader::Iso2022Jp;
}

bool is_known_charset(std::string_view charset) {
  const std::string label = ascii_lower(trim_white_space(charset));
  if (label.empty()) return false;
  const Encoding* encoding = standard_encoding(label);
  if (encoding && encoding->reader != Reader::Iconv) return true;
  const char* iconv_name = encoding ? encoding->iconv : other_iconv_name(label);
  const iconv_t cd = iconv_name ? converters.to_utf8(iconv_name) : kNoConverter;
  if (cd == kNoConverter) return false;
  if (!converters.owns(cd)) iconv_close(cd);
  return true;
}

namespace {

// A page's bytes as a browser's prescan walks them (the HTML standard, "prescan a byte stream
// to determine its encoding"), comments and other markup skipped: the first 1024 bytes, and on
// while only what a head holds came, since browsers read a meta of the head further on too.
class Prescan {
 public:
  explicit Prescan(std::string_view page) : m_text(page) {}

  std::string charset() {
    while (m_pos < m_text.size() && (m_pos < 1024 || m_in_head)) {
      if (at("<!--")) {
        // The comment ends at the first "-->", whose dashes may be its opening ones.
        const std::size_t end = m_text.find("-->", m_pos + 2);
        if (end == std::string_view::npos) return {};
        m_pos = end + 3;
      } else if (at("<meta") && m_pos + 5 < m_text.size() &&
                 (is_space(m_text[m_pos + 5]) || m_text[m_pos + 5] == '/')) {
        m_pos += 5;
        if (auto found = meta()) return *found;
        if (m_pos >= m_text.size()) return {};
      } else if (m_text[m_pos] == '<' &&
                 (is_letter_at(m_pos + 1) || (at("</") && is_letter_at(m_pos + 2)))) {
        const bool end_tag = m_text[m_pos + 1] == '/';
        const std::size_t name = m_pos + (end_tag ? 2 : 1);
        while (m_pos < m_text.size() && !is_space(m_text[m_pos]) && m_text[m_pos] != '>') ++m_pos;
        if (m_in_head) {
          const std::string tag = ascii_lower(m_text.substr(name, m_pos - name));
          m_in_head = holds_head(tag.substr(0, tag.find('/')), end_tag);
        }
        while (attribute()) {
        }
        if (m_pos >= m_text.size()) return {};
        ++m_pos;
      } else if (at("<!") || at("</") || at("<?")) {
        const std::size_t end = m_text.find('>', m_pos);
        if (end == std::string_view::npos) return {};
        m_pos = end + 1;
      } else {
        ++m_pos;
      }
    }
    return {};
  }

 private:
  struct Attribute {
    std::string name;
    std::string value;
  };

  // Whether a tag leaves the page in its head, as browsers tell it before they read the page.
  static bool holds_head(std::string_view tag, bool end_tag) {
    if (is_one_of(tag,
                  {"script", "noscript", "style", "link", "meta", "object", "title", "base"})) {
      return true;
    }
    return !end_tag && (tag == "html" || tag == "head");
  }
  static bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  }
  bool is_letter_at(std::size_t pos) const {
    return pos < m_text.size() && ((m_text[pos] | 0x20) >= 'a' && (m_text[pos] | 0x20) <= 'z');
  }
  bool at(std::string_view marker) const {
    return m_text.size() - m_pos >= marker.size() &&
           ascii_iequals(m_text.substr(m_pos, marker.size()), marker);
  }
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

  // The charset a meta element names, its attributes read; nothing when it names none that is
  // known, the position then past the element.
  std::optional<std::string> meta() {
    // Only the first of each attribute counts.
    bool seen_pragma = false;
    bool seen_content = false;
    bool seen_charset = false;
    bool got_pragma = false;
    std::optional<bool> need_pragma;
    std::string charset;
    while (auto read = attribute()) {
      if (read->name == "http-equiv" && !std::exchange(seen_pragma, true)) {
        got_pragma = read->value == "content-type";
      } else if (read->name == "content" && !std::exchange(seen_content, true) && charset.empty()) {
        if (auto named = charset_of_content(read->value)) {
          charset = std::move(*named);
          need_pragma = true;
        }
      } else if (read->name == "charset" && !std::exchange(seen_charset, true)) {
        charset = read->value;
        need_pragma = false;
      }
    }
    ++m_pos;
    if (!need_pragma || (*need_pragma && !got_pragma)) return std::nullopt;
    charset = std::string(trim_white_space(charset));
    // Bytes that the prescan read as ASCII are no UTF-16, whatever the page says.
    const Encoding* named = standard_encoding(charset);
    if (charset.starts_with("utf-16") ||
        (named && named->iconv && std::string_view(named->iconv).starts_with("UTF-16"))) {
      return "utf-8";
    }
    if (charset == "x-user-defined") return "windows-1252";
    // Browsers never read a page as UTF-7, whose plain text would turn into markup.
    const bool utf7 = charset.starts_with("utf-7") || charset == "utf7" ||
                      charset == "unicode-1-1-utf-7" || charset == "csunicode11utf7";
    if (utf7 || !is_known_charset(charset)) return std::nullopt;
    return charset;
  }

  // The next attribute of an element, lower-cased; nothing at its end (the position then at
  // its ">", or at the end of the text).
  std::optional<Attribute> attribute() {
    while (m_pos < m_text.size() && (is_space(m_text[m_pos]) || m_text[m_pos] == '/')) ++m_pos;
    if (m_pos >= m_text.size() || m_text[m_pos] == '>') return std::nullopt;
    Attribute out;
    for (;; ++m_pos) {
      if (m_pos >= m_text.size()) return std::nullopt;
      const char c = m_text[m_pos];
      if (c == '=' && !out.name.empty()) break;
      if (is_space(c)) {
        while (m_pos < m_text.size() && is_space(m_text[m_pos])) ++m_pos;
        if (m_pos >= m_text.size()) return std::nullopt;
        if (m_text[m_pos] != '=') return out;
        break;
      }
      if (c == '/' || c == '>') return out;
      out.name += lower(c);
    }
    ++m_pos;  // past "="
    while (m_pos < m_text.size() && is_space(m_text[m_pos])) ++m_pos;
    if (m_pos >= m_text.size()) return std::nullopt;
    const char first = m_text[m_pos];
    if (first == '"' || first == '\'') {
      const std::size_t end = m_text.find(first, m_pos + 1);
      if (end == std::string_view::npos) {
        m_pos = m_text.size();
        return std::nullopt;
      }
      for (std::size_t i = m_pos + 1; i < end; ++i) out.value += lower(m_text[i]);
      m_pos = end + 1;
      return out;
    }
    if (first == '>') return out;
    while (m_pos < m_text.size() && !is_space(m_text[m_pos]) && m_text[m_pos] != '>') {
      out.value += lower(m_text[m_pos++]);
    }
    if (m_pos >= m_text.size()) return std::nullopt;
    return out;
  }

  // The charset named in a Content-Type value ("text/html; charset=koi8-r").
  static std::optional<std::string> charset_of_content(std::string_view content) {
    for (std::size_t pos = 0;;) {
      const std::size_t found = content.find("charset", pos);
      if (found == std::string_view::npos) return std::nullopt;
      pos = found + 7;
      while (pos < content.size() && is_space(content[pos])) ++pos;
      if (pos >= content.size() || content[pos] != '=') continue;
      ++pos;
      while (pos < content.size() && is_space(content[pos])) ++pos;
      if (pos >= content.size()) return std::nullopt;
      const char first = content[pos];
      if (first == '"' || first == '\'') {
        const std::size_t end = content.find(first, pos + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(content.substr(pos + 1, end - pos - 1));
      }
      const std::size_t end = content.find_first_of("\t\n\f\r ;", pos);
      return std::string(content.substr(pos, end == std::string_view::npos ? end : end - pos));
    }
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
  bool m_in_head = true;  // no tag but those of a head came yet
};

}  // namespace

std::string html_meta_charset(std::string_view page) {
  // Browsers trust a byte order mark before anything the page says of itself.
  if (page.starts_with("\xEF\xBB\xBF")) return "utf-8";
  if (page.starts_with("\xFE\xFF")) return "utf-16be";
  if (page.starts_with("\xFF\xFE")) return "utf-16le";
  return Prescan(page).charset();
}

}  // namespace ovmail::mime
