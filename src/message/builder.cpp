/*
 * Turns an account and a draft into a MIME message ready to send or to save as a draft. The
 * sender, recipients and headers come from the draft; the body is a multipart/alternative of a
 * plain text derived from the HTML page and the page itself. When there are attachments, that
 * alternative is wrapped first in a multipart/mixed, followed by one part per attachment. Bcc
 * addresses join the envelope recipients but never the To or Cc headers.
 */
#include "message/builder.h"

#include <array>
#include <chrono>
#include <utility>

#include "core/error.h"
#include "core/utf8.h"
#include "message/addresses.h"
#include "mime/html_text.h"
#include "mime/writer.h"

namespace ovmail::message {
namespace {

// html_page places the draft's HTML fragment between these two strings, so every sent body
// declares UTF-8 and the same default font.
constexpr std::string_view kPageStart =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head>"
    "<body style=\"font-family:Arial,Helvetica,sans-serif;font-size:14px\">";
constexpr std::string_view kPageEnd = "</body></html>";

// The lookup key is the lowercased text after the last dot; the array size must match the number
// of entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kContentTypes = {{
    {"pdf", "application/pdf"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"zip", "application/zip"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"ics", "text/calendar"},
    {"eml", "message/rfc822"},
}};

// The display name as it goes between the quotes: no quote, no line break of its own.
std::string quotable_name(std::string_view text) {
  // Tracing the name `A "B"` followed by a line break and `C` gives `A B C`: quotes are dropped
  // and the break becomes a blank, so the name can neither close the quoted string nor start a new
  // header line.
  std::string out;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (c != '"') {
      out += c;
    }
  }
  return out;
}

mime::OutPart text_leaf(std::string subtype, std::string body) {
  mime::OutPart part;
  part.type = "text";
  part.subtype = std::move(subtype);
  part.params = {{"charset", "utf-8"}};
  part.body = std::move(body);
  return part;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Blank entries are skipped, and the first address that does not parse throws, naming its trimmed
// text.
std::vector<mime::Mailbox> parse_mailboxes(const std::vector<std::string>& texts) {
  std::vector<mime::Mailbox> mailboxes;
  for (const std::string& text : texts) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) continue;
    auto mailbox = typed_recipient(trimmed);
    if (!mailbox) throw Error("Adresse invalide : " + std::string(trimmed));
    mailboxes.push_back(std::move(*mailbox));
  }
  return mailboxes;
}

std::string_view attachment_content_type(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A name with no dot is used whole as the key, so "PDF" gives application/pdf; "x.tar.gz" looks
  // up "gz" and falls back to octet-stream.
  const std::string key = ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const auto& [extension, type] : kContentTypes) {
    if (extension == key) return type;
  }
  return "application/octet-stream";
}

std::string html_page(std::string_view fragment) {
  std::string page;
  page.reserve(kPageStart.size() + fragment.size() + kPageEnd.size());
  page.append(kPageStart).append(fragment).append(kPageEnd);
  return page;
}

mime::Mailbox sender_mailbox(const settings::Account& account) {
  // A display name that is only white space counts as absent, and the bare email is used.
  const std::string sender =
      trim_white_space(account.displayName).empty()
          ? account.email
          : "\"" + quotable_name(account.displayName) + "\" <" + account.email + ">";
  auto from = mime::parse_mailbox(sender);
  if (!from) throw Error("Adresse de l'expéditeur invalide : " + account.email);
  return *from;
}

OutgoingMessage build_message(const settings::Account& account, const Draft& draft,
                              std::vector<LoadedAttachment> attachments, BuiltFor purpose) {
  mime::OutMessage message;
  message.from = sender_mailbox(account);
  message.subject = draft.subject;
  message.message_id = draft.messageId;
  message.to = parse_mailboxes(draft.to);
  message.cc = parse_mailboxes(draft.cc);
  // Bcc stays out of the written headers; only a draft carries it, under kDraftBccHeader.
  mime::AddressList bcc = parse_mailboxes(draft.bcc);
  message.in_reply_to = draft.inReplyTo;
  message.references = draft.references;
  // The Date header is the time of building, not the time the draft was written.
  message.date = now_seconds();
  if (purpose == BuiltFor::Draft) {
    message.other_address_headers.emplace_back(kDraftBccHeader, bcc);
  }

  OutgoingMessage outgoing;
  outgoing.from = message.from.address;
  // Envelope recipients come in the order To, Cc, Bcc, with duplicates kept.
  for (const mime::AddressList* list : {&message.to, &message.cc, &bcc}) {
    for (const mime::Mailbox& mailbox : *list) outgoing.recipients.push_back(mailbox.address);
  }

  std::string page = html_page(draft.html);
  mime::OutPart alternative;
  alternative.type = "multipart";
  alternative.subtype = "alternative";
  // The text alternative is derived from the full page, wrapper included, not from the bare
  // fragment.
  alternative.children.push_back(
      text_leaf("plain", mime::html_to_text(page, mime::HtmlBreaks::Alternative)));
  alternative.children.push_back(text_leaf("html", std::move(page)));
  if (attachments.empty()) {
    message.body = std::move(alternative);
  } else {
    message.body.type = "multipart";
    message.body.subtype = "mixed";
    message.body.children.push_back(std::move(alternative));
    for (LoadedAttachment& attachment : attachments) {
      mime::OutPart part;
      // A type carried over from the attachment is kept only when its subtype is non-empty, and
      // its charset only in that case; otherwise the type is guessed from the file name.
      if (attachment.type && !attachment.type->subtype.empty()) {
        part.type = attachment.type->type;
        part.subtype = attachment.type->subtype;
        if (!attachment.charset.empty()) part.params = {{"charset", attachment.charset}};
      } else {
        const std::string_view type = attachment_content_type(attachment.name);
        // Every type the lookup can return contains a slash, so the split always yields both
        // halves.
        const std::size_t slash = type.find('/');
        part.type = type.substr(0, slash);
        part.subtype = type.substr(slash + 1);
      }
      part.attachment_name = std::move(attachment.name);
      part.body = std::move(attachment.bytes);
      message.body.children.push_back(std::move(part));
    }
    attachments.clear();
  }
  outgoing.text = mime::write_message(std::move(message));
  return outgoing;
}

}  // namespace ovmail::message
