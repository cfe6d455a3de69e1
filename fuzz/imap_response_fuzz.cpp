// libFuzzer target: server bytes through the framing and the grammar, cut at the places the
// input itself chooses, as a network would cut them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imap/parser.h"
#include "imap/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces fed to the reader (1..256 bytes).
  std::size_t piece = std::size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ovmail::imap::ReaderLimits limits;
  limits.max_line = 4096;
  limits.max_small_literal = 4096;
  limits.max_body = 65536;
  ovmail::imap::ResponseReader reader(limits);
  // An odd first byte reads large FETCH responses over, the room left to the command following
  // the piece size.
  if (data[0] % 2 == 1) reader.read_over_large_fetches(std::uint64_t{piece} * 32);
  while (!input.empty()) {
    std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    reader.feed(chunk);
    for (;;) {
      auto next = reader.next();
      if (next.state == ovmail::imap::ResponseReader::State::Error) return 0;
      if (next.state == ovmail::imap::ResponseReader::State::NeedMore) break;
      if (next.state == ovmail::imap::ResponseReader::State::Skipped) {
        if (!next.error.too_large || !next.response.empty()) __builtin_trap();
        continue;
      }
      auto parsed = ovmail::imap::parse_response(next.response);
      if (parsed) {
        std::string text = ovmail::imap::debug_string(parsed.value());
        if (text.empty()) __builtin_trap();
        if (auto* fetch = std::get_if<ovmail::imap::FetchData>(&parsed.value())) {
          if (fetch->internal_date) ovmail::imap::parse_date_time(*fetch->internal_date);
        }
      } else if (parsed.error().offset > next.response.size()) {
        __builtin_trap();  // a fault must lie inside the response
      }
    }
  }
  return 0;
}
