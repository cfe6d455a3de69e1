#include "mime/headers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/base64.h"
#include "core/utf8.h"
#include "mime/charset.h"

namespace ovmail::mime {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// The first of `wanted` at or after a position, for positions that only grow: a search goes on
// from where the last one stopped only past its find, so that a long value is walked once however
// many false starts of encoded words it holds.
class Finder {
 public:
  enum class Kind { Text, AnyOf };
  Finder(std::string_view text, std::string_view wanted, Kind kind = Kind::Text)
      : m_text(text), m_wanted(wanted), m_kind(kind) {}

  std::size_t at_or_after(std::size_t pos) {
    if (!m_searched || pos < m_from || (m_found != std::string_view::npos && pos > m_found)) {
      m_found =
          m_kind == Kind::Text ? m_text.find(m_wanted, pos) : m_text.find_first_of(m_wanted, pos);
      m_from = pos;
      m_searched = true;
    }
    return m_found;
  }

 private:
  std::string_view m_text;
  std::string_view m_wanted;
  Kind m_kind;
  bool m_searched = false;
  std::size_t m_from = 0;
  std::size_t m_found = std::string_view::npos;
};

// Bytes escaped as `escape` and two hex digits undone; in the "Q" encoding of RFC 2047 §4.2
// ('=') "_" is a space too, in RFC 2231's extended values ('%') it is itself.
std::string decode_hex_escapes(std::string_view text, char escape) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned byte = 0;
    const char* digits = text.data() + i + 1;
    if (text[i] == '_' && escape == '=') {
      out += ' ';
    } else if (text[i] == escape && i + 2 < text.size() &&
               std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The "B" encoding: base64, its missing padding forgiven as other readers forgive it.
std::optional<std::string> decode_b(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  return base64_decode(padded);
}

struct EncodedWord {
  std::string_view charset;  // without its language
  std::string bytes;
  std::size_t end = 0;  // past its "?="
};

// The pieces of a header value, walked once.
class WordReader {
 public:
  explicit WordReader(std::string_view text)
      : m_text(text),
        m_mark(text, "?"),
        m_text_mark(text, "?"),
        m_close(text, "?="),
        m_blank(text, " \t", Finder::Kind::AnyOf) {}

  // The encoded word ("=?charset?B?text?=") that starts at `pos`, decoded to its bytes.
  std::optional<EncodedWord> at(std::size_t pos) {
    const std::size_t mark = m_mark.at_or_after(pos + 2);
    if (mark == std::string_view::npos || mark + 2 >= m_text.size() || m_text[mark + 2] != '?') {
      return std::nullopt;
    }
    std::string_view charset = m_text.substr(pos + 2, mark - pos - 2);
    charset = charset.substr(0, charset.find('*'));
    const char encoding = static_cast<char>(m_text[mark + 1] | 0x20);
    if (charset.empty() || charset.find_first_of(" \t\"()<>,;:") != std::string_view::npos ||
        (encoding != 'b' && encoding != 'q')) {
      return std::nullopt;
    }
    const std::size_t begin = mark + 3;
    // The encoded text holds no "?" and no blank: it ends at the first "?", which must close it.
    const std::size_t close = m_close.at_or_after(begin);
    if (close == std::string_view::npos || m_text_mark.at_or_after(begin) != close) {
      return std::nullopt;
    }
    const std::size_t blank = m_blank.at_or_after(begin);
    if (blank != std::string_view::npos && blank < close) return std::nullopt;
    const std::string_view encoded = m_text.substr(begin, close - begin);
    std::optional<std::string> bytes =
        encoding == 'q' ? decode_hex_escapes(encoded, '=') : decode_b(encoded);
    if (!bytes) return std::nullopt;
    return EncodedWord{charset, std::move(*bytes), close + 2};
  }

 private:
  std::string_view m_text;
  // One finder for each kind of search, so that each one's positions only grow.
  Finder m_mark;
  Finder m_text_mark;
  Finder m_close;
  Finder m_blank;
};

bool only_blanks(std::string_view text) {
  for (char c : text) {
    if (!is_blank(c)) return false;
  }
  return true;
}

// atext of RFC 5322, plus any byte of a UTF-8 sequence (RFC 6532).
bool is_atext(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// local@domain: a dot-atom or quoted local part, a dot-atom or bracketed domain; nothing else.
bool is_addr_spec(std::string_view text) {
  for (char c : text) {
    if (is_control(c)) return false;
  }
  std::size_t pos = 0;
  if (!text.empty() && text[0] == '"') {
    if (!read_quoted_string(text, pos)) return false;
    if (pos == 2) return false;  // ""@x
  } else {
    while (pos < text.size() && (is_atext(text[pos]) || text[pos] == '.')) ++pos;
    if (pos == 0) return false;
  }
  if (pos >= text.size() || text[pos] != '@') return false;
  std::string_view domain = text.substr(pos + 1);
  if (domain.empty()) return false;
  if (domain.front() == '[') {
    return domain.size() > 2 && domain.back() == ']' &&
           domain.substr(1, domain.size() - 2).find_first_of("[]\\ ") == std::string_view::npos;
  }
  bool last_dot = true;
  for (char c : domain) {
    if (c == '.') {
      if (last_dot) return false;
      last_dot = true;
    } else if (is_atext(c)) {
      last_dot = false;
    } else {
      return false;
    }
  }
  return !last_dot;
}

// The comment that starts at text[pos] (a "("), nested ones and quoted pairs within: its
// text, pos moved past its ")". Nothing when it never closes.
std::optional<std::string> read_comment(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '(') return std::nullopt;
  std::string out;
  std::size_t depth = 0;
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (c == '(') {
      if (depth++ > 0) out += c;
    } else if (c == ')') {
      if (--depth == 0) {
        pos = i + 1;
        return out;
      }
      out += c;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Words alone, without address, brackets, quotes or comments: the part before an unquoted
// comma of a display name ("Dupont, Jean <j@x.example>"), as many mailers write it.
bool is_bare_phrase(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return false;
  for (char c : text) {
    if (c == '@' || (!is_atext(c) && !is_blank(c) && c != '.')) return false;
  }
  return true;
}

// What follows an address, when it is only blanks and comments (the old "address (Name)"
// form): the comments' texts. Nothing when anything else follows.
std::optional<std::string> trailing_comments(std::string_view text, std::size_t pos) {
  std::string out;
  while (pos < text.size()) {
    if (is_blank(text[pos])) {
      ++pos;
      continue;
    }
    const auto comment = read_comment(text, pos);
    if (!comment) return std::nullopt;
    if (!out.empty()) out += ' ';
    out += trim_white_space(*comment);
  }
  return out;
}

// A group's name (RFC 6854): words, quoted strings and comments, something in them.
bool is_group_name(std::string_view text) {
  bool words = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (c == '"') {
      if (!read_quoted_string(text, pos)) return false;
      words = true;
    } else if (c == '(') {
      if (!read_comment(text, pos)) return false;
    } else if (is_atext(c) || c == '.') {
      words = true;
      ++pos;
    } else if (is_blank(c)) {
      ++pos;
    } else {
      return false;
    }
  }
  return words;
}

// One member of an address list: a mailbox read whole, or the text of one that does not read.
struct Member {
  std::optional<Mailbox> mailbox;
  std::string_view text;
};

struct ReadList {
  std::vector<Member> members;
  bool group = false;  // a group was read, maybe an empty one
};

// Reads a list member by member. Commas split it outside quotes, comments and angle brackets;
// a group's name ends at its colon and its members at its semicolon.
class ListReader {
 public:
  // No group starts at or after `no_group_from`.
  explicit ListReader(std::string_view text, std::size_t no_group_from = std::string_view::npos)
      : m_text(text), m_no_group_from(no_group_from) {}

  ReadList read() {
    bool quoted = false;
    bool angle = false;
    std::size_t comments = 0;
    for (std::size_t i = 0; i < m_text.size(); ++i) {
      const char c = m_text[i];
      if (c == '\\' && (quoted || comments > 0)) {
        ++i;
      } else if (quoted) {
        quoted = c != '"';
      } else if (c == '"' && comments == 0) {
        quoted = true;
      } else if (c == '(') {
        ++comments;
      } else if (c == ')' && comments > 0) {
        --comments;
      } else if (comments > 0) {
        continue;
      } else if (c == '<' || c == '>') {
        angle = c == '<';
      } else if (angle) {
        continue;
      } else if (c == ',') {
        end_member(i, false);
      } else if (c == ':' && !m_in_group && !m_after_group && m_phrase.empty() &&
                 m_start < m_no_group_from && begins_group(i)) {
        m_in_group = true;
        m_group_start = m_start;
        m_out.group = true;
        m_start = i + 1;
      } else if (c == ';' && m_in_group) {
        end_member(i, true);
        m_in_group = false;
        m_after_group = true;
      }
    }
    if (quoted || comments > 0 || angle) {
      // Nothing after an open quote, comment or bracket reads.
      unread(m_phrase.empty() ? m_start : m_phrase_start, m_text.size());
      m_phrase.clear();
    } else {
      end_member(m_text.size(), true);
    }
    // A group never closed was no group: a colon within a name ("Re: Dan <d@x>") is read as
    // it was before groups were.
    if (m_in_group) return ListReader(m_text, m_group_start).read();
    return std::move(m_out);
  }

 private:
  // Whether the colon at `colon` ends a group's name. Once the text before one colon is no
  // name, none that goes on past it is: each member is looked at once, however many colons.
  bool begins_group(std::size_t colon) {
    if (m_start == m_no_name_from) return false;
    if (is_group_name(m_text.substr(m_start, colon - m_start))) return true;
    m_no_name_from = m_start;
    return false;
  }

  void unread(std::size_t from, std::size_t to) {
    const std::string_view text = trim_white_space(m_text.substr(from, to - from));
    if (!text.empty()) m_out.members.push_back({std::nullopt, text});
  }

  // The member from m_start to `end`; `last` when no member follows it in its list or group.
  void end_member(std::size_t end, bool last) {
    const std::size_t start = m_start;
    m_start = end + 1;
    const std::string_view piece = m_text.substr(start, end - start);
    if (m_after_group) {
      // After a group's semicolon only blanks and comments stand before the next comma.
      m_after_group = false;
      if (!trailing_comments(piece, 0)) unread(start, end);
      return;
    }
    // An empty member of the obsolete list.
    if (trailing_comments(piece, 0)) {
      if (last && !m_phrase.empty()) {
        unread(m_phrase_start, end);
        m_phrase.clear();
      }
      return;
    }
    auto mailbox = parse_mailbox(piece);
    if (!mailbox && !last && is_bare_phrase(piece)) {
      if (m_phrase.empty()) m_phrase_start = start;
      m_phrase += std::string(trim_white_space(piece)) + ", ";
      return;
    }
    // Words before a comma name only an address in brackets: "Dupont, jean@x" stays unread.
    if (!mailbox || (!m_phrase.empty() && piece.find('<') == std::string_view::npos)) {
      unread(m_phrase.empty() ? start : m_phrase_start, end);
      m_phrase.clear();
      return;
    }
    if (!m_phrase.empty()) {
      mailbox->name = mailbox->name.empty() ? m_phrase.substr(0, m_phrase.size() - 2)
                                            : m_phrase + mailbox->name;
      m_phrase.clear();
    }
    m_out.members.push_back({std::move(*mailbox), piece});
  }

  std::string_view m_text;
  std::size_t m_no_group_from;
  std::size_t m_no_name_from = std::string_view::npos;
  ReadList m_out;
  std::size_t m_start = 0;
  // Words before an unquoted comma, waiting for the "Name <address>" they begin.
  std::string m_phrase;
  std::size_t m_phrase_start = 0;
  bool m_in_group = false;
  std::size_t m_group_start = 0;
  bool m_after_group = false;
};

// A field's value unfolded, its raw 8-bit text read as header text is (UTF-8, else
// Windows-1252), before any address is read.
std::string as_text(std::string_view field) { return to_utf8(unfold(field), ""); }

Mailbox shown_mailbox(Mailbox mailbox) {
  mailbox.name = shown_name(decode_header_text(mailbox.name));
  return mailbox;
}

}  // namespace

std::string unfold(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!is_line_break(value[i])) {
      out += value[i];
      continue;
    }
    std::size_t end = i;
    while (end < value.size() && is_line_break(value[end])) ++end;
    // A run of line breaks that no blank follows stays, walked once.
    if (end >= value.size() || !is_blank(value[end])) out += value.substr(i, end - i);
    i = end - 1;
  }
  return out;
}

std::string decode_header_text(std::string_view value) {
  const std::string text = unfold(value);
  WordReader words(text);
  std::string out;
  // The bytes of the last encoded words of one charset, read together once they end.
  std::string pending;
  std::string_view pending_charset;
  bool in_words = false;
  const auto flush = [&] {
    if (in_words) out += to_utf8(pending, pending_charset);
    pending.clear();
    in_words = false;
  };
  std::size_t done = 0;
  for (std::size_t pos = text.find("=?"); pos != std::string::npos;
       pos = text.find("=?", pos + 1)) {
    auto word = words.at(pos);
    if (!word) continue;
    const std::string_view between = std::string_view(text).substr(done, pos - done);
    if (!(in_words && only_blanks(between))) {
      flush();
      out += to_utf8(between, "");
    } else if (!ascii_iequals(word->charset, pending_charset) ||
               reads_each_word_alone(word->charset)) {
      flush();
    }
    pending += word->bytes;
    pending_charset = word->charset;
    in_words = true;
    done = word->end;
    pos = word->end - 1;
  }
  flush();
  out += to_utf8(std::string_view(text).substr(done), "");
  return out;
}

std::string read_subject(std::string_view field) {
  const std::string text = decode_header_text(field);
  const std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t\r\n") + 1 - begin);
}

std::optional<Mailbox> parse_mailbox(std::string_view input) {
  const std::string valid = make_valid_utf8(input);
  std::string_view text = trim_white_space(valid);
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  // A bare address, then only comments: no room for an angle bracket or a second address.
  if (text.find('<') == std::string_view::npos && text.find('>') == std::string_view::npos) {
    std::size_t end = 0;
    if (text.starts_with('"') && !read_quoted_string(text, end)) return std::nullopt;
    while (end < text.size() && !is_blank(text[end]) && text[end] != '(') ++end;
    const auto comments = trailing_comments(text, end);
    if (!comments || !is_addr_spec(text.substr(0, end))) return std::nullopt;
    return Mailbox{*comments, std::string(text.substr(0, end))};
  }
  // Name <address>: the name is words and quoted strings; the only "<" outside quotes opens
  // the address, and nothing follows its ">".
  std::string name;
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] != '<') {
    const char c = text[pos];
    if (c == '"') {
      auto quoted = read_quoted_string(text, pos);
      if (!quoted) return std::nullopt;
      name += *quoted;
    } else if (c == '>' || c == ',' || c == ';') {
      return std::nullopt;
    } else {
      name += c;
      ++pos;
    }
  }
  if (pos >= text.size()) return std::nullopt;
  const std::size_t close = text.find('>', pos);
  if (close == std::string_view::npos) return std::nullopt;
  // Blanks may stand around the address within its brackets.
  const std::string_view address = trim_white_space(text.substr(pos + 1, close - pos - 1));
  if (!is_addr_spec(address) || !trailing_comments(text, close + 1)) return std::nullopt;
  return Mailbox{std::string(trim_white_space(name)), std::string(address)};
}

std::optional<AddressList> parse_mailbox_list(std::string_view text) {
  ReadList read = ListReader(text).read();
  AddressList out;
  for (Member& member : read.members) {
    if (!member.mailbox) return std::nullopt;
    out.push_back(std::move(*member.mailbox));
  }
  if (out.empty() && !read.group) return std::nullopt;
  return out;
}

std::optional<Mailbox> parse_typed_mailbox(std::string_view text) {
  ReadList read = ListReader(text, 0).read();
  std::optional<Mailbox> out;
  for (Member& member : read.members) {
    if (!member.mailbox || out) return std::nullopt;
    out = std::move(member.mailbox);
  }
  return out;
}

AddressList read_senders(const std::vector<std::string_view>& fields) {
  if (fields.empty()) return {};
  const std::string first = as_text(fields.front());
  if (fields.size() == 1) {
    if (auto read = parse_mailbox_list(first); read && !read->empty()) {
      for (Mailbox& mailbox : *read) mailbox = shown_mailbox(std::move(mailbox));
      return std::move(*read);
    }
  }
  return {{shown_name(decode_header_text(trim_white_space(first))), ""}};
}

AddressList read_recipients(std::string_view field) {
  const std::string text = as_text(field);
  ReadList read = ListReader(text).read();
  AddressList out;
  for (Member& member : read.members) {
    if (member.mailbox) {
      out.push_back(shown_mailbox(std::move(*member.mailbox)));
    } else {
      out.push_back({shown_name(decode_header_text(member.text)), ""});
    }
  }
  return out;
}

std::string shown_name(std::string_view name) {
  // Each byte gives at most one three-byte character: nothing is ever cut.
  return shown_text(name, name.size() * 3);
}

namespace {

// Hands each parameter of an unfolded MIME header value to `take(attribute, value)`, quotes
// removed, until `take` answers true or a parameter does not read.
template <typename Take>
void walk_parameters(std::string_view text, Take take) {
  std::size_t pos = text.find(';');
  while (pos != std::string::npos && pos < text.size()) {
    const std::size_t start = pos + 1;
    std::size_t equals = start;
    while (equals < text.size() && text[equals] != '=' && text[equals] != ';') ++equals;
    if (equals >= text.size()) return;
    pos = equals;
    if (text[equals] == ';') continue;
    const std::string_view attribute = trim_white_space(text.substr(start, equals - start));
    std::size_t value_start = equals + 1;
    while (value_start < text.size() && is_blank(text[value_start])) ++value_start;
    std::optional<std::string> found;
    if (value_start < text.size() && text[value_start] == '"') {
      pos = value_start;
      found = read_quoted_string(text, pos);
      if (!found) return;
      pos = text.find(';', pos);
    } else {
      pos = text.find(';', value_start);
      found = std::string(
          trim_white_space(text.substr(value_start, std::min(pos, text.size()) - value_start)));
    }
    if (take(attribute, std::move(*found))) return;
  }
}

}  // namespace

std::optional<std::string> plain_parameter(std::string_view value, std::string_view name) {
  const std::string text = unfold(value);
  std::optional<std::string> out;
  walk_parameters(text, [&](std::string_view attribute, std::string found) {
    if (!ascii_iequals(attribute, name)) return false;
    out = std::move(found);
    return true;
  });
  return out;
}

std::optional<std::string> extended_parameter(std::string_view value, std::string_view name) {
  struct Piece {
    std::uint32_t number;
    bool escaped;
    std::string text;
  };
  std::vector<Piece> pieces;
  const std::string text = unfold(value);
  walk_parameters(text, [&](std::string_view attribute, std::string found) {
    if (attribute.size() <= name.size() || attribute[name.size()] != '*' ||
        !ascii_iequals(attribute.substr(0, name.size()), name)) {
      return false;
    }
    std::string_view section = attribute.substr(name.size() + 1);
    // "name*" alone is one escaped piece; "name*3" a piece as written, "name*3*" escaped.
    const bool escaped = section.empty() || section.back() == '*';
    if (!section.empty() && section.back() == '*') section.remove_suffix(1);
    std::uint32_t number = 0;
    if (!section.empty() &&
        std::from_chars(section.data(), section.data() + section.size(), number).ptr !=
            section.data() + section.size()) {
      return false;
    }
    pieces.push_back({number, escaped, std::move(found)});
    return false;
  });
  if (pieces.empty()) return std::nullopt;
  // Pieces may come in any order; a number given twice keeps its first piece.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.number < b.number; });
  pieces.erase(std::unique(pieces.begin(), pieces.end(),
                           [](const Piece& a, const Piece& b) { return a.number == b.number; }),
               pieces.end());
  // Some mailers write an encoded word into pieces as written: each run of such pieces reads
  // as header text once joined, each run of escaped ones in the named charset.
  std::string charset;
  std::string out;
  std::string run;
  const auto end_run = [&](bool escaped) {
    out += escaped ? to_utf8(run, charset) : decode_header_text(run);
    run.clear();
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i].text;
    if (i > 0 && pieces[i].escaped != pieces[i - 1].escaped) end_run(pieces[i - 1].escaped);
    if (!pieces[i].escaped) {
      run += piece;
      continue;
    }
    // Only the first piece names its charset and language: charset'language'text.
    if (i == 0) {
      const std::size_t first = piece.find('\'');
      const std::size_t second =
          first == std::string_view::npos ? first : piece.find('\'', first + 1);
      if (second != std::string_view::npos) {
        charset = std::string(piece.substr(0, first));
        piece.remove_prefix(second + 1);
      }
    }
    run += decode_hex_escapes(piece, '%');
  }
  end_run(pieces.back().escaped);
  return out;
}

std::vector<std::string_view> header_fields(std::string_view block, std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t value_start = std::string_view::npos;
  const auto end_field = [&](std::size_t end) {
    if (value_start == std::string_view::npos) return;
    std::string_view value = block.substr(value_start, end - value_start);
    while (!value.empty() && is_line_break(value.back())) value.remove_suffix(1);
    out.push_back(value);
    value_start = std::string_view::npos;
  };
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t newline = block.find('\n', pos);
    if (newline == std::string_view::npos) newline = block.size();
    std::string_view line = block.substr(pos, newline - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    if (!is_blank(line.front())) {
      end_field(pos);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          ascii_iequals(trim_white_space(line.substr(0, colon)), name)) {
        value_start = pos + colon + 1;
      }
    }
    pos = newline + 1;
  }
  end_field(std::min(pos, block.size()));
  return out;
}

}  // namespace ovmail::mime
