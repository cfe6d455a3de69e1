#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

// The message being written, as the composer hands it to save_draft and send_mail.
namespace ovmail::message {

// Where an attachment's bytes come from: a file on the disk, or an attachment of a stored
// message of the draft's account (by the reader's attachment index).
struct AttachSrc {
  enum class Kind { File, Message };
  Kind kind = Kind::File;
  std::string path;    // File
  std::string folder;  // Message
  std::uint32_t uid = 0;
  std::uint64_t index = 0;
};

// A stored message of the draft's account.
struct Origin {
  std::string folder;
  std::uint32_t uid = 0;
};

struct Draft {
  std::string account;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string html;  // the body, an HTML fragment
  std::vector<AttachSrc> attachments;
  // Kept from the first save to the sending; the drafts that carry it are replaced.
  std::string messageId;
  std::optional<std::string> inReplyTo;
  std::optional<std::string> references;
  std::optional<Origin> replyOf;  // the message this one answers
};

// Strict readers: keys in any order, unknown keys skipped, a key given twice, a missing one or a
// null where none is allowed refused. Throw JsonTypeError.
Draft read_draft_record(const Json& value);
AttachSrc read_attach_src(const Json& value);
// null gives nothing.
std::optional<Origin> deserialize_origin(const Json& value);

}  // namespace ovmail::message
