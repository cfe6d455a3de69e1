/*
 * Turns raw message bytes into what the reader shows and into its JSON. parse_or_throw accepts
 * borrowed or shared bytes and throws on unparsable input. make_message_view takes the subject,
 * sender, recipients and date from the envelope. It takes the HTML and the attachment positions
 * from prepare_display, and list_attachments turns each position into an entry.
 */
#include "message/view.h"

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "message/addresses.h"
#include "message/display.h"
#include "message/html.h"

namespace ovmail::message {

namespace {

// Both parse_or_throw overloads go through this template, so they throw the same text; the shared
// pointer is moved in, not copied.
template <typename Raw>
mime::Message parse_any(Raw raw) {
  auto message = mime::Message::parse(std::move(raw));
  if (!message) throw Error("Message illisible");
  return std::move(*message);
}

}  // namespace

mime::Message parse_or_throw(std::string_view raw) { return parse_any(raw); }

mime::Message parse_or_throw(std::shared_ptr<const std::string> raw) {
  return parse_any(std::move(raw));
}

std::vector<AttachmentInfo> list_attachments(const mime::Message& message,
                                             const std::vector<std::size_t>& attachment_positions,
                                             const std::vector<bool>& in_body) {
  std::vector<AttachmentInfo> out;
  out.reserve(attachment_positions.size());
  // i indexes the result and in_body, and k indexes message.parts(), so entry i describes the part
  // at Display::attachments[i].
  for (std::size_t i = 0; i < attachment_positions.size(); ++i) {
    const std::size_t k = attachment_positions[i];
    const mime::Part& part = message.parts()[k];
    AttachmentInfo info;
    info.name = part.name ? *part.name : "pièce jointe";
    if (part.content_type) info.mime = part.content_type->type + "/" + part.content_type->subtype;
    info.size = message.body_size(k);
    // A shorter in_body, such as the empty default, reads as false for the entries it lacks.
    info.inBody = i < in_body.size() && in_body[i];
    out.push_back(std::move(info));
  }
  return out;
}

MessageView make_message_view(const mime::Message& message) {
  const mime::Envelope& envelope = message.envelope();
  const Display display = prepare_display(message);
  MessageView view;
  view.subject = envelope.subject ? *envelope.subject : "(sans objet)";
  // Only the first From address is shown; without one, both fields stay empty.
  if (!envelope.from.empty()) {
    view.fromName = envelope.from.front().name;
    view.fromAddress = envelope.from.front().address;
  }
  view.to = format_address_list(envelope.to);
  view.cc = format_address_list(envelope.cc);
  // Seconds become milliseconds, so 1000000 gives 1000000000; a missing Date gives 0.
  view.date = envelope.date ? envelope.date->unix_seconds * 1000 : 0;
  view.html = inline_images(message, display);
  // The scan reads the HTML after inline_images has run, not the part's own text.
  view.remoteImages = refers_to_remote_images(view.html);
  view.attachments = list_attachments(message, display.attachments, display.in_body);
  return view;
}

MessageView build_message_view(std::string_view raw) {
  return make_message_view(parse_or_throw(raw));
}

MessageView build_message_view(std::shared_ptr<const std::string> raw) {
  return make_message_view(parse_or_throw(std::move(raw)));
}

nlohmann::ordered_json to_json(const AttachmentInfo& info) {
  nlohmann::ordered_json json;
  json["name"] = info.name;
  json["mime"] = info.mime;
  json["size"] = info.size;
  if (info.inBody) json["inBody"] = true;
  return json;
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json to_json(const MessageView& view) {
  nlohmann::ordered_json json;
  json["subject"] = view.subject;
  json["fromName"] = view.fromName;
  json["fromAddress"] = view.fromAddress;
  json["to"] = view.to;
  json["cc"] = view.cc;
  json["date"] = view.date;
  json["html"] = view.html;
  json["remoteImages"] = view.remoteImages;
  // The array is created first, so a message without attachments gives [] and not null.
  json["attachments"] = nlohmann::ordered_json::array();
  for (const AttachmentInfo& info : view.attachments) json["attachments"].push_back(to_json(info));
  return json;
}

}  // namespace ovmail::message
