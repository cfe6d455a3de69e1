#include "mime/writer.h"

#include <gmime/gmime.h>

#include <memory>

#include "core/utf8.h"
#include "mime/gmime_setup.h"

namespace ovmail::mime {
namespace {

template <class T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

// Header texts never carry a line break of their own: folding is the writer's.
std::string one_line(std::string_view text) {
  std::string out = make_valid_utf8(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool is_text_leaf(const OutPart& part) { return part.type == "text" && !part.attachment_name; }

std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

GMimeObject* make_part(OutPart& spec) {
  if (!spec.children.empty()) {
    GMimeMultipart* multipart = g_mime_multipart_new_with_subtype(spec.subtype.c_str());
    for (auto& [name, value] : spec.params) {
      g_mime_object_set_content_type_parameter(GMIME_OBJECT(multipart), name.c_str(),
                                               one_line(value).c_str());
    }
    for (OutPart& child : spec.children) {
      GMimeObject* made = make_part(child);
      g_mime_multipart_add(multipart, made);
      g_object_unref(made);
    }
    return GMIME_OBJECT(multipart);
  }
  GMimePart* part = g_mime_part_new_with_type(spec.type.c_str(), spec.subtype.c_str());
  GMimeObject* object = GMIME_OBJECT(part);
  for (auto& [name, value] : spec.params) {
    g_mime_object_set_content_type_parameter(object, name.c_str(), one_line(value).c_str());
  }
  if (spec.attachment_name) {
    g_mime_object_set_disposition(object, "attachment");
    g_mime_object_set_content_disposition_parameter(object, "filename",
                                                    one_line(*spec.attachment_name).c_str());
  }
  // Text is written with LF line ends (the whole message goes to CRLF at the end), so that
  // quoted-printable does not encode each CR.
  const bool text = is_text_leaf(spec);
  if (text) spec.body = to_lf(spec.body);
  Owned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(spec.body.data(), spec.body.size()));
  std::string().swap(spec.body);
  Owned<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, content.get());
  // An attached message may not be encoded (RFC 2046): 8 bits where its lines allow.
  GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_BASE64;
  if (text) {
    encoding = g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT);
  } else if (spec.type == "message") {
    encoding = g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_8BIT);
  }
  g_mime_part_set_content_encoding(part, encoding);
  return object;
}

void add_mailboxes(GMimeMessage* message, GMimeAddressType type, const AddressList& list) {
  for (const Mailbox& mailbox : list) {
    g_mime_message_add_mailbox(message, type, one_line(mailbox.name).c_str(),
                               one_line(mailbox.address).c_str());
  }
}

void set_header(GMimeMessage* message, const char* name, std::string_view value) {
  g_mime_object_set_header(GMIME_OBJECT(message), name, one_line(value).c_str(), "utf-8");
}

}  // namespace

std::string write_message(OutMessage spec) {
  parser_options();  // GMime is set up
  Owned<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeMessage* m = message.get();
  add_mailboxes(m, GMIME_ADDRESS_TYPE_FROM, {spec.from});
  g_mime_message_set_subject(m, one_line(spec.subject).c_str(), "utf-8");
  // An empty header would be malformed: without an identifier the message carries none.
  if (!spec.message_id.empty()) set_header(m, "Message-ID", spec.message_id);
  add_mailboxes(m, GMIME_ADDRESS_TYPE_TO, spec.to);
  add_mailboxes(m, GMIME_ADDRESS_TYPE_CC, spec.cc);
  if (spec.in_reply_to) set_header(m, "In-Reply-To", *spec.in_reply_to);
  if (spec.references) set_header(m, "References", *spec.references);
  GDateTime* now = g_date_time_new_from_unix_utc(spec.date);
  g_mime_message_set_date(m, now);
  g_date_time_unref(now);
  g_mime_object_set_header(GMIME_OBJECT(m), "MIME-Version", "1.0", nullptr);

  GMimeObject* body = make_part(spec.body);
  g_mime_message_set_mime_part(m, body);
  g_object_unref(body);

  Owned<GMimeStream> memory(g_mime_stream_mem_new());
  {
    Owned<GMimeStream> filtered(g_mime_stream_filter_new(memory.get()));
    Owned<GMimeFilter> crlf(g_mime_filter_unix2dos_new(FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), crlf.get());
    g_mime_object_write_to_stream(GMIME_OBJECT(m), nullptr, filtered.get());
    g_mime_stream_flush(filtered.get());
  }
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace ovmail::mime
