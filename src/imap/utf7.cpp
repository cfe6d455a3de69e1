/*
 * Converts mailbox names between UTF-8 and IMAP's modified UTF-7. Printable ASCII is kept as is,
 * with "&" written "&-", and every other run becomes "&", then modified base64 of its big-endian
 * UTF-16 units, then "-". Encoding gathers a run's units and flushes them when printable ASCII or
 * the end of input arrives. Strict decoding refuses any input that breaks these rules, while
 * lenient decoding keeps what it can for display.
 */
#include "imap/utf7.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base64.h"
#include "core/utf8.h"

namespace ovmail::imap {
namespace {

// The UTF-16 units of a run, big-endian, in base64 with "," for "/" and no padding.
void flush_run(std::string& out, std::string& units) {
  // An empty run writes nothing, so two printable characters in a row need no "&...-".
  if (units.empty()) return;
  std::string run = base64_encode(units);
  while (!run.empty() && run.back() == '=') run.pop_back();
  std::replace(run.begin(), run.end(), '/', ',');
  out += '&' + run + '-';
  units.clear();
}

// The bytes of an encoded run (between "&" and "-"): modified base64 whose bits past the last
// whole byte are zero; nothing for anything else.
std::optional<std::string> run_bytes(std::string_view run) {
  // A length that leaves 1 after division by 4 cannot come from whole bytes, and "/" and "=" are
  // not part of this alphabet.
  if (run.find_first_of("/=") != std::string_view::npos || run.size() % 4 == 1) return std::nullopt;
  std::string text(run);
  std::replace(text.begin(), text.end(), ',', '/');
  // The run is padded to a multiple of 4: "AOk" becomes "AOk=", which decodes to 0x00 0xE9, that
  // is U+00E9.
  text.append((4 - text.size() % 4) % 4, '=');
  return base64_decode(text);
}

std::vector<char16_t> units_of(const std::string& bytes) {
  std::vector<char16_t> units;
  // A final odd byte is ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                          static_cast<unsigned char>(bytes[i + 1])));
  }
  return units;
}

bool is_high(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
char32_t pair(char16_t high, char16_t low) {
  // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// Strict: a whole number of units, surrogates in pairs, no printable ASCII.
bool append_strict(std::string& out, std::string_view run) {
  auto bytes = run_bytes(run);
  // An empty run or a run with an odd byte count is refused; the caller handles "&-" itself.
  if (!bytes || bytes->empty() || bytes->size() % 2 != 0) return false;
  const std::vector<char16_t> units = units_of(*bytes);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (is_high(units[i]) && i + 1 < units.size() && is_low(units[i + 1])) {
      append_utf8(out, pair(units[i], units[i + 1]));
      ++i;
    } else if (is_high(units[i]) || is_low(units[i]) || (units[i] >= 0x20 && units[i] <= 0x7E)) {
      return false;
    } else {
      append_utf8(out, units[i]);
    }
  }
  return true;
}

// Lenient: "=" padding allowed, a dangling byte dropped, a lone surrogate U+FFFD; a run that
// is not base64 adds nothing.
void append_lenient(std::string& out, std::string_view run) {
  while (!run.empty() && run.back() == '=') run.remove_suffix(1);
  // Padding was stripped first, so run_bytes does not refuse it.
  auto bytes = run_bytes(run);
  if (!bytes) return;
  const std::vector<char16_t> units = units_of(*bytes);
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (is_high(units[i]) && i + 1 < units.size() && is_low(units[i + 1])) {
      append_utf8(out, pair(units[i], units[i + 1]));
      ++i;
    } else {
      append_utf8(out, is_high(units[i]) || is_low(units[i]) ? 0xFFFD : units[i]);
    }
  }
}

}  // namespace

std::optional<std::string> encode_mutf7(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::nullopt;
  std::string out;
  std::string units;
  const auto add_unit = [&units](std::uint32_t unit) {
    // The high byte goes first, making the units big-endian.
    units += static_cast<char>(unit >> 8);
    units += static_cast<char>(unit & 0xFF);
  };
  for (std::size_t pos = 0; pos < utf8.size();) {
    const char32_t cp = next_code_point(utf8, pos);
    if (cp >= 0x20 && cp <= 0x7E) {
      flush_run(out, units);
      // A literal "&" is written "&-" so it cannot open a run.
      out += cp == '&' ? "&-" : std::string(1, static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      // Code points above U+FFFF are split into a high and a low surrogate.
      const std::uint32_t v = cp - 0x10000;
      add_unit(0xD800 | (v >> 10));
      add_unit(0xDC00 | (v & 0x3FF));
    } else {
      add_unit(cp);
    }
  }
  flush_run(out, units);
  return out;
}

std::optional<std::string> decode_mutf7_strict(std::string_view mutf7) {
  std::string out;
  std::size_t pos = 0;
  while (pos < mutf7.size()) {
    const char c = mutf7[pos];
    const auto byte = static_cast<unsigned char>(c);
    // Any byte outside printable ASCII, including every UTF-8 byte, makes the input invalid.
    if (byte < 0x20 || byte > 0x7E) return std::nullopt;
    if (c != '&') {
      out.push_back(c);
      ++pos;
      continue;
    }
    const std::size_t end = mutf7.find('-', pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    // "&-" stands for a literal "&".
    if (end == pos + 1) {
      out.push_back('&');
    } else if (!append_strict(out, mutf7.substr(pos + 1, end - pos - 1))) {
      return std::nullopt;
    }
    pos = end + 1;
  }
  return out;
}

std::string decode_mutf7(std::string_view mutf7) {
  std::string out;
  std::size_t pos = 0;
  while (pos < mutf7.size()) {
    const std::size_t amp = mutf7.find('&', pos);
    // With no "&" left, end is npos, so the rest is copied as is.
    const std::size_t end = amp == std::string_view::npos ? amp : mutf7.find('-', amp + 1);
    // An "&" without a closing "-" is also kept as it came, together with everything after it.
    if (end == std::string_view::npos) {
      out += mutf7.substr(pos);
      break;
    }
    out += mutf7.substr(pos, amp - pos);
    if (end == amp + 1) {
      out += '&';
    } else {
      append_lenient(out, mutf7.substr(amp + 1, end - amp - 1));
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace ovmail::imap
