#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "message/attachments.h"

namespace ovmail::mail {
class Engine;
}
namespace ovmail::platform {
class Desktop;
}

// The commands that read stored messages for the reader and the composer, and the composer's
// local files. They run on workers: each fetches the message, then parses it there.
namespace ovmail::message {

// An attachment of a stored message as the page names it: `index` numbers the attachments as
// the message's view lists them.
struct AttachmentRef {
  std::string account;
  std::string folder;
  std::uint32_t uid = 0;
  std::uint64_t index = 0;
};

AttachmentBytes attachment_bytes(mail::Engine& engine, const AttachmentRef& ref);

// The message prepared for the reader: a MessageView.
Json message(mail::Engine& engine, const std::string& account, const std::string& folder,
             std::uint32_t uid);

// Writes the attachment into the private temporary folder ("{uid}-{index}/<safe name>") and
// has the system open it.
void open_attachment(mail::Engine& engine, platform::Desktop& desktop, const AttachmentRef& ref);

// Asks where to save the attachment and writes it there: true when written, false when the
// user cancelled.
bool save_attachment(mail::Engine& engine, platform::Desktop& desktop, const AttachmentRef& ref);

// Writes the attachment ("glisser-{uid}-{index}/<safe name>") and, when missing, the drag
// picture "glisser.png" into the private temporary folder: {path, icon}.
Json attachment_for_drag(mail::Engine& engine, const AttachmentRef& ref);

// The ReplyContext for `mode` ("reply", "replyAll", "forward"), the account's own address
// leaving the recipients of a reply to all.
Json reply_context(mail::Engine& engine, const std::string& account, const std::string& folder,
                   std::uint32_t uid, const std::string& mode);

// The DraftContext of a stored draft, its attachments written into a reopen folder of their
// own in the private temporary folder.
Json draft_context(mail::Engine& engine, const std::string& account, const std::string& folder,
                   std::uint32_t uid);

// The open dialog "Joindre des fichiers": the FileInfo of the chosen files, [] when cancelled.
Json pick_files(platform::Desktop& desktop);

// The 64 × 64 envelope shown under the pointer while an attachment is dragged out (PNG).
std::span<const unsigned char> drag_picture_png();

}  // namespace ovmail::message
