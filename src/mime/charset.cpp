#include "mime/charset.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/utf8.h"
#include "mime/gmime_setup.h"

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

// The labels to_utf8 reads with readers of its own rather than through iconv.
enum class OwnReader { None, Ascii, Utf8, Windows1252 };

OwnReader own_reader(std::string_view label) {
  if (is_one_of(label, {"us-ascii", "ascii", "ansi_x3.4-1968", "iso646-us", "us", "646"})) {
    return OwnReader::Ascii;
  }
  if (is_one_of(label, {"utf-8", "utf8", "unicode-1-1-utf-8", "x-unicode20utf8"})) {
    return OwnReader::Utf8;
  }
  if (is_one_of(label, {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1", "cp819",
                        "ibm819", "windows-1252", "cp1252", "x-cp1252"})) {
    return OwnReader::Windows1252;
  }
  return OwnReader::None;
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

// Converts through iconv; false when iconv does not know the charset.
bool convert_with_iconv(std::string_view bytes, const char* charset, std::string& out) {
  const iconv_t cd = converters.to_utf8(charset);
  if (cd == kNoConverter) return false;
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
      append_utf8(out, 0xFFFD);
      ++in;
      --in_left;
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
  if (!is_valid_utf8(out)) out = make_valid_utf8(out);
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

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  const std::string label = ascii_lower(trim_white_space(charset));
  switch (label.empty() ? OwnReader::Ascii : own_reader(label)) {
    case OwnReader::Ascii:
      return utf8_or_windows_1252(bytes);
    case OwnReader::Utf8:
      return make_valid_utf8(bytes);
    case OwnReader::Windows1252:
      return windows_1252_to_utf8(bytes);
    case OwnReader::None:
      break;
  }
  parser_options();
  const char* iconv_name = g_mime_charset_iconv_name(label.c_str());
  std::string out;
  if (iconv_name && convert_with_iconv(bytes, iconv_name, out)) return out;
  return utf8_or_windows_1252(bytes);
}

bool is_known_charset(std::string_view charset) {
  const std::string label = ascii_lower(trim_white_space(charset));
  if (label.empty()) return false;
  if (own_reader(label) != OwnReader::None) return true;
  parser_options();
  const char* iconv_name = g_mime_charset_iconv_name(label.c_str());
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
    if (charset.starts_with("utf-16") || charset == "unicode") return "utf-8";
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
