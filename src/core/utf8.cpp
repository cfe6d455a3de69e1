/*
 * Decodes, checks, repairs, trims and cuts UTF-8 text by hand. next_code_point is the one decoder:
 * is_valid_utf8, make_valid_utf8, the trims and shown_text all walk text through it, and because
 * it yields each bad byte alone as U+FFFD, any input can be walked to its end. cut_utf8 and
 * without_cut_character work on lead and continuation bytes instead. read_quoted_string and the
 * ASCII helpers never decode at all.
 */
#include "core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ovmail {

// The code point's size picks the length: U+00E9 is below 0x800, so it becomes two bytes, 0xC0|3
// and 0x80|0x29, that is C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the run of spaces of various widths.
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // pos must be below text.size(): the lead byte is read without a bounds check.
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  // Continuation bytes used as leads, 0xC0 and 0xC1 (which could only start overlong forms) and
  // 0xF5 and up get no length, and so come out as U+FFFD.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, minimum = 0x10000;
  }
  // A bad lead or a sequence running past the end consumes only its first byte, so the bytes after
  // it get their own turn.
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (next & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0, below 0x800), values past U+10FFFF (F4 90 80 80
  // gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += length;
  return c;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    // Decodes from a copy of pos, so the first non-space character is not consumed.
    if (!is_white_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  // An ASCII byte is a character of its own: a text that ends in one needs no walk.
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) {
    if (!is_white_space(static_cast<unsigned char>(text.back()))) return text;
    text.remove_suffix(1);
  }
  // Walk forward, remembering where the last non-space character ended.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    // pos has already moved past the character, so end marks the byte after the last non-space
    // character; a rest of spaces leaves end at 0 and the result empty.
    if (!is_white_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // The sizes are compared first, so std::equal never reads past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // ASCII, nearly all of a protocol's text, eight bytes at a time.
    std::uint64_t word = 0;
    if (pos + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      // Any byte with its top bit set ends the fast path, and the bytes from pos are then checked
      // one at a time.
      if ((word & 0x8080808080808080u) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // A real U+FFFD takes three bytes; one byte means the sequence was broken.
    if (next_code_point(text, pos) == 0xFFFD && pos - start == 1) return false;
  }
  return true;
}

std::string make_valid_utf8(std::string_view text) {
  // A valid text is copied as it is. Otherwise each bad byte grows by two, into U+FFFD's three
  // bytes, and the 16 spare bytes reserved cover only a few of these before the string grows.
  if (is_valid_utf8(text)) return std::string(text);
  std::string result;
  result.reserve(text.size() + 16);
  for (std::size_t pos = 0; pos < text.size();) append_utf8(result, next_code_point(text, pos));
  return result;
}

std::string shown_text(std::string_view text, std::size_t limit) {
  std::string out;
  // A cut text needs no more than this of its start (each byte at most one U+FFFD).
  const std::string_view start = text.substr(0, limit * 2 + 8);
  for (std::size_t pos = 0; pos < start.size();) {
    const char32_t c = next_code_point(start, pos);
    // Controls, C1 ones (NEL) included, and the line and paragraph separators would break the
    // line where the text is shown.
    const bool breaks = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    append_utf8(out, breaks ? U' ' : c);
  }
  std::string_view shown = trim_white_space(out);
  // Trimming comes first, so trailing blanks do not count against the limit.
  if (shown.size() <= limit) return std::string(shown);
  // The cut part is trimmed again so that no blank sits before the ellipsis. The ellipsis adds
  // three bytes past limit: with limit 10, the result can be 13 bytes.
  return std::string(trim_white_space(cut_utf8(shown, limit))) + "…";
}

std::string_view cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view without_cut_character(std::string_view text) {
  if (is_valid_utf8(text)) return text;
  // A character is at most four bytes: its start is among the last three.
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    // Continuation bytes are skipped to reach the lead of the last character.
    if ((byte & 0xC0) == 0x80) continue;
    const std::string_view rest = text.substr(0, text.size() - back);
    // Drops the tail only when it starts with a lead byte (0xC0 and up) and all before it is
    // valid: "ab" followed by E2 82 gives "ab". An ASCII last byte, or a fault further back,
    // returns the text whole.
    return byte >= 0xC0 && is_valid_utf8(rest) ? rest : text;
  }
  return text;
}

std::optional<std::string> read_quoted_string(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    // A backslash as the last byte is kept as an ordinary character, and the string then never
    // closes.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i];
    } else if (text[i] == '"') {
      // pos moves only on success; when nothing is returned, pos stays at the opening quote.
      pos = i + 1;
      return out;
    } else {
      out += text[i];
    }
  }
  return std::nullopt;
}

}  // namespace ovmail
