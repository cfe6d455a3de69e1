#include "mime/html_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "core/utf8.h"

namespace ovmail::mime {
namespace {

// The Latin-1 named references, U+00A0 to U+00FF in order.
constexpr std::array<std::string_view, 96> kLatin1Names = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

struct NamedReference {
  std::string_view name;
  char32_t code_point;
};

constexpr std::array<NamedReference, 19> kOtherNames = {{
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},      {"apos", '\''},
    {"euro", 0x20AC},  {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},  {"lsquo", 0x2018},
    {"rsquo", 0x2019}, {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"bull", 0x2022},   {"trade", 0x2122},
    {"oelig", 0x0153}, {"OElig", 0x0152},  {"zwnj", 0x200C},  {"thinsp", 0x2009},
}};

constexpr std::array<std::string_view, 30> kBlockElements = {
    "address", "article",  "aside",  "blockquote", "center", "dd",   "div", "dl",
    "dt",      "fieldset", "figure", "footer",     "form",   "h1",   "h2",  "h3",
    "h4",      "h5",       "h6",     "header",     "hr",     "li",   "ol",  "p",
    "pre",     "section",  "table",  "tr",         "ul",     "title"};

bool is_block(std::string_view name) {
  for (std::string_view block : kBlockElements) {
    if (name == block) return true;
  }
  return false;
}

// Decodes the character reference at `pos` (just after '&'); nothing when it is not one.
bool decode_reference(std::string_view html, std::size_t& pos, std::string& out) {
  const std::size_t semicolon = html.find(';', pos);
  if (semicolon == std::string_view::npos || semicolon - pos > 32 || semicolon == pos) {
    return false;
  }
  const std::string_view name = html.substr(pos, semicolon - pos);
  char32_t c = 0;
  if (name[0] == '#') {
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    const std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t value = 0;
    for (char d : digits) {
      int digit;
      if (d >= '0' && d <= '9') {
        digit = d - '0';
      } else if (hex && d >= 'a' && d <= 'f') {
        digit = d - 'a' + 10;
      } else if (hex && d >= 'A' && d <= 'F') {
        digit = d - 'A' + 10;
      } else {
        return false;
      }
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      if (value > 0x10FFFF) return false;
    }
    c = value;
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  } else {
    for (std::size_t i = 0; i < kLatin1Names.size() && c == 0; ++i) {
      if (kLatin1Names[i] == name) c = static_cast<char32_t>(0xA0 + i);
    }
    for (const auto& reference : kOtherNames) {
      if (c == 0 && reference.name == name) c = reference.code_point;
    }
    if (c == 0) return false;
  }
  append_utf8(out, c);
  pos = semicolon + 1;
  return true;
}

class Converter {
 public:
  explicit Converter(HtmlBreaks breaks) : m_breaks(breaks) {}

  std::string run(std::string_view html) {
    std::size_t pos = 0;
    while (pos < html.size()) {
      const char c = html[pos];
      if (c == '<') {
        pos = tag(html, pos);
      } else if (m_skip_until.empty()) {
        if (c == '&') {
          ++pos;
          std::string decoded;
          if (decode_reference(html, pos, decoded)) {
            text(decoded);
          } else {
            text("&");
          }
        } else {
          const std::size_t next = html.find_first_of("<&", pos);
          const std::size_t end = next == std::string_view::npos ? html.size() : next;
          text(html.substr(pos, end - pos));
          pos = end;
        }
      } else {
        const std::size_t next = html.find('<', pos);
        pos = next == std::string_view::npos ? html.size() : next;
      }
    }
    return finish();
  }

 private:
  // Handles the markup at `pos` ('<'); answers the position after it.
  std::size_t tag(std::string_view html, std::size_t pos) {
    if (html.compare(pos, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", pos + 4);
      return end == std::string_view::npos ? html.size() : end + 3;
    }
    const std::size_t end = html.find('>', pos);
    if (end == std::string_view::npos) return html.size();
    std::size_t name_start = pos + 1;
    const bool closing = name_start < end && html[name_start] == '/';
    if (closing) ++name_start;
    std::size_t name_end = name_start;
    while (name_end < end && (std::isalnum(static_cast<unsigned char>(html[name_end])))) {
      ++name_end;
    }
    const std::string name = ascii_lower(html.substr(name_start, name_end - name_start));
    if (!m_skip_until.empty()) {
      if (closing && name == m_skip_until) m_skip_until.clear();
      return end + 1;
    }
    if (name.empty()) {
      // "<!DOCTYPE", "<?xml" and stray "<" signs: a lone "<" followed by text stays text.
      if (name_start == pos + 1 && end > pos + 1 &&
          (html[pos + 1] == '!' || html[pos + 1] == '?')) {
        return end + 1;
      }
      text("<");
      return pos + 1;
    }
    const bool alternative = m_breaks == HtmlBreaks::Alternative;
    if (!closing && (name == "script" || name == "style" || name == "head" ||
                     (alternative && name == "template"))) {
      m_skip_until = name;
    } else if (name == "br") {
      line_break();
    } else if (alternative && closing && name == "p") {
      // An empty paragraph stays the empty line it shows.
      line_break();
    } else if (name == "pre") {
      line_break_once();
      m_preformatted = !closing;
    } else if (is_block(name)) {
      line_break_once();
      if (alternative && name == "blockquote") {
        if (!closing) {
          ++m_quote_depth;
        } else if (m_quote_depth > 0) {
          --m_quote_depth;
        }
      }
    } else if (name == "td" || name == "th") {
      if (!closing) m_pending_space = true;
    }
    return end + 1;
  }

  void text(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size();) {
      const std::size_t start = i;
      const char32_t c = next_code_point(piece, i);
      if (!m_preformatted && is_white_space(c) && c != 0xA0) {
        m_pending_space = true;
        continue;
      }
      // The lines of a preformatted text are kept, whatever their line ends.
      if (m_preformatted && (c == '\r' || c == '\n')) {
        if (c == '\r' && i < piece.size() && piece[i] == '\n') ++i;
        line_break();
        continue;
      }
      if (at_line_start()) {
        for (int level = 0; level < m_quote_depth; ++level) m_out += "> ";
      } else if (m_pending_space) {
        m_out += ' ';
      }
      m_pending_space = false;
      m_out.append(piece.substr(start, i - start));
    }
  }

  bool at_line_start() const { return m_out.empty() || m_out.back() == '\n'; }

  void line_break() {
    m_out += '\n';
    m_pending_space = false;
  }

  void line_break_once() {
    if (!at_line_start()) m_out += '\n';
    m_pending_space = false;
  }

  std::string finish() {
    // At most one empty line in a row, none at the ends.
    std::string result;
    int newlines = 0;
    for (char c : m_out) {
      if (c == '\n') {
        ++newlines;
        continue;
      }
      if (!result.empty()) result.append(static_cast<std::size_t>(std::min(newlines, 2)), '\n');
      newlines = 0;
      result += c;
    }
    return make_valid_utf8(result);
  }

  HtmlBreaks m_breaks;
  std::string m_out;
  std::string m_skip_until;
  bool m_pending_space = false;
  bool m_preformatted = false;
  int m_quote_depth = 0;
};

}  // namespace

std::string html_to_text(std::string_view html, HtmlBreaks breaks) {
  return Converter(breaks).run(html);
}

}  // namespace ovmail::mime
