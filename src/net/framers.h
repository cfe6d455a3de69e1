#pragma once

// Framers cut a streamed body into frames as its bytes arrive, split anywhere: lines, server-sent
// events, one JSON value per line. Each holds only the frame being built, under a cap; a frame
// past its cap is an error. A handler may answer an error, which ends the stream with it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace ovmail::net {

// Lines ended by LF, CRLF or a lone CR (a CR at the end of one piece and an LF at the start of
// the next end one line). Lines come without their end, as bytes.
class LineFramer {
 public:
  using Handler = std::function<std::optional<HttpError>(std::string_view line)>;
  explicit LineFramer(std::size_t max_line) : m_max_line(max_line) {}

  std::optional<HttpError> feed(std::string_view bytes, const Handler& on_line);
  // At the stream's end: the bytes of a last line that never got its end, handed over as a
  // line (none when there are none).
  std::optional<HttpError> finish(const Handler& on_line);
  // Bytes of a line still waiting for its end (what a stream that stops early leaves).
  bool has_partial_line() const { return !m_partial.empty(); }
  std::size_t max_line() const { return m_max_line; }
  // The error of a line past the cap.
  HttpError too_long() const;

 private:
  std::size_t m_max_line;
  std::string m_partial;
  bool m_after_cr = false;
};

struct SseEvent {
  std::string type = "message";  // the "event" field
  std::string data;              // the "data" lines joined by LF, valid UTF-8
  std::string id;
  bool operator==(const SseEvent&) const = default;
};

// Server-sent events: fields gathered line by line, an event handed over at its blank line
// (comments, and events without data, are not). The cap holds for one event, its lines included,
// counted after invalid bytes became U+FFFD: what is handed over is never past it.
class SseFramer {
 public:
  using Handler = std::function<std::optional<HttpError>(const SseEvent& event)>;
  explicit SseFramer(std::size_t max_event) : m_lines(max_event), m_max_event(max_event) {}

  std::optional<HttpError> feed(std::string_view bytes, const Handler& on_event);
  // At the stream's end: an event whose lines all ended but whose blank line never came is
  // handed over all the same (a stream's last event often lacks it); a line without its end is
  // dropped.
  std::optional<HttpError> finish(const Handler& on_event);
  // Fields of an event whose blank line has not come.
  bool has_partial_event() const { return m_fields || m_lines.has_partial_line(); }

 private:
  std::optional<HttpError> line(std::string_view text, const Handler& on_event);
  std::optional<HttpError> dispatch(const Handler& on_event);
  LineFramer m_lines;
  std::size_t m_max_event;
  SseEvent m_event;
  std::size_t m_size = 0;
  bool m_fields = false;
  bool m_has_data = false;
};

// One JSON value per line (blank lines skipped), handed over as text: the reader reads what it
// needs of it (parse_json, or a JsonPicker that builds no value for a few strings). A line whose
// invalid bytes, once replaced, take it past the cap is past the cap.
struct JsonLine {
  std::string_view text;  // the line, valid UTF-8
};

class JsonLinesFramer {
 public:
  using Handler = std::function<std::optional<HttpError>(const JsonLine& line)>;
  explicit JsonLinesFramer(std::size_t max_line) : m_lines(max_line) {}

  std::optional<HttpError> feed(std::string_view bytes, const Handler& on_line);
  // At the stream's end: a last line without its line end is handed over all the same (a
  // server may end its body right after the last object).
  std::optional<HttpError> finish(const Handler& on_line);
  bool has_partial_line() const { return m_lines.has_partial_line(); }

 private:
  std::optional<HttpError> line(std::string_view raw, const Handler& on_line);
  LineFramer m_lines;
};

}  // namespace ovmail::net
