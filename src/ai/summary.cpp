/*
 * Turns a raw message into the digest a summary request sends: the first sender, the subject, and
 * the text parts joined. Line ends are normalised, blank runs collapsed and the body cut at
 * kDigestBodyChars code points. summary_user_text lays the digest out under "De :" and "Objet :"
 * lines, to go with kSummarySystemText as instructions.
 */
#include "ai/summary.h"

#include "core/utf8.h"
#include "mime/html_text.h"
#include "mime/message.h"

namespace ovmail::ai {

const std::string_view kSummarySystemText =
    "Tu résumes des e-mails en français, de façon factuelle. Réponds en texte simple, sans "
    "Markdown : une phrase de synthèse, puis les points importants (demandes, dates, montants, "
    "pièces jointes citées) en lignes commençant par « - », puis « À faire : » suivi de "
    "l'action attendue de la part du destinataire, ou « Aucune action ».";

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. So one pass over five line ends leaves four:
  // "\n\n\n" at 0 becomes "\n\n", the search restarts at 2 and finds no triple. bounded_body
  // therefore repeats the pass until no triple is left.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

std::string bounded_body(std::string body) {
  replace_all(body, "\r\n", "\n");
  // Every run of blank lines becomes one blank line.
  while (body.find("\n\n\n") != std::string::npos) replace_all(body, "\n\n\n", "\n\n");
  body = std::string(trim_white_space(body));
  std::size_t pos = 0;
  // Counts code points, not bytes, so the cut never splits a multi-byte character. The "[…]"
  // marker is added only when text remains past the limit.
  for (std::size_t count = 0; pos < body.size(); ++count) {
    if (count == kDigestBodyChars) return body.substr(0, pos) + "\n[…]";
    next_code_point(body, pos);
  }
  return body;
}

}  // namespace

MessageDigest summarize_input(std::string_view raw) {
  MessageDigest digest;
  const std::optional<mime::Message> message = mime::Message::parse(raw);
  // Bytes that do not parse as a message give the empty digest.
  if (!message) return digest;
  const mime::Envelope& envelope = message->envelope();
  if (!envelope.from.empty()) {
    const mime::Mailbox& from = envelope.from.front();
    // "Name <address>" when both are known, else whichever is present. Only the first From mailbox
    // is used.
    if (!from.name.empty() && !from.address.empty()) {
      digest.sender = from.name + " <" + from.address + ">";
    } else {
      digest.sender = from.name.empty() ? from.address : from.name;
    }
  }
  digest.subject = envelope.subject.value_or("");
  // Every text the reader shows, in order: a text written after a photo is part of the mail.
  std::string body;
  // Parts listed as the body that are not text are skipped. HTML parts are turned into plain text,
  // and parts are joined by one blank line.
  for (const std::size_t part : message->text_body()) {
    if (!message->parts()[part].is_text()) continue;
    const std::string text = message->text(part);
    if (!body.empty()) body += "\n\n";
    body += message->parts()[part].is_html() ? mime::html_to_text(text) : text;
  }
  digest.body = bounded_body(std::move(body));
  return digest;
}

std::string summary_user_text(const MessageDigest& digest) {
  return "De : " + digest.sender + "\nObjet : " + digest.subject + "\n\n" + digest.body;
}

}  // namespace ovmail::ai
