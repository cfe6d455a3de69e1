/*
 * Carries out the reader's and composer's commands on a stored message. fetch_message gets the raw
 * bytes through the mail engine, parses them and hands back a Fetched that holds both. The other
 * commands take that Fetched and build JSON for the page: the view, a reply context or a reopened
 * draft. They can also write one of its attachments into the private temporary folder so the
 * system can open it or the user can drag it out. Only save_attachment and pick_files wait on a
 * desktop dialog.
 */
#include "message/commands.h"

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/utf8.h"
#include "mail/engine.h"
#include "mail/raw_fetch.h"
#include "message/draft.h"
#include "message/file_info.h"
#include "message/private_temp.h"
#include "message/reply.h"
#include "message/view.h"
#include "platform/desktop.h"

namespace ovmail::message {
namespace {

constexpr std::string_view kDragPicture = "glisser.png";

// Native path bytes need not be UTF-8, and the JSON strings must hold valid text, so each path is
// made valid here.
std::string path_text(const std::filesystem::path& path) { return make_valid_utf8(path.native()); }

// Writes the attachment under its safe name into `folder` of the private temporary folder.
std::filesystem::path write_attachment(const AttachmentBytes& attachment,
                                       const std::filesystem::path& folder) {
  return write_private_file(folder, attachment_file_name(attachment.name), attachment.bytes);
}

// Milliseconds since the epoch; used in the reopen folder name so that each reopening of the same
// draft gets a fresh folder.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void fetch_message(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                   const std::string& account, const std::string& folder, std::uint32_t uid,
                   Done<Fetched> done) {
  mail::fetch_raw_message(engine, pool, account, folder, uid, std::move(stop),
                          [&engine, done](Settled<mail::RawMessage> fetched) {
                            done(settle([&] {
                              mail::RawMessage raw = fetched();
                              // Parsed in place: the message shares the fetched bytes.
                              mime::Message message = parse_or_throw(raw.bytes);
                              // Kept only after the parse above succeeds, so a message whose parse
                              // throws is never stored.
                              mail::keep_raw_message(engine, raw);
                              return Fetched{std::move(raw.bytes), std::move(message)};
                            }));
                          });
}

Json message_view(const Fetched& fetched) { return to_json(make_message_view(fetched.message)); }

void open_attachment(platform::Desktop& desktop, const Fetched& fetched, const AttachmentRef& ref) {
  const AttachmentBytes attachment = attachment_of(fetched.message, ref.index);
  const std::filesystem::path path =
      write_attachment(attachment, open_folder_name(ref.uid, ref.index));
  desktop.open_with_system(path.native());
}

bool save_attachment(platform::Desktop& desktop, const AttachmentBytes& attachment) {
  const auto chosen = desktop.pick_save_file(attachment_file_name(attachment.name));
  if (!chosen) return false;
  // Written aside and renamed, so that a failed write leaves a file the user chose to replace
  // as it was.
  write_file_atomic(*chosen, attachment.bytes, 0644);
  return true;
}

Json attachment_for_drag(const Fetched& fetched, const AttachmentRef& ref) {
  const AttachmentBytes attachment = attachment_of(fetched.message, ref.index);
  const std::filesystem::path path =
      write_attachment(attachment, drag_folder_name(ref.uid, ref.index));
  // The drag picture is shared by every drag, so it is written once and reused while the file is
  // there.
  std::filesystem::path icon = private_temp_dir() / kDragPicture;
  std::error_code error;
  // The error-code overload does not throw; any failed status reads as absent, and the picture is
  // then written again.
  if (!std::filesystem::exists(std::filesystem::symlink_status(icon, error))) {
    const auto png = drag_picture_png();
    // The empty folder puts the picture directly in the private temporary folder, where the check
    // above looked for it.
    icon = write_private_file({}, kDragPicture,
                              {reinterpret_cast<const char*>(png.data()), png.size()});
  }
  Json item;
  item["path"] = path_text(path);
  item["icon"] = path_text(icon);
  return item;
}

Json reply_context(const Fetched& fetched, const std::string& own_address,
                   const std::string& mode) {
  // The reply context is built from the raw bytes rather than from the parse held beside them.
  return to_json(build_reply_context(mode, own_address, *fetched.raw));
}

Json draft_context(const Fetched& fetched, std::uint32_t uid) {
  const std::string& raw = *fetched.raw;
  // The draft is parsed again from its bytes, and the attachment count it gives decides how many
  // files are written below.
  DraftRead read = read_draft(raw);
  read.context.attachments =
      write_draft_attachments(raw, read.attachment_count, reopen_folder(uid, now_ms()));
  return to_json(read.context);
}

Json pick_files(platform::Desktop& desktop) {
  std::vector<FileInfo> infos;
  // A cancelled dialog yields no paths, which gives an empty list.
  for (const auto& path : desktop.pick_open_files("Joindre des fichiers")) {
    // A chosen file whose info cannot be read is dropped without an error.
    if (auto info = file_info(path)) infos.push_back(std::move(*info));
  }
  return to_json(infos);
}

}  // namespace ovmail::message
