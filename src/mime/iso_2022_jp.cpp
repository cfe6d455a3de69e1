#include "mime/iso_2022_jp.h"

#include <iconv.h>

#include <array>
#include <optional>
#include <utility>

#include "core/utf8.h"

namespace ovmail::mime {
namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The Windows-31J reading of every JIS X 0208 pair, by the Standard's pointer ((first - 0x21) *
// 94 + second - 0x21); 0 where it reads none. The pointer is the one Shift_JIS bytes name, so
// each pair reads as the Windows code page reads its Shift_JIS form, NEC row 13 and the IBM rows
// included.
const std::array<char32_t, 94 * 94>& jis0208_table() {
  static const auto table = [] {
    std::array<char32_t, 94 * 94> out{};
    const iconv_t cd = iconv_open("UTF-32LE", "CP932");
    if (cd == kNoConverter) return out;
    for (std::size_t pointer = 0; pointer < out.size(); ++pointer) {
      const std::size_t lead = pointer / 188;
      const std::size_t trail = pointer % 188;
      char sjis[2] = {static_cast<char>(lead < 0x1F ? 0x81 + lead : 0xC1 + lead),
                      static_cast<char>(trail < 0x3F ? 0x40 + trail : 0x41 + trail)};
      unsigned char read[8] = {};
      char* in = sjis;
      std::size_t in_left = sizeof sjis;
      char* target = reinterpret_cast<char*>(read);
      std::size_t target_left = sizeof read;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      const std::size_t result = iconv(cd, &in, &in_left, &target, &target_left);
      if (result == static_cast<std::size_t>(-1) || in_left != 0 || target_left != 4) continue;
      out[pointer] = static_cast<char32_t>(read[0] | read[1] << 8 | read[2] << 16 | read[3] << 24);
    }
    iconv_close(cd);
    return out;
  }();
  return table;
}

}  // namespace

std::string iso_2022_jp_to_utf8(std::string_view bytes) {
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  State state = State::Ascii;
  State output_state = State::Ascii;
  unsigned char lead = 0;
  // Set by an escape and unset by any character: two escapes in a row are an error.
  bool output = false;
  std::string out;
  out.reserve(bytes.size());
  const auto error = [&out] { append_utf8(out, 0xFFFD); };
  const auto& jis0208 = jis0208_table();
  for (std::size_t pos = 0;;) {
    const bool end = pos >= bytes.size();
    const int byte = end ? -1 : static_cast<unsigned char>(bytes[pos++]);
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        if (end) return out;
        if (byte == 0x1B) {
          state = State::EscapeStart;
          continue;
        }
        output = false;
        if (state == State::Ascii && byte <= 0x7F && byte != 0x0E && byte != 0x0F) {
          out += static_cast<char>(byte);
        } else if (state == State::Roman && byte <= 0x7F && byte != 0x0E && byte != 0x0F) {
          append_utf8(out, byte == 0x5C ? 0xA5 : byte == 0x7E ? 0x203E : byte);
        } else if (state == State::Katakana && byte >= 0x21 && byte <= 0x5F) {
          append_utf8(out, 0xFF61 - 0x21 + byte);
        } else if (state == State::LeadByte && byte >= 0x21 && byte <= 0x7E) {
          lead = static_cast<unsigned char>(byte);
          state = State::TrailByte;
        } else {
          error();
        }
        continue;
      case State::TrailByte:
        if (byte == 0x1B) {
          state = State::EscapeStart;
          error();
          continue;
        }
        state = State::LeadByte;
        if (byte >= 0x21 && byte <= 0x7E) {
          const char32_t c = jis0208[(lead - 0x21) * 94 + byte - 0x21];
          if (c != 0) {
            append_utf8(out, c);
            continue;
          }
        }
        error();
        continue;
      case State::EscapeStart:
        if (byte == 0x24 || byte == 0x28) {
          lead = static_cast<unsigned char>(byte);
          state = State::Escape;
          continue;
        }
        if (!end) --pos;  // read again in the state before the escape
        output = false;
        state = output_state;
        error();
        continue;
      case State::Escape: {
        const unsigned char escape = std::exchange(lead, 0);
        std::optional<State> next;
        if (escape == 0x28 && byte == 0x42) next = State::Ascii;
        if (escape == 0x28 && byte == 0x4A) next = State::Roman;
        if (escape == 0x28 && byte == 0x49) next = State::Katakana;
        if (escape == 0x24 && (byte == 0x40 || byte == 0x42)) next = State::LeadByte;
        if (next) {
          state = output_state = *next;
          if (std::exchange(output, true)) error();
          continue;
        }
        pos -= end ? 1 : 2;  // the escape's second byte, and this one, read again
        output = false;
        state = output_state;
        error();
        continue;
      }
    }
  }
}

}  // namespace ovmail::mime
