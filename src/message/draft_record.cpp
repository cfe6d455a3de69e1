/*
 * Turns the composer's JSON into a Draft, with its AttachSrc list and optional reply Origin, each
 * read through a RecordReader named after the record so that errors say which record failed.
 * read_draft_record walks the fields, hands each attachment entry to read_attach_src and hands a
 * present "replyOf" value to deserialize_origin.
 */
#include "message/draft_record.h"

#include <nlohmann/json.hpp>

namespace ovmail::message {

AttachSrc read_attach_src(const Json& value) {
  RecordReader reader(value, "AttachSrc");
  const Json& kind = reader.require("kind");
  AttachSrc source;
  // The "kind" value decides which fields are read: a file reads only "path", and a message reads
  // "folder", "uid" and "index". The other kind's fields keep their defaults.
  if (kind == "file") {
    source.kind = AttachSrc::Kind::File;
    source.path = reader.text("path");
  } else if (kind == "message") {
    source.kind = AttachSrc::Kind::Message;
    source.folder = reader.text("folder");
    source.uid = reader.u32("uid");
    source.index = read_u64(reader.require("index"));
  } else {
    // Any other kind is refused, including a value that is not a string.
    throw_type_error(kind, "one of `file`, `message` as `kind`");
  }
  return source;
}

std::optional<Origin> deserialize_origin(const Json& value) {
  if (value.is_null()) return std::nullopt;
  RecordReader reader(value, "Origin");
  return Origin{reader.text("folder"), reader.u32("uid")};
}

Draft read_draft_record(const Json& value) {
  RecordReader reader(value, "Draft");
  Draft draft;
  draft.account = reader.text("account");
  draft.to = read_text_list(reader.require("to"));
  draft.cc = read_text_list(reader.require("cc"));
  draft.bcc = read_text_list(reader.require("bcc"));
  draft.subject = reader.text("subject");
  draft.html = reader.text("html");
  const Json& attachments = reader.require("attachments");
  // A non-array value is refused before the loop, and one bad entry makes the whole draft fail.
  if (!attachments.is_array()) throw_type_error(attachments, "a sequence of AttachSrc");
  for (const Json& source : attachments) draft.attachments.push_back(read_attach_src(source));
  // messageId is read as required text, unlike inReplyTo and references, which go through
  // optional_text.
  draft.messageId = reader.text("messageId");
  draft.inReplyTo = reader.optional_text("inReplyTo");
  draft.references = reader.optional_text("references");
  // A missing "replyOf" and a null one both leave replyOf empty.
  if (const Json* origin = reader.find("replyOf")) draft.replyOf = deserialize_origin(*origin);
  return draft;
}

}  // namespace ovmail::message
