#include "imap/utf7.h"

#include <cstdint>
#include <vector>

namespace ovmail::imap {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabet_index(char c) {
  auto pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Next code point of UTF-8 text, or -1 when the bytes are not valid UTF-8.
std::int32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  int extra = 0;
  std::int32_t cp = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    return -1;
  }
  if (pos + extra >= text.size()) return -1;
  for (int i = 1; i <= extra; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  static constexpr std::int32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  pos += extra + 1;
  return cp;
}

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void flush_base64(std::string& out, std::vector<std::uint16_t>& units) {
  if (units.empty()) return;
  out.push_back('&');
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint16_t unit : units) {
    bits = (bits << 16) | unit;
    count += 16;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 0x3F]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
  out.push_back('-');
  units.clear();
}

}  // namespace

std::optional<std::string> encode_mutf7(std::string_view utf8) {
  std::string out;
  std::vector<std::uint16_t> units;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    std::int32_t cp = next_code_point(utf8, pos);
    if (cp < 0) return std::nullopt;
    if (cp >= 0x20 && cp <= 0x7E) {
      flush_base64(out, units);
      out += cp == '&' ? "&-" : std::string(1, static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 | (v >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  flush_base64(out, units);
  return out;
}

std::optional<std::string> decode_mutf7(std::string_view mutf7) {
  std::string out;
  std::size_t pos = 0;
  while (pos < mutf7.size()) {
    char c = mutf7[pos];
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      ++pos;
      continue;
    }
    std::size_t end = mutf7.find('-', pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == pos + 1) {
      out.push_back('&');
      pos = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int count = 0;
    std::uint32_t high = 0;  // a pending high surrogate
    bool any = false;
    for (std::size_t i = pos + 1; i < end; ++i) {
      int value = alphabet_index(mutf7[i]);
      if (value < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      count += 6;
      if (count < 16) continue;
      count -= 16;
      std::uint32_t unit = (bits >> count) & 0xFFFF;
      any = true;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (high) return std::nullopt;
        high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (!high) return std::nullopt;
        put_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
      } else {
        if (high || (unit >= 0x20 && unit <= 0x7E)) return std::nullopt;
        put_utf8(out, unit);
      }
    }
    // Leftover bits must be zero padding shorter than one unit.
    if (!any || high || count >= 6 || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
    pos = end + 1;
  }
  return out;
}

}  // namespace ovmail::imap
