#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "mail/engine.h"
#include "message/attachments.h"
#include "mime/message.h"

namespace ovmail {
class WorkerPool;
}
namespace ovmail::platform {
class Desktop;
}

// The commands that read stored messages for the reader and the composer, and the composer's
// local files. Each fetches the message (fetch_message), then works on it on a worker; what
// waits for the user (the save dialog, the open dialog) runs on a thread of its own.
namespace ovmail::message {

// An attachment of a stored message as the page names it: `index` numbers the attachments as
// the message's view lists them.
struct AttachmentRef {
  std::string account;
  std::string folder;
  std::uint32_t uid = 0;
  std::uint64_t index = 0;
};

// A stored message: its bytes and their parse.
struct Fetched {
  mail::RawBytes raw;
  mime::Message message;
};

// Fetches the stored message and parses it; `done` runs on a worker, never on the account's
// queue. Only a message that parses enters the ring and the file cache: one that fails with
// "Message illisible" is kept nowhere.
void fetch_message(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                   const std::string& account, const std::string& folder, std::uint32_t uid,
                   Done<Fetched> done);

// The message prepared for the reader: a MessageView.
Json message_view(const Fetched& fetched);

// Writes the attachment into the private temporary folder ("{uid}-{index}/<safe name>") and
// has the system open it.
void open_attachment(platform::Desktop& desktop, const Fetched& fetched, const AttachmentRef& ref);

// Asks where to save the attachment and writes it there: true when written, false when the
// user cancelled. Waits for the user: runs on a dialog thread.
bool save_attachment(platform::Desktop& desktop, const AttachmentBytes& attachment);

// Writes the attachment ("glisser-{uid}-{index}/<safe name>") and, when missing, the drag
// picture "glisser.png" into the private temporary folder: {path, icon}.
Json attachment_for_drag(const Fetched& fetched, const AttachmentRef& ref);

// The ReplyContext for `mode` ("reply", "replyAll", "forward"), the account's own address
// leaving the recipients of a reply to all.
Json reply_context(const Fetched& fetched, const std::string& own_address, const std::string& mode);

// The DraftContext of a stored draft, its attachments written into a reopen folder of their
// own in the private temporary folder.
Json draft_context(const Fetched& fetched, std::uint32_t uid);

// The open dialog "Joindre des fichiers": the FileInfo of the chosen files, [] when cancelled.
// Waits for the user: runs on a dialog thread.
Json pick_files(platform::Desktop& desktop);

// The 64 × 64 envelope shown under the pointer while an attachment is dragged out (PNG).
std::span<const unsigned char> drag_picture_png();

}  // namespace ovmail::message
