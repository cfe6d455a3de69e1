#include "mime/writer.h"

#include <gmime/gmime.h>

#include <cctype>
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

// A reader takes "=?" for the start of an encoded word and would decode it: such text goes
// encoded itself, so that it reads as typed (RFC 2047 section 5).
bool looks_encoded(std::string_view text) { return text.find("=?") != std::string_view::npos; }

// The text (valid UTF-8) as base64 encoded words of 64 characters at most, each whole
// characters, joined by `separator`.
std::string encoded_words(std::string_view text, std::string_view separator) {
  constexpr std::size_t kBytesPerWord = 39;  // 52 characters of base64
  std::string out;
  while (!text.empty()) {
    const std::string_view chunk = cut_utf8(text, kBytesPerWord);
    gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(chunk.data()), chunk.size());
    if (!out.empty()) out += separator;
    out.append("=?utf-8?b?").append(base64).append("?=");
    g_free(base64);
    text.remove_prefix(chunk.size());
  }
  return out;
}

// Whether a word of a display name can stand as it is among encoded words: an atom of
// ASCII that does not look encoded.
bool is_plain_word(std::string_view word) {
  if (looks_encoded(word)) return false;
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20 ||
        std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A display name as it goes to GMime, which writes an encoded word it is given as it is. A
// name that looks encoded goes as its plain words and, for each run of the others, encoded
// words: the blanks between a plain word and an encoded one stay, those between two encoded
// words go (RFC 2047 section 6.2), so a run is encoded whole.
std::string written_name(std::string_view name) {
  std::string text = one_line(name);
  if (!looks_encoded(text)) return text;
  std::string out;
  std::string run;
  const auto end_run = [&] {
    if (run.empty()) return;
    if (!out.empty()) out += ' ';
    out += encoded_words(run, " ");
    run.clear();
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t blank = text.find(' ', start);
    if (blank == std::string::npos) blank = text.size();
    const std::string_view word = std::string_view(text).substr(start, blank - start);
    if (word.empty()) {
      // A run of blanks is one blank, as anywhere in a name.
    } else if (is_plain_word(word)) {
      end_run();
      if (!out.empty()) out += ' ';
      out += word;
    } else {
      if (!run.empty()) run += ' ';
      run += word;
    }
    start = blank + 1;
  }
  end_run();
  return out;
}

// Replaces the value of the object's header `name`, which exists, by one already encoded.
// GMime keeps raw values folded with LF line ends and a space before the value.
void set_raw_value(GMimeObject* object, const char* name, std::string_view folded) {
  GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
  g_mime_header_set_raw_value(header, (" " + std::string(folded) + "\n").c_str());
}

// An unstructured header: GMime encodes what needs it, except text that looks encoded.
void set_text_header(GMimeObject* object, const char* name, std::string_view value) {
  const std::string text = one_line(value);
  g_mime_object_set_header(object, name, text.c_str(), "utf-8");
  if (looks_encoded(text)) set_raw_value(object, name, encoded_words(text, "\n "));
}

// A file name GMime would write as it is although it looks encoded: RFC 2231's extended value,
// in pieces of 60 characters at most.
void set_extended_file_name(GMimeObject* object, std::string_view name) {
  constexpr std::string_view kKept = "!#$&+-.^_`|~";
  constexpr std::size_t kPiece = 60;
  std::vector<std::string> pieces(1);
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    std::string encoded(1, c);
    if (!std::isalnum(byte) || byte >= 0x80) {
      if (kKept.find(c) == std::string_view::npos) {
        constexpr std::string_view kHex = "0123456789ABCDEF";
        encoded = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
      }
    }
    if (pieces.back().size() + encoded.size() > kPiece) pieces.emplace_back();
    pieces.back() += encoded;
  }
  std::string value = "attachment";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    value += ";\n filename*";
    if (pieces.size() > 1) value += std::to_string(i) + "*";
    value += i == 0 ? "=utf-8''" : "=";
    value += pieces[i];
  }
  set_raw_value(object, "Content-Disposition", value);
}

bool is_text_leaf(const OutPart& part) { return part.type == "text" && !part.attachment_name; }

// Line ends as LF, the whole message going to CR LF at the end: a lone CR is a line end too,
// never a bare CR on the wire (RFC 5321 section 2.3.8).
std::string to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
    } else if (i + 1 >= text.size() || text[i + 1] != '\n') {
      out += '\n';
    }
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
    const std::string name = one_line(*spec.attachment_name);
    if (looks_encoded(name)) {
      set_extended_file_name(object, name);
    } else if (!name.empty()) {
      g_mime_object_set_content_disposition_parameter(object, "filename", name.c_str());
    }
  }
  // Text and attached messages are written with LF line ends (the whole message goes to CRLF
  // at the end), so that quoted-printable does not encode each CR.
  const bool text = is_text_leaf(spec);
  if (text || spec.type == "message") spec.body = to_lf(spec.body);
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
    g_mime_message_add_mailbox(message, type, written_name(mailbox.name).c_str(),
                               one_line(mailbox.address).c_str());
  }
}

// An address header GMime does not know, encoded and folded as it does To and Cc.
void add_address_header(GMimeObject* object, const std::string& name, const AddressList& list) {
  if (list.empty()) return;
  Owned<InternetAddressList> addresses(internet_address_list_new());
  for (const Mailbox& mailbox : list) {
    Owned<InternetAddress> address(internet_address_mailbox_new(written_name(mailbox.name).c_str(),
                                                                one_line(mailbox.address).c_str()));
    internet_address_list_add(addresses.get(), address.get());
  }
  GString* encoded = g_string_new("");
  internet_address_list_encode(addresses.get(), nullptr, encoded);
  std::string folded(encoded->str, encoded->len);
  g_string_free(encoded, TRUE);
  while (!folded.empty() && folded.back() == '\n') folded.pop_back();
  g_mime_object_set_header(object, name.c_str(), "", nullptr);
  set_raw_value(object, name.c_str(), folded);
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
  set_text_header(GMIME_OBJECT(m), "Subject", spec.subject);
  // An empty header would be malformed: without an identifier the message carries none.
  if (!spec.message_id.empty()) set_header(m, "Message-ID", spec.message_id);
  add_mailboxes(m, GMIME_ADDRESS_TYPE_TO, spec.to);
  add_mailboxes(m, GMIME_ADDRESS_TYPE_CC, spec.cc);
  for (const auto& [name, list] : spec.other_address_headers) {
    add_address_header(GMIME_OBJECT(m), name, list);
  }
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
