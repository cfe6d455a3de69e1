/*
 * Base64 with '+', '/' and '=' padding. The encoder packs three bytes into 24 bits and writes four
 * 6-bit digits. The decoder reverses this through a table built at compile time. It accepts only
 * the text the encoder would write: a length that is a multiple of four, padding only at the end,
 * and unused bits set to zero.
 */
#include "settings/base64.h"

#include <array>
#include <cstdint>

namespace ovmail::settings {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1, which the decoder rejects.
constexpr std::array<std::int8_t, 256> decoding_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kDecoding = decoding_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                      static_cast<unsigned char>(bytes[i + 1]) << 8 |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left. "Ma" gives the digits 010011 010110 000100, so "TWE=", and a
    // single byte ends in "==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // The trailing '=' signs set how many digits of the last quartet count; the size is a multiple
  // of four here, so text[size - 2] exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding positions read as zero; an '=' elsewhere, or any character outside the alphabet,
      // reads as -1 and fails.
      std::int8_t value = k < digits ? kDecoding[static_cast<unsigned char>(text[i + k])] : 0;
      if (value < 0) return std::nullopt;
      n = n << 6 | static_cast<std::uint32_t>(value);
    }
    out += static_cast<char>(n >> 16);
    if (digits > 2) out += static_cast<char>((n >> 8) & 255);
    if (digits > 3) out += static_cast<char>(n & 255);
    // The bits that no whole byte takes must be zero, so that each text has one decoding.
    if ((digits == 2 && (n & 0xFFFF) != 0) || (digits == 3 && (n & 0xFF) != 0)) {
      // "TWF=" leaves 0x40 in the low byte and is refused, while "TWE=" decodes to "Ma".
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace ovmail::settings
