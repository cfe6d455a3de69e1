#include "imap/reader.h"

#include <algorithm>
#include <cctype>

#include "core/utf8.h"

namespace ovmail::imap {
namespace {

// Status responses (tagged completions, untagged OK/NO/BAD/BYE/PREAUTH) and continuation
// requests end at their first CRLF: their text may end in "{5}" without announcing a literal.
bool is_single_line(std::string_view line) {
  if (line.starts_with("+")) return true;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return true;
  if (line.substr(0, space) != "*") return true;  // tagged: always a completion
  std::string_view rest = line.substr(space + 1);
  std::string_view word = rest.substr(0, rest.find_first_of(" \r"));
  for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
    if (ascii_iequals(word, status)) return true;
  }
  return false;
}

// "* 12 FETCH ...": the one response that carries message bodies.
bool is_fetch(std::string_view line) {
  if (!line.starts_with("* ")) return false;
  std::size_t digits = line.find_first_not_of("0123456789", 2);
  if (digits == 2 || digits == std::string_view::npos || line[digits] != ' ') return false;
  std::string_view word = line.substr(digits + 1, 5);
  return ascii_iequals(word, "FETCH") && (line.size() == digits + 6 || line[digits + 6] == ' ');
}

// Whether the literal announced after `before` (the line up to its "{") is a message body:
// BODY[section]<origin> or BINARY[section]<origin> with a section that is not a header, or
// RFC822 / RFC822.TEXT. Everything else (envelope strings, header fields) is a small item.
bool is_body_literal(std::string_view before) {
  while (before.ends_with(' ')) before.remove_suffix(1);
  if (before.ends_with('>')) {
    std::size_t origin = before.rfind('<');
    if (origin == std::string_view::npos) return false;
    before = before.substr(0, origin);
  }
  auto item_is = [&](std::string_view name) {
    if (before.size() < name.size()) return false;
    std::string_view tail = before.substr(before.size() - name.size());
    bool starts_item = before.size() == name.size() ||
                       before[before.size() - name.size() - 1] == ' ' ||
                       before[before.size() - name.size() - 1] == '(';
    return starts_item && ascii_iequals(tail, name);
  };
  if (item_is("RFC822") || item_is("RFC822.TEXT")) return true;
  if (!before.ends_with(']')) return false;
  std::size_t open = before.rfind('[');
  if (open == std::string_view::npos) return false;
  std::string_view section = before.substr(open + 1, before.size() - open - 2);
  before = before.substr(0, open);
  if (!item_is("BODY") && !item_is("BINARY")) return false;
  for (std::size_t i = 0; i + 6 <= section.size(); ++i) {
    if (ascii_iequals(section.substr(i, 6), "HEADER")) return false;
  }
  return !(section.size() >= 4 && ascii_iequals(section.substr(section.size() - 4), "MIME"));
}

}  // namespace

void ResponseReader::feed(std::string_view bytes) {
  if (m_start > 0) {
    m_buffer.erase(0, m_start);
    m_scan -= m_start;
    m_start = 0;
  }
  m_buffer.append(bytes);
}

void ResponseReader::reset_response_state() {
  m_literal_left = 0;
  m_line_bytes = 0;
  m_body_bytes = 0;
  m_first_line = true;
  m_single_line = false;
  m_fetch = false;
}

ResponseReader::Next ResponseReader::fail(std::size_t offset, std::string reason, bool too_large) {
  m_failed = true;
  m_error = {offset, std::move(reason), too_large};
  return {State::Error, {}, 0, m_error};
}

ResponseReader::Next ResponseReader::next() {
  if (m_failed) return {State::Error, {}, 0, m_error};
  for (;;) {
    if (m_literal_left > 0) {
      std::uint64_t take = std::min<std::uint64_t>(m_literal_left, m_buffer.size() - m_scan);
      m_scan += take;
      m_literal_left -= take;
      if (m_literal_left > 0) return {};
    }
    std::size_t newline = m_buffer.find('\n', m_scan);
    if (newline == std::string::npos) {
      if (m_line_bytes + (m_buffer.size() - m_scan) > m_limits.max_line) {
        return fail(m_scan - m_start, "line too long", true);
      }
      return {};
    }
    std::size_t line_size = newline + 1 - m_scan;
    m_line_bytes += line_size;
    if (m_line_bytes > m_limits.max_line) return fail(m_scan - m_start, "line too long", true);
    if (newline == m_scan || m_buffer[newline - 1] != '\r') {
      return fail(newline - m_start, "line ends without CR");
    }
    std::size_t line_start = m_scan - m_start;
    std::string_view line(m_buffer.data() + m_scan, newline - 1 - m_scan);
    if (m_first_line) {
      m_single_line = is_single_line(line);
      m_fetch = is_fetch(line);
      m_first_line = false;
    }
    m_scan = newline + 1;
    if (!m_single_line && line.ends_with('}')) {
      std::size_t open = line.rfind('{');
      if (open != std::string_view::npos) {
        std::string_view digits = line.substr(open + 1, line.size() - open - 2);
        if (digits.ends_with('+')) digits.remove_suffix(1);
        bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
        if (!numeric) return fail(line_start + open, "bad literal size");
        const bool body = m_fetch && is_body_literal(line.substr(0, open));
        const std::uint64_t cap = body ? m_limits.max_body - m_body_bytes
                                       : std::min<std::uint64_t>(m_limits.max_small_literal,
                                                                 m_limits.max_line - m_line_bytes);
        std::uint64_t size = 0;
        for (char c : digits) {
          size = size * 10 + static_cast<std::uint64_t>(c - '0');
          if (size > cap) {
            return fail(line_start + open, body ? std::string(kBodyTooLarge) : "literal too large",
                        true);
          }
        }
        if (body) {
          m_body_bytes += size;
          m_body_announced += size;
        } else {
          m_line_bytes += static_cast<std::size_t>(size);
        }
        m_literal_left = size;
        continue;
      }
    }
    std::string_view response(m_buffer.data() + m_start, m_scan - m_start);
    std::uint64_t body_bytes = m_body_bytes;
    m_start = m_scan;
    reset_response_state();
    return {State::Done, response, body_bytes, {}};
  }
}

}  // namespace ovmail::imap
