#pragma once

// Writing commands: the one quoting helper, literals, UID sets. A command is a list of pieces
// (text and literals); the client turns it into wire segments and waits where it must.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imap/result.h"

namespace ovmail::imap {

// The one quoting helper: the text between double quotes, '\' and '"' escaped with '\'.
// A CR, LF or NUL cannot be quoted (nor sent in a literal of a text argument): refused with
// "validate: invalid character in input: '<c>'".
Result<std::string> quote(std::string_view text);

// Decimal UIDs in the given order, joined by ",": no ranges, no sorting, duplicates kept.
std::string uid_set(std::span<const std::uint32_t> uids);

enum class LiteralMode { Auto, Synchronizing };

class Arguments {
 public:
  struct Piece {
    std::string text;
    bool literal = false;
    LiteralMode mode = LiteralMode::Auto;
  };

  // Pieces are sent one after the other, separated by one space.
  // Sent as is: keywords, sets, item lists the caller wrote.
  Arguments& atom(std::string_view text);
  // A text from outside: quoted, or a literal when it holds bytes above 127.
  Arguments& string(std::string_view text);
  // Bytes sent as a literal whatever they hold (a message to append).
  Arguments& literal(std::string_view bytes, LiteralMode mode = LiteralMode::Auto);
  // Appends the pieces of another list.
  Arguments& append(const Arguments& other);

  // The first text that could not be written; such a command is never sent.
  const std::optional<Failure>& error() const { return m_error; }
  const std::vector<Piece>& pieces() const { return m_pieces; }

 private:
  std::vector<Piece> m_pieces;
  std::optional<Failure> m_error;
};

// One write of a command; after it the client waits for a continuation when asked to.
struct WireSegment {
  std::string bytes;
  bool await_continuation = false;
  bool operator==(const WireSegment&) const = default;
};

// The command as it goes on the wire: "TAG " + pieces + CRLF. Literals use "{n+}" when the
// server offers LITERAL+ and the piece allows it, else "{n}" and a wait.
std::vector<WireSegment> render(std::string_view tag, const Arguments& command, bool literal_plus);

}  // namespace ovmail::imap
