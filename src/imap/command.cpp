/*
 * Turns command arguments into wire bytes. Text pieces are sent as is, quoted, or made literals,
 * and render splits the command into the writes the client makes, cutting after each literal
 * header that must wait for the server's continuation. A CR, LF or NUL in a text argument becomes
 * the list's first error instead of being sent.
 */
#include "imap/command.h"

#include <algorithm>

namespace ovmail::imap {
namespace {

std::optional<char> refused_character(std::string_view text) {
  auto it = std::find_if(text.begin(), text.end(),
                         [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  if (it == text.end()) return std::nullopt;
  return *it;
}

}  // namespace

Result<std::string> quote(std::string_view text) {
  if (auto refused = refused_character(text)) return fail(validate_error(*refused));
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (char c : text) {
    // Only backslash and double quote are escaped, so the text a"b becomes "a\"b".
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string uid_set(std::span<const std::uint32_t> uids) {
  std::string set;
  for (std::uint32_t uid : uids) {
    if (!set.empty()) set.push_back(',');
    set += std::to_string(uid);
  }
  return set;
}

Arguments& Arguments::atom(std::string_view text) {
  m_pieces.push_back({std::string(text)});
  return *this;
}

Arguments& Arguments::string(std::string_view text) {
  // The offending text is dropped and only the first error is kept, so calls can still be chained
  // and the error shows up once the list is complete.
  if (auto refused = refused_character(text)) {
    if (!m_error) m_error = validate_error(*refused);
    return *this;
  }
  bool eight_bit = std::any_of(text.begin(), text.end(),
                               [](char c) { return static_cast<unsigned char>(c) > 127; });
  if (eight_bit) return literal(text);
  // The dereference cannot meet a failure here, because the same refused-character check has
  // already passed.
  return atom(*quote(text));
}

Arguments& Arguments::literal(std::string_view bytes, LiteralMode mode) {
  m_pieces.push_back({std::string(bytes), true, mode});
  return *this;
}

Arguments& Arguments::append(const Arguments& other) {
  if (other.m_error && !m_error) m_error = other.m_error;
  m_pieces.insert(m_pieces.end(), other.m_pieces.begin(), other.m_pieces.end());
  return *this;
}

std::vector<WireSegment> render(std::string_view tag, const Arguments& command, bool literal_plus) {
  std::vector<WireSegment> segments(1);
  segments.back().bytes.append(tag);
  for (const Arguments::Piece& piece : command.pieces()) {
    segments.back().bytes += ' ';
    if (!piece.literal) {
      segments.back().bytes += piece.text;
      continue;
    }
    bool plus = literal_plus && piece.mode == LiteralMode::Auto;
    // With tag A1, atom APPEND and literal hi without LITERAL+, this makes "A1 APPEND {2}\r\n"
    // marked to wait, then a new segment "hi" that later gets the final CRLF.
    segments.back().bytes += '{' + std::to_string(piece.text.size()) + (plus ? "+}\r\n" : "}\r\n");
    if (!plus) {
      segments.back().await_continuation = true;
      segments.emplace_back();
    }
    segments.back().bytes += piece.text;
  }
  segments.back().bytes += "\r\n";
  return segments;
}

}  // namespace ovmail::imap
