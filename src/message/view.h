#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"

// A stored message prepared for the reader.
namespace ovmail::message {

struct AttachmentInfo {
  std::string name;  // "pièce jointe" when the part has none
  std::string mime;  // "type/subtype" as written; "" without a Content-Type header
  std::uint64_t size = 0;
  // A text part the body shows: it keeps its index, but the reader does not list it.
  bool inBody = false;
};

struct MessageView {
  std::string subject;
  std::string fromName;
  std::string fromAddress;
  std::string to;
  std::string cc;
  std::int64_t date = 0;  // milliseconds since the epoch, 0 without a readable Date
  std::string html;
  bool remoteImages = false;
  std::vector<AttachmentInfo> attachments;
};

// One AttachmentInfo per part position, in order; given Display::attachments (and its
// in_body), the position in the result is the attachment's index everywhere.
std::vector<AttachmentInfo> list_attachments(const mime::Message& message,
                                             const std::vector<std::size_t>& attachment_positions,
                                             const std::vector<bool>& in_body = {});

// The view of a parsed message.
MessageView make_message_view(const mime::Message& message);

// Parses the raw bytes and prepares them. Throws ovmail::Error("Message illisible") when the
// bytes hold no message; nothing else fails.
MessageView build_message_view(std::string_view raw);
// The same on shared bytes, which are read where they are instead of being copied.
MessageView build_message_view(std::shared_ptr<const std::string> raw);

// "inBody" is written only for a part the body shows, so that other lists read as before.
nlohmann::ordered_json to_json(const AttachmentInfo& info);

// The text, or JSON null for nothing.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text);
nlohmann::ordered_json to_json(const MessageView& view);

// Parses the raw bytes or throws ovmail::Error("Message illisible").
mime::Message parse_or_throw(std::string_view raw);
mime::Message parse_or_throw(std::shared_ptr<const std::string> raw);

}  // namespace ovmail::message
