#pragma once

// Framing: cuts a byte stream into whole responses (lines with their literals), without
// interpreting them. Bytes go in, responses come out; no socket is involved.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovmail::imap {

struct ParseError {
  std::size_t offset = 0;  // within the response (framing: within the unread input)
  std::string reason;
  bool too_large = false;  // framing: a size past a cap of ReaderLimits
  std::uint64_t cap = 0;   // that cap
  bool operator==(const ParseError&) const = default;
};

// The reasons of the framing errors for sizes past a cap of ReaderLimits.
inline constexpr std::string_view kLineTooLong = "line too long";
inline constexpr std::string_view kLiteralTooLarge = "literal too large";
inline constexpr std::string_view kBodyTooLarge = "message body too large";

// What one response may make us hold. A size past a cap is refused when it is announced,
// before its bytes arrive, and nothing is allocated for it ahead of them.
struct ReaderLimits {
  // Bytes of one response outside its message-body literals: its lines and its small literals
  // (envelope strings, header fields, mailbox names, LIST and STATUS data).
  std::size_t max_line = std::size_t{1} << 20;
  // One literal that is not a message body: far below any body.
  std::uint64_t max_small_literal = std::uint64_t{64} << 10;
  // The message-body literals of one FETCH response together (BODY[], BODY[TEXT], BODY[1],
  // BINARY[...], RFC822, RFC822.TEXT): larger messages are refused, not read.
  std::uint64_t max_body = std::uint64_t{64} << 20;
  // A SEARCH answer is one line of numbers as long as the folder is big (170,000 messages make
  // about 1 MiB): it is data, held to this cap instead of max_line.
  std::size_t max_search_line = std::size_t{16} << 20;
};

class ResponseReader {
 public:
  // BodyStart and Body only while bodies are streamed (stream_bodies); Skipped only while large
  // FETCH responses are read over (read_over_large_fetches).
  enum class State { Done, NeedMore, Error, BodyStart, Body, Skipped };
  struct Next {
    State state = State::NeedMore;
    // Done: a whole response with its final CRLF. Body: the next bytes of a streamed body.
    std::string_view response;
    // Done: how much of it is message-body literals. BodyStart: the body's size.
    std::uint64_t body_bytes = 0;
    ParseError error;            // Error; Skipped: the cap the response passed
    std::uint32_t sequence = 0;  // BodyStart, Skipped: the message number of its FETCH response
    std::uint32_t uid = 0;       // Skipped: its UID when named before any string, else 0
  };

  explicit ResponseReader(ReaderLimits limits = {}) : m_limits(limits) {}

  // Adds received bytes. Invalidates the views that next() handed out before.
  void feed(std::string_view bytes);
  // Cuts the next whole response. After an Error the reader stays in error.
  Next next();
  // While on, the message-body literals of FETCH responses are not kept: next() hands each
  // one out as a BodyStart and then Body pieces as they arrive, and the response that follows
  // holds an empty literal in its place. Nothing caps their size then but the protocol's
  // 32-bit numbers: they take no memory.
  void stream_bodies(bool on) { m_stream_bodies = on; }
  // While set, a FETCH response that passes a cap of one message's data (a small literal, its
  // bytes outside bodies, or `room`, what the command may still hold) does not stop the
  // stream: its bytes are dropped as they arrive, and next() hands it out as Skipped once it
  // has ended. None: such a response is an Error, as any other. A body past max_body always is.
  void read_over_large_fetches(std::optional<std::uint64_t> room) { m_room = room; }
  // Gives back the memory of what was handed out when it was large. Invalidates the views
  // that next() handed out before.
  void compact();
  // Bytes received and not yet handed out, as a hint for how much more to read.
  std::size_t buffered() const { return m_buffer.size() - m_start; }
  // Bytes still owed to the literal being received; reads may ask for that much.
  std::uint64_t literal_left() const { return m_literal_left + m_stream_left + m_over_left; }
  // Bytes of message-body literals announced so far, over the reader's life.
  std::uint64_t body_announced() const { return m_body_announced; }

 private:
  Next fail(std::size_t offset, std::string_view reason, std::uint64_t cap = 0);
  void reset_response_state();
  // Drops the body piece handed out last.
  void drop_piece();
  // Drops what was handed out.
  void drop_handed_out();
  // The cap on the current response's bytes outside body literals.
  std::size_t line_cap() const;
  // Whether the response being cut is a FETCH that may be read over.
  bool may_read_over() const;
  // Starts reading over the current response, `literal` bytes of a literal first.
  Next read_over(std::string_view reason, std::uint64_t cap, std::uint64_t literal);
  // Drops the bytes of the response read over, up to its end.
  Next continue_reading_over();

  ReaderLimits m_limits;
  std::string m_buffer;
  std::size_t m_start = 0;          // first byte of the response being cut
  std::size_t m_scan = 0;           // first byte not yet looked at
  std::size_t m_searched = 0;       // bytes from m_scan on known to hold no line end
  std::uint64_t m_stream_left = 0;  // bytes of the streamed body still to hand out
  std::size_t m_piece = 0;          // bytes at m_scan handed out as a body piece
  std::uint64_t m_literal_left = 0;
  std::size_t m_line_bytes = 0;    // bytes of the current response outside body literals
  std::uint64_t m_body_bytes = 0;  // bytes of the current response in body literals
  std::uint64_t m_body_announced = 0;
  bool m_first_line = true;
  bool m_single_line = false;  // status responses and continuations carry no literal
  bool m_fetch = false;        // "* n FETCH": only these carry message bodies
  bool m_stream_bodies = false;
  bool m_failed = false;
  ParseError m_error;
  std::optional<std::uint64_t> m_room;  // read_over_large_fetches()
  bool m_reading_over = false;
  std::uint64_t m_over_left = 0;  // literal bytes of the response read over still to drop
  Next m_over;                    // what the response read over is handed out as
};

}  // namespace ovmail::imap
