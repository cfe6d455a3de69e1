/*
 * Turns a stored draft back into what the composer edits. read_draft parses the raw bytes into a
 * DraftContext of recipients, subject, body HTML and threading ids, and counts the attachments the
 * message view lists. write_draft_attachments parses the same bytes again and writes that many
 * attachments to disk, numbered through prepare_display like the view, so the indexes agree.
 * to_json then serialises the context with its file list.
 */
#include "message/draft.h"

#include <nlohmann/json.hpp>

#include "message/addresses.h"
#include "message/attachments.h"
#include "message/builder.h"
#include "message/display.h"
#include "message/html.h"
#include "message/private_temp.h"
#include "message/view.h"

namespace ovmail::message {

DraftRead read_draft(std::string_view raw) {
  const mime::Message message = parse_or_throw(raw);
  const MessageView view = make_message_view(message);
  const mime::Envelope& envelope = message.envelope();
  DraftRead read;
  read.attachment_count = view.attachments.size();
  DraftContext& context = read.context;
  context.to = recipient_list(envelope.to);
  context.cc = recipient_list(envelope.cc);
  context.bcc = recipient_list(envelope.bcc);
  // Our own drafts keep their blind copies in a header of ours; other programs' in Bcc.
  for (std::string& kept : recipient_list(message.address_header(kDraftBccHeader))) {
    context.bcc.push_back(std::move(kept));
  }
  context.subject = envelope.subject.value_or("");
  // Pictures drawn where they stand come back as the draft's attachments, not in its text.
  context.html = extract_body_html(quoted_html(message));
  if (!envelope.message_id.empty()) context.messageId = bracket_id(envelope.message_id.back());
  if (!envelope.in_reply_to.empty()) context.inReplyTo = bracket_id(envelope.in_reply_to.front());
  context.references = join_ids(envelope.references);
  return read;
}

std::filesystem::path reopen_folder(std::uint32_t uid, std::int64_t now_ms) {
  // For example, uid 42 at now_ms 1234 gives "brouillon-42-1234".
  return "brouillon-" + std::to_string(uid) + "-" + std::to_string(now_ms);
}

std::vector<FileInfo> write_draft_attachments(std::string_view raw, std::size_t count,
                                              const std::filesystem::path& reopen) {
  std::vector<FileInfo> infos;
  // With no attachments, the second parse is skipped.
  if (count == 0) return infos;
  const mime::Message message = parse_or_throw(raw);
  const Display display = prepare_display(message);
  for (std::size_t i = 0; i < count; ++i) {
    // A text the body shows is in the draft's text already.
    if (i < display.in_body.size() && display.in_body[i]) continue;
    AttachmentBytes attachment = attachment_of(message, i);
    const std::filesystem::path path = write_private_file(
        reopen / std::to_string(i), attachment_file_name(attachment.name), attachment.bytes);
    // An attachment whose file info cannot be read is left out of the list, although its file was
    // written.
    if (auto info = file_info(path)) infos.push_back(std::move(*info));
  }
  return infos;
}

nlohmann::ordered_json to_json(const DraftContext& context) {
  nlohmann::ordered_json json;
  json["to"] = context.to;
  json["cc"] = context.cc;
  json["bcc"] = context.bcc;
  json["subject"] = context.subject;
  json["html"] = context.html;
  json["messageId"] = text_or_null(context.messageId);
  json["inReplyTo"] = text_or_null(context.inReplyTo);
  json["references"] = text_or_null(context.references);
  json["attachments"] = to_json(context.attachments);
  return json;
}

}  // namespace ovmail::message
