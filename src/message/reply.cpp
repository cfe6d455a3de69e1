/*
 * Builds what the composer needs to answer or forward a stored message. build_reply_context parses
 * the raw message, takes its view and envelope, and fills a ReplyContext whose subject,
 * recipients, quoted HTML and thread identifiers depend on the mode. to_json serializes that
 * context for the composer. reply_subject, forward_subject and date_text are the pieces it formats
 * with.
 */
#include "message/reply.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "message/addresses.h"
#include "message/display.h"
#include "message/html.h"
#include "message/view.h"
#include "mime/unicode.h"

namespace ovmail::message {
namespace {

bool starts_with_any(std::string_view subject, std::initializer_list<std::string_view> prefixes) {
  // The subject is compared after leading white space is trimmed and it passes through
  // mime::lower_case, so the prefixes are written in lower case.
  const std::string key = mime::lower_case(trim_white_space_start(subject));
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return key.starts_with(prefix); });
}

}  // namespace

std::string reply_subject(std::string_view subject) {
  // "RE: hi" starts with "re:" once lowered and is kept as is, while "hi" becomes "Re : hi".
  if (starts_with_any(subject, {"re:", "réf:"})) return std::string(subject);
  return "Re : " + std::string(subject);
}

std::string forward_subject(std::string_view subject) {
  if (starts_with_any(subject, {"tr:", "fwd:", "fw:"})) return std::string(subject);
  return "Tr : " + std::string(subject);
}

std::string date_text(const std::optional<mime::Date>& date) {
  // With no date the text is empty and the quote line is built around it.
  if (!date) return "";
  // The day, month, hour and minute are zero-padded to two digits and the year is written in full;
  // 64 bytes leaves room for that.
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%d à %02d:%02d", date->day, date->month, date->year,
                date->hour, date->minute);
  return text;
}

ReplyContext build_reply_context(std::string_view mode, std::string_view own_address,
                                 std::string_view raw) {
  const mime::Message message = parse_or_throw(raw);
  const MessageView view = make_message_view(message);
  const mime::Envelope& envelope = message.envelope();
  const std::string self_key = mime::lower_case(own_address);

  // Reply-To wins over From whenever it yields any address.
  std::vector<std::string> senders = recipient_list(envelope.reply_to);
  if (senders.empty()) senders = recipient_list(envelope.from);
  const std::string subject = envelope.subject.value_or("");
  const std::string date = date_text(envelope.date);
  // With a name, the sender is shown as the escaped name, then the address in angle brackets
  // written as entities, so the HTML displays them.
  const std::string sender = view.fromName.empty() ? view.fromAddress
                                                   : escape_html(view.fromName) + " &lt;" +
                                                         escape_html(view.fromAddress) + "&gt;";
  // Only the inside of the body is quoted, so the original's html and body tags do not nest inside
  // the composer.
  const std::string body = extract_body_html(quoted_html(message));

  // The chain of the thread: the message's own references, then the message itself.
  std::optional<std::string> id;
  // The thread is the message's References followed by the last of its Message-ID values; join_ids
  // brackets each identifier later.
  std::vector<std::string> thread = envelope.references;
  if (!envelope.message_id.empty()) {
    id = bracket_id(envelope.message_id.back());
    thread.push_back(envelope.message_id.back());
  }

  ReplyContext context;
  // Forwarding returns early, with no recipients and no In-Reply-To or References.
  if (mode == "forward") {
    context.subject = forward_subject(subject);
    context.quoteHtml =
        "<div style=\"margin-top:16px\">---------- Message transféré ----------"
        "<br>De : " +
        sender + "<br>Date : " + date + "<br>Objet : " + escape_html(subject) +
        "<br>À : " + escape_html(view.to) + "</div><br>" + body;
    // The texts the body shows travel in the quote, not as nameless attachments.
    for (std::size_t i = 0; i < view.attachments.size(); ++i) {
      // The index kept is the attachment's position in view.attachments, not in the filtered list:
      // if attachment 0 is in the body and attachment 1 is not, the result holds index 1.
      if (view.attachments[i].inBody) continue;
      context.attachments.push_back({i, view.attachments[i].name, view.attachments[i].size});
    }
    return context;
  }
  context.to = senders;
  // Reply-all adds To and then Cc, each without the own address. The comparison is on exact
  // strings, and an address already in context.to is skipped.
  if (mode == "replyAll") {
    for (const std::string& recipient : remove_self(recipient_list(envelope.to), self_key)) {
      if (std::find(context.to.begin(), context.to.end(), recipient) == context.to.end()) {
        context.to.push_back(recipient);
      }
    }
    for (const std::string& recipient : remove_self(recipient_list(envelope.cc), self_key)) {
      // A Cc address already in To is left out of Cc.
      if (std::find(context.to.begin(), context.to.end(), recipient) == context.to.end()) {
        context.cc.push_back(recipient);
      }
    }
  }
  context.subject = reply_subject(subject);
  context.quoteHtml = "<div style=\"margin-top:16px\">Le " + date + ", " + sender +
                      " a écrit :</div><blockquote style=\"margin:4px 0 0 0;padding-left:12px;"
                      "border-left:3px solid #d0d4da\">" +
                      body + "</blockquote>";
  // For a reply, In-Reply-To is the message's own bracketed identifier, or empty when it has none.
  context.inReplyTo = id;
  context.references = join_ids(thread);
  return context;
}

nlohmann::ordered_json to_json(const ReplyContext& context) {
  nlohmann::ordered_json json;
  json["to"] = context.to;
  json["cc"] = context.cc;
  json["subject"] = context.subject;
  json["quoteHtml"] = context.quoteHtml;
  // An empty value becomes JSON null.
  json["inReplyTo"] = text_or_null(context.inReplyTo);
  json["references"] = text_or_null(context.references);
  json["attachments"] = nlohmann::ordered_json::array();
  for (const ForwardedAttachment& attachment : context.attachments) {
    // Each attachment is written as an array of index, name and size, not as an object.
    json["attachments"].push_back(
        nlohmann::ordered_json::array({attachment.index, attachment.name, attachment.size}));
  }
  return json;
}

}  // namespace ovmail::message
