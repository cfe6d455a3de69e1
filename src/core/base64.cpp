/*
 * Encodes bytes to base64 through OpenSSL and decodes base64 strictly. A table built at compile
 * time from the alphabet marks the valid characters. Decoding refuses text whose length is not a
 * multiple of four, any other character before the padding, and stray bits before the padding, all
 * before OpenSSL reads it.
 */
#include "core/base64.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>

namespace ovmail {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its index in the alphabet, or -1 when it is not a base64 character.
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
  // Four characters for every three bytes, rounded up, plus one for the NUL that EVP_EncodeBlock
  // writes.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // OpenSSL's decoder skips white space and reads bits past the last byte: what it would let
  // through is refused here first.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i + padding < text.size(); ++i) {
    if (kDecoding[static_cast<unsigned char>(text[i])] < 0) return std::nullopt;
  }
  if (padding > 0) {
    const auto last = kDecoding[static_cast<unsigned char>(text[text.size() - padding - 1])];
    // One '=' leaves two unused low bits and two leave four; refusing any set bit gives each byte
    // string a single spelling.
    if ((last & (padding == 2 ? 0x0F : 0x03)) != 0) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size())) < 0) {
    return std::nullopt;
  }
  // Padding decodes as zero bytes, so "QQ==" yields 3 bytes and is cut to 1.
  out.resize(out.size() - padding);
  return out;
}

}  // namespace ovmail
