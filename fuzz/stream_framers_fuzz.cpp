// Any bytes through the stream framers, whole and cut at a point the input chooses, then ended:
// no crash, no sanitizer report, the same frames either way, valid UTF-8 out of the event and
// JSON framers, and no frame past its cap after any replacement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/utf8.h"
#include "net/framers.h"

namespace {

using ovmail::net::HttpError;
constexpr std::size_t kCap = 256;

template <class Framer, class Frame>
std::vector<std::string> frames(std::string_view bytes, std::size_t cut, Frame frame) {
  Framer framer(kCap);
  std::vector<std::string> out;
  const auto take = [&](const auto& value) {
    out.push_back(frame(value));
    return std::optional<HttpError>();
  };
  for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    if (auto failure = framer.feed(piece, take)) {
      out.push_back("error " + failure->text);
      return out;
    }
  }
  // The stream's end: the event framer hands over a last event without its blank line.
  if constexpr (requires { framer.finish(take); }) {
    if (auto failure = framer.finish(take)) out.push_back("error " + failure->text);
  }
  return out;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t at = std::min(cut, bytes.size());

  const auto line = [](std::string_view text) {
    check(text.size() <= kCap);
    return std::string(text);
  };
  check((frames<ovmail::net::LineFramer>(bytes, at, line) ==
         frames<ovmail::net::LineFramer>(bytes, 0, line)));

  const auto event = [](const ovmail::net::SseEvent& e) {
    check(ovmail::is_valid_utf8(e.data) && ovmail::is_valid_utf8(e.type));
    check(e.data.size() <= kCap);
    return e.type + "\n" + e.id + "\n" + e.data;
  };
  check((frames<ovmail::net::SseFramer>(bytes, at, event) ==
         frames<ovmail::net::SseFramer>(bytes, 0, event)));

  const auto json = [](const ovmail::net::JsonLine& l) {
    check(ovmail::is_valid_utf8(l.text));
    check(l.text.size() <= kCap);
    return std::string(l.text) + (ovmail::parse_json(l.text) ? "+" : "-");
  };
  check((frames<ovmail::net::JsonLinesFramer>(bytes, at, json) ==
         frames<ovmail::net::JsonLinesFramer>(bytes, 0, json)));
  return 0;
}
