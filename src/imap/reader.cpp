/*
 * Cuts the byte stream of an IMAP connection into whole responses, each with its literals inline,
 * so that the parser can take one at a time. Callers feed bytes and call next until it returns an
 * empty result asking for more. m_buffer holds the response being read from m_start, scanned up to
 * m_scan, after any responses already handed out. Views returned by next stay valid until feed or
 * compact erases those handed-out bytes. Line and literal sizes are checked as they are announced,
 * and an overrun fails the reader for good. The exception is a FETCH response while m_room is set:
 * it is read over and reported as Skipped, with its sequence number and UID.
 */
#include "imap/reader.h"

#include <algorithm>
#include <cctype>

#include "core/utf8.h"

namespace ovmail::imap {
namespace {

// Status responses (tagged completions, untagged OK/NO/BAD/BYE/PREAUTH) and continuation
// requests end at their first CRLF: their text may end in "{5}" without announcing a literal.
bool is_single_line(std::string_view line) {
  // Continuation requests, and lines with no space that cannot be classified further, are taken as
  // one line.
  if (line.starts_with("+")) return true;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return true;
  if (line.substr(0, space) != "*") return true;  // tagged: always a completion
  std::string_view rest = line.substr(space + 1);
  // The word ends at a space or CR, so a data response such as "* LIST" or "* 3 FETCH" is not in
  // the list and may span several lines.
  std::string_view word = rest.substr(0, rest.find_first_of(" \r"));
  for (std::string_view status : {"OK", "NO", "BAD", "BYE", "PREAUTH"}) {
    if (ascii_iequals(word, status)) return true;
  }
  return false;
}

// "* 12 FETCH ...": the one response that carries message bodies.
bool is_fetch(std::string_view line) {
  if (!line.starts_with("* ")) return false;
  // The number starts right after "* ", and digits == 2 means there is none. For example, "* 12
  // FETCH (" gives digits = 4, word "FETCH" and a space at line[10].
  std::size_t digits = line.find_first_not_of("0123456789", 2);
  if (digits == 2 || digits == std::string_view::npos || line[digits] != ' ') return false;
  std::string_view word = line.substr(digits + 1, 5);
  // A word shorter than five bytes fails the comparison before line[digits + 6] is read, and
  // "FETCHX" is rejected.
  return ascii_iequals(word, "FETCH") && (line.size() == digits + 6 || line[digits + 6] == ' ');
}

// Whether the literal announced after `before` (the line up to its "{") is a message body:
// BODY[section]<origin> or BINARY[section]<origin> with a section that is not a header, or
// RFC822 / RFC822.TEXT. Everything else (envelope strings, header fields) is a small item.
bool is_body_literal(std::string_view before) {
  while (before.ends_with(' ')) before.remove_suffix(1);
  // A partial fetch such as "BODY[]<0>" is judged as "BODY[]", and a '>' with no '<' is never a
  // body.
  if (before.ends_with('>')) {
    std::size_t origin = before.rfind('<');
    if (origin == std::string_view::npos) return false;
    before = before.substr(0, origin);
  }
  // Matches only a whole item at the end of `before`, preceded by nothing, a space or '(', so
  // "X-RFC822" is not taken for RFC822.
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
  // The section is the text between the last '[' and the final ']', such as "1.2" in "BODY[1.2]".
  // `before` is then cut at '[' so that item_is sees the item name.
  std::string_view section = before.substr(open + 1, before.size() - open - 2);
  before = before.substr(0, open);
  if (!item_is("BODY") && !item_is("BINARY")) return false;
  // Any HEADER in the section (HEADER, HEADER.FIELDS, 1.HEADER) marks a header part, and so does a
  // trailing MIME; such a part stays a small literal.
  for (std::size_t i = 0; i + 6 <= section.size(); ++i) {
    if (ascii_iequals(section.substr(i, 6), "HEADER")) return false;
  }
  return !(section.size() >= 4 && ascii_iequals(section.substr(section.size() - 4), "MIME"));
}

// "* SEARCH ...": the first line of a search answer, possibly still arriving.
bool is_search(std::string_view pending) {
  if (!pending.starts_with("* ")) return false;
  // The line may still be arriving: fewer than 8 bytes is not yet a SEARCH, and "* SEARCHES" never
  // is.
  std::string_view word = pending.substr(2, 6);
  if (word.size() < 6 || !ascii_iequals(word, "SEARCH")) return false;
  return pending.size() == 8 || pending[8] == ' ' || pending[8] == '\r';
}

// The UID of a FETCH response, when it is named before any string or literal (servers name it
// first): 0 otherwise. Only atoms, numbers and parenthesised lists of them are stepped over.
std::uint32_t uid_named_first(std::string_view response) {
  // Items are read from the first '('. For example, "* 3 FETCH (FLAGS (\Seen) UID 42 BODY[] {100}"
  // steps over FLAGS and its list and yields 42.
  std::size_t at = response.find('(');
  if (at == std::string_view::npos) return 0;
  ++at;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (int items = 0; items < 16 && at < response.size(); ++items) {
    while (at < response.size() && response[at] == ' ') ++at;
    const std::size_t name = at;
    while (at < response.size() && response[at] != ' ' && response[at] != '(' &&
           response[at] != ')' && response[at] != '[' && response[at] != '"' &&
           response[at] != '{') {
      ++at;
    }
    // A name must be followed by a space, so a name that ends at '[' (as in "BODY[") stops the
    // search with 0.
    if (at >= response.size() || response[at] != ' ') return 0;
    const bool uid = ascii_iequals(response.substr(name, at - name), "UID");
    ++at;
    if (uid) {
      std::uint64_t value = 0;
      const std::size_t digits = at;
      // Reading stops once the value passes UINT32_MAX, so the 64-bit value cannot overflow. A UID
      // with no digits, or one too large, gives 0.
      while (at < response.size() && is_digit(response[at]) && value <= UINT32_MAX) {
        value = value * 10 + static_cast<std::uint64_t>(response[at++] - '0');
      }
      return at > digits && value <= UINT32_MAX ? static_cast<std::uint32_t>(value) : 0;
    }
    // A list is skipped by depth; a string or literal inside it gives up with 0. If the list never
    // closes, `at` runs past the end and the loop returns 0.
    if (at < response.size() && response[at] == '(') {
      int depth = 0;
      for (; at < response.size(); ++at) {
        if (response[at] == '"' || response[at] == '{') return 0;
        if (response[at] == '(') ++depth;
        if (response[at] == ')' && --depth == 0) break;
      }
      ++at;
    } else {
      while (at < response.size() && response[at] != ' ' && response[at] != ')') {
        if (response[at] == '"' || response[at] == '{' || response[at] == '(') return 0;
        ++at;
      }
    }
  }
  return 0;
}

// The size of the literal that `line` (without its CRLF) announces at its end, if any.
std::optional<std::uint64_t> announced_literal(std::string_view line) {
  // Both "{1234}" and the non-synchronising "{1234+}" give 1234.
  if (!line.ends_with('}')) return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (digits.ends_with('+')) digits.remove_suffix(1);
  // At most 19 digits keeps the value within 64 bits, and "{}" or "{+}" gives none.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t size = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    size = size * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return size;
}

// While a response is read over, the end of its unfinished line is kept: enough for the
// literal it may announce.
constexpr std::size_t kKeptTail = 32;

// What the buffer may keep between responses: a large read gives its memory back.
constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
constexpr std::size_t kSystemAllocation = std::size_t{32} << 20;

}  // namespace

// The last Body piece sits at m_scan, so erasing it brings the next unread byte to m_scan.
// m_searched is cleared because the bytes after m_scan have changed.
void ResponseReader::drop_piece() {
  if (m_piece == 0) return;
  m_buffer.erase(m_scan, m_piece);
  m_piece = 0;
  m_searched = 0;
}

void ResponseReader::drop_handed_out() {
  drop_piece();
  // This erases responses already returned as Done and shifts m_scan to match.
  if (m_start > 0) {
    m_buffer.erase(0, m_start);
    m_scan -= m_start;
    m_start = 0;
  }
}

void ResponseReader::compact() {
  drop_handed_out();
  // Only a buffer above 1 MiB and under a quarter full shrinks. For example, 100 KiB held in 32
  // MiB moves into a new string, with at least 64 KiB reserved.
  if (m_buffer.capacity() > kKeptCapacity && m_buffer.size() < m_buffer.capacity() / 4) {
    std::string smaller;
    smaller.reserve(std::max(m_buffer.size(), kKeptCapacity / 16));
    smaller.append(m_buffer);
    m_buffer.swap(smaller);
  }
}

void ResponseReader::feed(std::string_view bytes) {
  drop_handed_out();
  const std::size_t needed = m_buffer.size() + bytes.size();
  // For example, with a capacity of 1 MiB and 1.5 MiB needed, this reserves 32 MiB; later growth
  // at least doubles.
  if (needed > m_buffer.capacity() && needed > kKeptCapacity) {
    // A large buffer comes straight from the system (glibc maps anything of 32 MiB or more),
    // so that freeing it gives it back: a worker thread's arena would keep it resident. Only
    // the pages written count.
    m_buffer.reserve(std::max({needed, 2 * m_buffer.capacity(), kSystemAllocation}));
  }
  m_buffer.append(bytes);
}

std::size_t ResponseReader::line_cap() const {
  std::string_view pending(m_buffer.data() + m_start, m_buffer.size() - m_start);
  // A SEARCH answer may run past max_line, up to max_search_line.
  if (is_search(pending)) return std::max(m_limits.max_search_line, m_limits.max_line);
  // A FETCH that may be read over gets a smaller line budget when m_room is below max_line.
  if (m_room && may_read_over()) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(m_limits.max_line, *m_room));
  }
  return m_limits.max_line;
}

void ResponseReader::reset_response_state() {
  m_literal_left = 0;
  m_line_bytes = 0;
  m_body_bytes = 0;
  m_first_line = true;
  m_single_line = false;
  m_fetch = false;
}

ResponseReader::Next ResponseReader::fail(std::size_t offset, std::string_view reason,
                                          std::uint64_t cap) {
  // The failure is sticky: each later next() returns this same error, with its offset measured
  // from m_start.
  m_failed = true;
  m_error = {offset, std::string(reason), cap > 0, cap};
  return {State::Error, {}, 0, m_error};
}

bool ResponseReader::may_read_over() const {
  if (!m_room) return false;
  // Before the first line is classified, the first 64 pending bytes are peeked, which is enough
  // for "* n FETCH".
  if (!m_first_line) return m_fetch;
  const std::size_t pending = m_buffer.size() - m_start;
  return is_fetch(std::string_view(m_buffer.data() + m_start, std::min<std::size_t>(pending, 64)));
}

ResponseReader::Next ResponseReader::read_over(std::string_view reason, std::uint64_t cap,
                                               std::uint64_t literal) {
  // Its first line, as far as it came.
  std::string_view seen(m_buffer.data() + m_start, m_buffer.size() - m_start);
  seen = seen.substr(0, seen.find('\n'));
  m_over = {State::Skipped, {}, 0, {0, std::string(reason), true, cap}, 0, uid_named_first(seen)};
  // Only FETCH responses are read over, so the sequence number follows "* " at m_start + 2.
  for (std::size_t i = m_start + 2;
       i < m_buffer.size() && std::isdigit(static_cast<unsigned char>(m_buffer[i])); ++i) {
    m_over.sequence = m_over.sequence * 10 + static_cast<std::uint32_t>(m_buffer[i] - '0');
  }
  // Scanned lines and literals are dropped, but bytes from m_scan stay. An over-long line whose
  // newline has arrived is therefore read again below, and any literal it announces is drained.
  m_buffer.erase(m_start, m_scan - m_start);
  m_scan = m_start;
  m_searched = 0;
  m_literal_left = 0;
  // For an oversized literal its line is already scanned, so the whole announced size is skipped;
  // a line too long passes 0.
  m_over_left = literal;
  m_reading_over = true;
  return continue_reading_over();
}

ResponseReader::Next ResponseReader::continue_reading_over() {
  for (;;) {
    if (m_over_left > 0) {
      const std::uint64_t take = std::min<std::uint64_t>(m_over_left, m_buffer.size() - m_start);
      m_buffer.erase(m_start, static_cast<std::size_t>(take));
      m_over_left -= take;
      if (m_over_left > 0) return {};
    }
    const std::size_t newline = m_buffer.find('\n', m_start);
    if (newline == std::string::npos) {
      const std::size_t pending = m_buffer.size() - m_start;
      // Only the last kKeptTail bytes of an unfinished line are kept. Memory stays bounded, and a
      // "{n}" at its end survives until its CRLF arrives.
      if (pending > kKeptTail) m_buffer.erase(m_start, pending - kKeptTail);
      return {};
    }
    std::string_view line(m_buffer.data() + m_start, newline - m_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::optional<std::uint64_t> literal = announced_literal(line);
    m_buffer.erase(m_start, newline + 1 - m_start);
    // A line announcing a literal continues the response: the literal is drained and the next line
    // read.
    if (literal) {
      m_over_left = *literal;
      continue;
    }
    // The response has ended with nothing of it left, so m_start stays, and the Skipped result
    // saved by read_over is returned.
    m_scan = m_start;
    m_reading_over = false;
    reset_response_state();
    return m_over;
  }
}

ResponseReader::Next ResponseReader::next() {
  if (m_failed) return {State::Error, {}, 0, m_error};
  // A Body piece stays valid only until this call.
  drop_piece();
  if (m_reading_over) return continue_reading_over();
  for (;;) {
    // A streamed body goes out piece by piece at m_scan. drop_piece removes each piece, so the
    // rest of the line after the literal is later read from m_scan.
    if (m_stream_left > 0) {
      std::uint64_t take = std::min<std::uint64_t>(m_stream_left, m_buffer.size() - m_scan);
      if (take == 0) return {};
      m_stream_left -= take;
      m_piece = static_cast<std::size_t>(take);
      return {State::Body, std::string_view(m_buffer.data() + m_scan, m_piece), 0, {}};
    }
    if (m_literal_left > 0) {
      // A kept literal is stepped over by moving m_scan, and its bytes are never searched for
      // newlines.
      std::uint64_t take = std::min<std::uint64_t>(m_literal_left, m_buffer.size() - m_scan);
      m_scan += take;
      m_literal_left -= take;
      if (m_literal_left > 0) return {};
    }
    // Bytes already searched are not searched again, so a long line arriving in many pieces
    // costs its length once.
    std::size_t newline = m_buffer.find('\n', m_scan + m_searched);
    const std::size_t cap = line_cap();
    if (newline == std::string::npos) {
      m_searched = m_buffer.size() - m_scan;
      // m_line_bytes also counts earlier lines and small literals, so the cap limits the whole
      // response apart from body literals.
      if (m_line_bytes + (m_buffer.size() - m_scan) > cap) {
        if (may_read_over()) return read_over(kLineTooLong, cap, 0);
        return fail(m_scan - m_start, kLineTooLong, cap);
      }
      return {};
    }
    m_searched = 0;
    std::size_t line_size = newline + 1 - m_scan;
    m_line_bytes += line_size;
    if (m_line_bytes > cap) {
      if (may_read_over()) return read_over(kLineTooLong, cap, 0);
      return fail(m_scan - m_start, kLineTooLong, cap);
    }
    // A bare LF, including an empty line, is an error.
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
    // Status and continuation lines ending in "{n}" are plain text, not literal announcements.
    if (!m_single_line && line.ends_with('}')) {
      std::size_t open = line.rfind('{');
      if (open != std::string_view::npos) {
        std::string_view digits = line.substr(open + 1, line.size() - open - 2);
        const std::size_t written = digits.size();
        if (digits.ends_with('+')) digits.remove_suffix(1);
        bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
        if (!numeric) return fail(line_start + open, "bad literal size");
        const bool body = m_fetch && is_body_literal(line.substr(0, open));
        const bool streamed = body && m_stream_bodies;
        // For example, with a line budget of 100 and 80 bytes used, a small literal may have at
        // most min(max_small_literal, 20) bytes.
        const std::uint64_t cap =
            streamed ? UINT32_MAX
            : body   ? m_limits.max_body - m_body_bytes
                   : std::min<std::uint64_t>(m_limits.max_small_literal, line_cap() - m_line_bytes);
        std::uint64_t size = 0;
        for (char c : digits) {
          size = size * 10 + static_cast<std::uint64_t>(c - '0');
          // The check runs after each digit, so a long digit string is rejected early.
          if (size > cap) {
            // An oversized small literal in a FETCH that may be read over has its full size parsed
            // again, so that all of it can be skipped. Oversized bodies always fail.
            if (!body && may_read_over()) {
              const std::optional<std::uint64_t> whole = announced_literal(line);
              if (!whole) return fail(line_start + open, "bad literal size");
              return read_over(kLiteralTooLarge, m_limits.max_small_literal, *whole);
            }
            return fail(line_start + open, body ? kBodyTooLarge : kLiteralTooLarge,
                        body ? m_limits.max_body : m_limits.max_small_literal);
          }
        }
        // m_body_announced adds up across responses and is not reset by reset_response_state.
        if (body) m_body_announced += size;
        if (streamed) {
          // The response keeps an empty literal; the bytes go out as pieces.
          const std::size_t at = m_start + line_start + open + 1;
          m_buffer[at] = '0';
          m_buffer.erase(at + 1, written - 1);
          m_scan = m_scan + 1 - written;
          m_line_bytes = m_line_bytes + 1 - written;
          m_stream_left = size;
          Next start{State::BodyStart, {}, size, {}};
          for (std::size_t i = m_start + 2; std::isdigit(static_cast<unsigned char>(m_buffer[i]));
               ++i) {
            start.sequence = start.sequence * 10 + static_cast<std::uint32_t>(m_buffer[i] - '0');
          }
          return start;
        }
        // A kept body counts against max_body, and any other literal counts against the line
        // budget.
        if (body) {
          m_body_bytes += size;
        } else {
          m_line_bytes += static_cast<std::size_t>(size);
        }
        m_literal_left = size;
        continue;
      }
    }
    // The view runs from m_start to m_scan with its literals inline, and it stays in the buffer
    // until feed or compact erases it.
    std::string_view response(m_buffer.data() + m_start, m_scan - m_start);
    std::uint64_t body_bytes = m_body_bytes;
    m_start = m_scan;
    reset_response_state();
    return {State::Done, response, body_bytes, {}};
  }
}

}  // namespace ovmail::imap
