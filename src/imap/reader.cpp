#include "imap/reader.h"

#include <algorithm>
#include <cctype>

namespace ovmail::imap {
namespace {

bool equals_word(std::string_view text, std::string_view word) {
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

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
    if (equals_word(word, status)) return true;
  }
  return false;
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
  m_first_line = true;
  m_single_line = false;
}

ResponseReader::Next ResponseReader::fail(std::size_t offset, std::string reason) {
  m_failed = true;
  m_error = {offset, std::move(reason)};
  return {State::Error, {}, m_error};
}

ResponseReader::Next ResponseReader::next() {
  if (m_failed) return {State::Error, {}, m_error};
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
        return fail(m_scan - m_start, "line too long");
      }
      return {};
    }
    std::size_t line_size = newline + 1 - m_scan;
    m_line_bytes += line_size;
    if (m_line_bytes > m_limits.max_line) return fail(m_scan - m_start, "line too long");
    if (newline == m_scan || m_buffer[newline - 1] != '\r') {
      return fail(newline - m_start, "line ends without CR");
    }
    std::size_t line_start = m_scan - m_start;
    std::string_view line(m_buffer.data() + m_scan, newline - 1 - m_scan);
    if (m_first_line) {
      m_single_line = is_single_line(line);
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
        std::uint64_t size = 0;
        for (char c : digits) {
          size = size * 10 + static_cast<std::uint64_t>(c - '0');
          if (size > m_limits.max_literal) return fail(line_start + open, "literal too large");
        }
        m_literal_left = size;
        continue;
      }
    }
    std::string_view response(m_buffer.data() + m_start, m_scan - m_start);
    m_start = m_scan;
    reset_response_state();
    return {State::Done, response, {}};
  }
}

}  // namespace ovmail::imap
