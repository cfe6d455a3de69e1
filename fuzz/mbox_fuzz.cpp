// Any bytes through the mbox reader, whole and cut in two: the same messages, announced body
// lengths believed alike. The same bytes as
// the content of one message, through the writer and back: that one message byte for byte with
// its flags, but for bare LFs, which gain a CR.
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
  std::vector<std::string> flags;
  bool operator==(const Message&) const = default;
};

std::vector<Message> read(std::string_view text, std::size_t cut) {
  std::vector<Message> messages;
  ovmail::backup::MboxReader reader(
      {[&] { messages.emplace_back(); },
       [&](std::string_view bytes) { messages.back().bytes += bytes; },
       [&](const ovmail::backup::MboxReader::Message& m) { messages.back().flags = m.flags; },
       [&](std::uint64_t offset, std::size_t length) {
         return std::string(offset < text.size() ? text.substr(offset, length)
                                                 : std::string_view());
       }});
  reader.feed(text.substr(0, cut));
  reader.feed(text.substr(cut));
  reader.finish();
  return messages;
}

// The content as a restore gives it back: every LF ends its line with CR LF, a bare LF gains
// its CR.
std::string with_crlf(std::string_view content) {
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) out += '\r';
    out += content[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  if (read(text, cut) != read(text, size)) std::abort();

  std::string file;
  ovmail::backup::MboxWriter writer([&](std::string_view bytes) { file += bytes; });
  const unsigned bits = size > 0 ? data[size - 1] : 0;
  std::vector<std::string> flags;
  if (bits & 1) flags.emplace_back("\\Seen");
  if (bits & 2) flags.emplace_back("\\Answered");
  if (bits & 4) flags.emplace_back("\\Flagged");
  if (bits & 8) flags.emplace_back("$Label1");
  writer.begin("Tue Mar 05 14:07:09 2024", flags);
  writer.write(text.substr(0, cut));
  writer.write(text.substr(cut));
  writer.end();
  const std::vector<Message> back = read(file, file.size() / 2);
  if (back.size() != 1 || back[0] != Message{with_crlf(text), flags}) std::abort();
  return 0;
}
