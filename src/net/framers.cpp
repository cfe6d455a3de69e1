/*
 * Cuts a body that arrives in pieces into lines, then into server-sent events or JSON lines,
 * keeping between calls only the unfinished line and, for events, the fields gathered so far.
 * SseFramer and JsonLinesFramer each own a LineFramer and give it a lambda that runs their own
 * line step with the caller's handler, so a handler's error comes back out through feed. finish is
 * for the stream's end, once, to hand over what is left.
 */
#include "net/framers.h"

#include <cstring>
#include <utility>

#include "core/utf8.h"

namespace ovmail::net {

HttpError LineFramer::too_long() const {
  return HttpError{HttpError::Kind::TooLarge, "ligne trop longue dans la réponse (plus de " +
                                                  std::to_string(m_max_line) + " octets)"};
}

std::optional<HttpError> LineFramer::feed(std::string_view bytes, const Handler& on_line) {
  std::size_t pos = 0;
  // A CR that ended the previous piece makes a leading LF here part of the same line end, so it is
  // skipped rather than read as an empty line.
  if (m_after_cr && !bytes.empty()) {
    m_after_cr = false;
    if (bytes.front() == '\n') pos = 1;
  }
  while (pos < bytes.size()) {
    // The nearest line end; lines already whole in `bytes` are handed over without a copy.
    const char* begin = bytes.data() + pos;
    const std::size_t left = bytes.size() - pos;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
    // The CR search stops at the first LF, so the nearer of the two ends the line; for "a\r\nb"
    // the CR wins and its LF is consumed below.
    const char* cr = static_cast<const char*>(std::memchr(begin, '\r', lf ? lf - begin : left));
    const char* end = cr ? cr : lf;
    if (!end) {
      // No line end in the rest: it is kept for the next piece, and the cap is checked before
      // appending, so m_partial never grows past m_max_line.
      if (m_partial.size() + left > m_max_line) return too_long();
      m_partial.append(begin, left);
      return std::nullopt;
    }
    const std::string_view piece(begin, static_cast<std::size_t>(end - begin));
    // The cap counts the line without its end: with a cap of 4, "abcd\n" passes and "abcde\n"
    // fails.
    if (m_partial.size() + piece.size() > m_max_line) return too_long();
    std::optional<HttpError> failure;
    // With nothing held over, the handler sees a view into the caller's bytes; otherwise the
    // pieces are joined in m_partial, which is cleared once the handler returns.
    if (m_partial.empty()) {
      failure = on_line(piece);
    } else {
      m_partial.append(piece);
      failure = on_line(m_partial);
      m_partial.clear();
    }
    // A handler's error stops at once: the bytes after this line are neither framed nor kept.
    if (failure) return failure;
    pos = static_cast<std::size_t>(end - bytes.data()) + 1;
    if (*end == '\r') {
      // A CR as the last byte cannot tell whether an LF follows; m_after_cr carries the question
      // into the next feed.
      if (pos == bytes.size()) {
        m_after_cr = true;  // its LF, if any, comes with the next piece
      } else if (bytes[pos] == '\n') {
        ++pos;
      }
    }
  }
  return std::nullopt;
}

std::optional<HttpError> LineFramer::finish(const Handler& on_line) {
  m_after_cr = false;
  if (m_partial.empty()) return std::nullopt;
  // m_partial is emptied before the handler runs, so a second finish hands over nothing.
  const std::string last = std::exchange(m_partial, {});
  return on_line(last);
}

std::optional<HttpError> SseFramer::feed(std::string_view bytes, const Handler& on_event) {
  return m_lines.feed(bytes, [&](std::string_view text) { return line(text, on_event); });
}

// m_lines is not finished here, so bytes of a line without its end never become a field.
std::optional<HttpError> SseFramer::finish(const Handler& on_event) { return dispatch(on_event); }

std::optional<HttpError> SseFramer::dispatch(const Handler& on_event) {
  // All state is reset before the handler runs, so an event is never handed over twice, even when
  // the handler fails.
  const bool dispatch = m_has_data;
  SseEvent event = std::exchange(m_event, {});
  m_size = 0;
  m_fields = false;
  m_has_data = false;
  if (!dispatch) return std::nullopt;
  // One trailing LF goes: data lines "a" and "b" build "a\nb\n", handed over as "a\nb".
  if (event.data.ends_with('\n')) event.data.pop_back();
  if (event.type.empty()) event.type = "message";
  return on_event(event);
}

std::optional<HttpError> SseFramer::line(std::string_view text, const Handler& on_event) {
  if (text.empty()) return dispatch(on_event);
  if (text.front() == ':') return std::nullopt;  // a comment
  // A line without a colon is a field name with an empty value.
  const std::size_t colon = text.find(':');
  const std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  // Values are mended line by line (no character spans a line end), and counted as mended.
  std::string mended;
  if (!is_valid_utf8(value)) {
    mended = make_valid_utf8(value);
    value = mended;
  }
  // Each line counts its field, its value and 2: "data: hi" counts 4 + 2 + 2 = 8.
  m_size += field.size() + value.size() + 2;
  if (m_size > m_max_event) {
    return HttpError{HttpError::Kind::TooLarge, "événement trop long dans la réponse (plus de " +
                                                    std::to_string(m_max_event) + " octets)"};
  }
  // Set for unknown fields too, so has_partial_event reports them.
  m_fields = true;
  if (field == "data") {
    m_event.data.append(value);
    m_event.data += '\n';
    m_has_data = true;
  } else if (field == "event") {
    m_event.type = value;
  } else if (field == "id") {
    // An id holding NUL is ignored: the event keeps the id it had.
    if (value.find('\0') == std::string_view::npos) m_event.id = value;
  }
  return std::nullopt;
}

std::optional<HttpError> JsonLinesFramer::feed(std::string_view bytes, const Handler& on_line) {
  return m_lines.feed(bytes, [&](std::string_view raw) { return line(raw, on_line); });
}

std::optional<HttpError> JsonLinesFramer::finish(const Handler& on_line) {
  return m_lines.finish([&](std::string_view raw) { return line(raw, on_line); });
}

std::optional<HttpError> JsonLinesFramer::line(std::string_view raw, const Handler& on_line) {
  // Blank lines are skipped; the Unicode test runs only on lines that open with such bytes.
  const std::size_t first = raw.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return std::nullopt;
  if (static_cast<unsigned char>(raw[first]) >= 0x80 && trim_white_space(raw).empty()) {
    return std::nullopt;
  }
  // Lines are nearly always valid: they are copied only to be mended.
  if (is_valid_utf8(raw)) return on_line(JsonLine{raw});
  const std::string mended = make_valid_utf8(raw);
  // Mending can lengthen a line (one invalid byte becomes U+FFFD, three bytes), so the cap is
  // checked again.
  if (mended.size() > m_lines.max_line()) return m_lines.too_long();
  return on_line(JsonLine{mended});
}

}  // namespace ovmail::net
