// Any bytes through the mbox reader, whole and cut in two: the same messages. The same bytes as
// the content of one message, through the writer and back: that one message, its lines ended
// by CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backup/mbox.h"

namespace {

struct Message {
  std::string bytes;
  bool seen = false;
  bool operator==(const Message&) const = default;
};

std::vector<Message> read(std::string_view text, std::size_t cut) {
  std::vector<Message> messages;
  ovmail::backup::MboxReader reader(
      {[&] { messages.emplace_back(); },
       [&](std::string_view bytes) { messages.back().bytes += bytes; },
       [&](bool seen) { messages.back().seen = seen; }});
  reader.feed(text.substr(0, cut));
  reader.feed(text.substr(cut));
  reader.finish();
  return messages;
}

// The content as a restore gives it back: lines cut at LF, each without one CR at its end,
// joined by CR LF.
std::string with_crlf(std::string_view content) {
  std::string out;
  for (;;) {
    const std::size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += line;
    if (lf == std::string_view::npos) return out;
    out += "\r\n";
    content.remove_prefix(lf + 1);
  }
}

// A "Status: " line in the header part is the reader's, not content.
bool has_status_header(std::string_view content) {
  for (;;) {
    const std::size_t lf = content.find('\n');
    const std::string_view line = content.substr(0, lf);
    if (line.empty() || line == "\r") return false;
    if (line.starts_with("Status: ")) return true;
    if (lf == std::string_view::npos) return false;
    content.remove_prefix(lf + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  if (read(text, cut) != read(text, size)) std::abort();

  // A line that ends in two CRs keeps neither: the writer drops one and the reader, which also
  // reads files with CR LF line ends, the other.
  if (has_status_header(text) || text.find("\r\r\n") != std::string_view::npos ||
      text.ends_with("\r\r")) {
    return 0;
  }
  std::string file;
  ovmail::backup::MboxWriter writer([&](std::string_view bytes) { file += bytes; });
  const bool seen = size > 0 && data[size - 1] % 2 == 1;
  writer.begin("Tue Mar 05 14:07:09 2024", seen);
  writer.write(text.substr(0, cut));
  writer.write(text.substr(cut));
  writer.end();
  const std::vector<Message> back = read(file, file.size() / 2);
  if (back.size() != 1 || back[0] != Message{with_crlf(text), seen}) std::abort();
  return 0;
}
