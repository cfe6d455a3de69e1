#include "core/properties.h"

#include "core/utf8.h"

namespace ovmail {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// Splits the text into logical lines: comments and blank lines dropped, continuations joined
// with the leading blanks of each continuation line removed.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : m_text(text) {}

  bool next(std::string& line, std::size_t& number) {
    while (m_pos < m_text.size()) {
      std::string_view part = skip_blanks(natural_line());
      if (part.empty() || part.front() == '#' || part.front() == '!') continue;
      number = m_line;
      line.clear();
      for (;;) {
        std::size_t backslashes = 0;
        while (backslashes < part.size() && part[part.size() - 1 - backslashes] == '\\') {
          ++backslashes;
        }
        if (backslashes % 2 == 0) {
          line.append(part);
          return true;
        }
        line.append(part.substr(0, part.size() - 1));
        if (m_pos >= m_text.size()) return true;
        part = skip_blanks(natural_line());
      }
    }
    return false;
  }

 private:
  // The line at the current position without its end ("\n", "\r" or "\r\n").
  std::string_view natural_line() {
    std::size_t end = m_text.find_first_of("\r\n", m_pos);
    if (end == std::string_view::npos) end = m_text.size();
    std::string_view line = m_text.substr(m_pos, end - m_pos);
    m_pos = end;
    if (m_pos < m_text.size()) {
      bool cr = m_text[m_pos] == '\r';
      ++m_pos;
      if (cr && m_pos < m_text.size() && m_text[m_pos] == '\n') ++m_pos;
    }
    ++m_line;
    return line;
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
  std::size_t m_line = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves the escapes of a key or a value. \u escapes name UTF-16 units: a high surrogate
// followed by a low one makes one character, a lone surrogate becomes U+FFFD.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t high = 0;
  auto flush_high = [&] {
    if (high) append_utf8(out, 0xFFFD);
    high = 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (c != '\\') {
      flush_high();
      out += c;
      continue;
    }
    if (i == text.size()) break;
    c = text[i++];
    if (c != 'u') {
      flush_high();
      switch (c) {
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 'f':
          out += '\f';
          break;
        default:
          out += c;
      }
      continue;
    }
    if (text.size() - i < 4) return std::nullopt;
    char32_t unit = 0;
    for (int k = 0; k < 4; ++k) {
      int digit = hex_value(text[i++]);
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      flush_high();
      high = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (high) {
        append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
      } else {
        append_utf8(out, 0xFFFD);
      }
    } else {
      flush_high();
      append_utf8(out, unit);
    }
  }
  flush_high();
  return out;
}

}  // namespace

std::optional<Properties> parse_properties(std::string_view text, std::string* error) {
  Properties properties;
  LineReader reader(text);
  std::string line;
  std::size_t number = 0;
  while (reader.next(line, number)) {
    // The key ends at the first separator or blank that no backslash escapes.
    std::size_t key_end = 0;
    std::size_t value_start = line.size();
    bool separator = false;
    bool escaped = false;
    for (; key_end < line.size(); ++key_end) {
      char c = line[key_end];
      if (!escaped && (c == '=' || c == ':' || is_blank(c))) {
        separator = !is_blank(c);
        value_start = key_end + 1;
        break;
      }
      escaped = c == '\\' && !escaped;
    }
    // Blanks around the separator, and one "=" or ":" after a blank, belong to neither side.
    while (value_start < line.size()) {
      char c = line[value_start];
      if (!is_blank(c)) {
        if (separator || (c != '=' && c != ':')) break;
        separator = true;
      }
      ++value_start;
    }
    auto key = unescape(std::string_view(line).substr(0, key_end));
    auto value = unescape(std::string_view(line).substr(value_start));
    if (!key || !value) {
      if (error) *error = "line " + std::to_string(number) + ": malformed \\uXXXX escape";
      return std::nullopt;
    }
    properties.insert_or_assign(std::move(*key), std::move(*value));
  }
  return properties;
}

}  // namespace ovmail
