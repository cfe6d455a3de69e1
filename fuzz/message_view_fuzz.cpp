// Any bytes through the reading functions: no crash, no sanitizer report, only the declared
// error, valid UTF-8 in every JSON text, and attachment numbers that agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "message/attachments.h"
#include "message/draft.h"
#include "message/reply.h"
#include "message/view.h"

using namespace ovmail::message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  try {
    const ovmail::mime::Message message = parse_or_throw(raw);
    const MessageView view = make_message_view(message);
    // The default writer throws on invalid UTF-8.
    (void)to_json(view).dump();
    for (std::size_t i = 0; i < view.attachments.size(); ++i) {
      const AttachmentBytes attachment = attachment_of(message, i);
      if (attachment.bytes.size() != view.attachments[i].size) std::abort();
      const std::string file = attachment_file_name(attachment.name);
      if (file.empty() || file == "." || file == ".." || file.size() > 255 ||
          file.find('/') != std::string::npos) {
        std::abort();
      }
    }
    (void)to_json(build_reply_context("replyAll", "me@example.org", raw)).dump();
    (void)to_json(build_reply_context("forward", "me@example.org", raw)).dump();
    (void)to_json(read_draft(raw).context).dump();
  } catch (const ovmail::Error& error) {
    if (std::string_view(error.what()) != "Message illisible") std::abort();
  }
  return 0;
}
