#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mime/message.h"

// Attachments of stored messages, by the index the reader shows them under.
namespace ovmail::message {

struct AttachmentBytes {
  std::string name;   // as the message names it, "piece-jointe" when it has none; not yet safe
  std::string bytes;  // transfer encoding undone, no charset conversion
  // What a forward keeps of the part: its own type and charset, and whether it had a name.
  mime::MediaType type;
  std::string charset;
  bool named = true;
};

// Attachment number `index` of the raw message: the blocking work of `attachment_bytes`.
// Throws ovmail::Error with "Message illisible" or "Pièce jointe introuvable".
AttachmentBytes attachment_bytes_task(std::string_view raw, std::uint64_t index);
AttachmentBytes attachment_bytes_task(std::shared_ptr<const std::string> raw, std::uint64_t index);
// The same for a message already parsed.
AttachmentBytes attachment_of(const mime::Message& message, std::uint64_t index);

// Sub-folders of private_temp_dir() for an opened attachment ("{uid}-{index}") and for a
// dragged one ("glisser-{uid}-{index}").
std::string open_folder_name(std::uint32_t uid, std::uint64_t index);
std::string drag_folder_name(std::uint32_t uid, std::uint64_t index);

// A file name made from a name found in a message: no path separator, control or character
// that file systems refuse, no white space at the ends, no dots at the end, at most 255
// bytes (the extension kept), never "", "." or ".."; "piece-jointe" when nothing is left.
std::string attachment_file_name(std::string_view name);

}  // namespace ovmail::message
