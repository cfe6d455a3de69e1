#pragma once

// Framing: cuts a byte stream into whole responses (lines with their literals), without
// interpreting them. Bytes go in, responses come out; no socket is involved.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovmail::imap {

struct ParseError {
  std::size_t offset = 0;  // within the response (framing: within the unread input)
  std::string reason;
  bool operator==(const ParseError&) const = default;
};

struct ReaderLimits {
  // Bytes of one response outside its literals; a longer one is refused, not buffered.
  std::size_t max_line = 1 << 20;
  // Bytes of one literal; messages are bounded by memory, not by this protocol.
  std::uint64_t max_literal = std::uint64_t{1} << 32;
};

class ResponseReader {
 public:
  enum class State { Done, NeedMore, Error };
  struct Next {
    State state = State::NeedMore;
    std::string_view response;  // Done: a whole response with its final CRLF
    ParseError error;           // Error
  };

  explicit ResponseReader(ReaderLimits limits = {}) : m_limits(limits) {}

  // Adds received bytes. Invalidates the views that next() handed out before.
  void feed(std::string_view bytes);
  // Cuts the next whole response. After an Error the reader stays in error.
  Next next();
  // Bytes received and not yet handed out, as a hint for how much more to read.
  std::size_t buffered() const { return m_buffer.size() - m_start; }
  // Bytes still owed to the literal being received; reads may ask for that much.
  std::uint64_t literal_left() const { return m_literal_left; }

 private:
  Next fail(std::size_t offset, std::string reason);
  void reset_response_state();

  ReaderLimits m_limits;
  std::string m_buffer;
  std::size_t m_start = 0;  // first byte of the response being cut
  std::size_t m_scan = 0;   // first byte not yet looked at
  std::uint64_t m_literal_left = 0;
  std::size_t m_line_bytes = 0;  // bytes of the current response outside literals
  bool m_first_line = true;
  bool m_single_line = false;  // status responses and continuations carry no literal
  bool m_failed = false;
  ParseError m_error;
};

}  // namespace ovmail::imap
