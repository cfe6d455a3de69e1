#include "mime/message.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/glib_holders.h"
#include "core/utf8.h"
#include "mime/charset.h"
#include "mime/gmime_setup.h"

namespace ovmail::mime {

// A range of the raw bytes.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Keeps the raw bytes and the parsed GMime message alive; the leaves are borrowed from it.
// Declared in this order so that the message goes before the bytes it reads.
struct Message::Tree {
  std::shared_ptr<const std::string> raw;
  // The raw bytes as GMime's memory stream wants them, borrowed, never written or freed.
  GByteArray bytes{};
  glib::GObjectPtr<GMimeMessage> message;
  std::vector<GMimeObject*> leaves;
  // For each leaf that is an attached message: its body as stored, when it could be found.
  std::vector<std::optional<Span>> stored;
};

namespace {

std::string text_or_empty(const char* text) { return text ? make_valid_utf8(text) : std::string(); }

std::optional<std::string> header(GMimeObject* object, const char* name) {
  const char* value = g_mime_object_get_header(object, name);
  if (!value) return std::nullopt;
  return make_valid_utf8(value);
}

// The values of every header of the message named `name`, as written, in order.
std::vector<std::string_view> raw_headers(GMimeObject* object, std::string_view name) {
  std::vector<std::string_view> out;
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  for (int i = 0; headers && i < g_mime_header_list_get_count(headers); ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* header_name = g_mime_header_get_name(header);
    const char* raw = g_mime_header_get_raw_value(header);
    if (header_name && raw && ascii_iequals(header_name, name)) out.emplace_back(raw);
  }
  return out;
}

// GMime reads an address header leniently: it takes "a@b" from "a@b@c" and drops what follows
// an address. The fields are read whole instead, from the header as written.
AddressList recipients(GMimeObject* object, std::string_view name) {
  AddressList out;
  for (const std::string_view field : raw_headers(object, name)) {
    AddressList read = read_recipients(field);
    out.insert(out.end(), std::make_move_iterator(read.begin()),
               std::make_move_iterator(read.end()));
  }
  return out;
}

// A parameter of the part's header decoded. GMime joins the encoded words of a name before
// it decodes them, so that a name split after base64 padding loses its end, it joins the
// pieces of an RFC 2231 name in the order written, and it reads their charset by its own strict
// table: a name written with encoded words, or that GMime took from RFC 2231's form, is decoded
// here instead.
std::optional<std::string> parameter(GMimeObject* object, std::string_view header,
                                     const char* name) {
  const char* decoded = ascii_iequals(header, "Content-Disposition")
                            ? g_mime_object_get_content_disposition_parameter(object, name)
                            : g_mime_object_get_content_type_parameter(object, name);
  if (!decoded) return std::nullopt;
  const auto fields = raw_headers(object, header);
  const auto written = fields.empty() ? std::nullopt : plain_parameter(fields.front(), name);
  if (written && written->find("=?") != std::string::npos) return decode_header_text(*written);
  const std::string read = make_valid_utf8(decoded);
  if (!fields.empty() && (!written || read != to_utf8(*written, ""))) {
    if (auto extended = extended_parameter(fields.front(), name)) return extended;
  }
  return read;
}

// A field a message has once (Subject, Date, Message-ID...) and has twice is read from the
// first, as the list, other mail programs and IMAP servers read it; GMime keeps the last of some.
std::optional<std::string> first_field(GMimeObject* object, std::string_view name) {
  const auto fields = raw_headers(object, name);
  if (fields.empty()) return std::nullopt;
  return make_valid_utf8(unfold(fields.front()));
}

std::optional<Date> read_date(GMimeObject* object) {
  const auto value = first_field(object, "Date");
  if (!value) return std::nullopt;
  GDateTime* date = g_mime_utils_header_decode_date(value->c_str());
  if (!date) return std::nullopt;
  Date out;
  out.unix_seconds = g_date_time_to_unix(date);
  out.year = g_date_time_get_year(date);
  out.month = g_date_time_get_month(date);
  out.day = g_date_time_get_day_of_month(date);
  out.hour = g_date_time_get_hour(date);
  out.minute = g_date_time_get_minute(date);
  out.second = g_date_time_get_second(date);
  out.utc_offset_minutes = static_cast<int>(g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE);
  g_date_time_unref(date);
  return out;
}

std::vector<std::string> ids_of(GMimeObject* object, const char* name) {
  const auto value = first_field(object, name);
  return value ? parse_message_ids(*value) : std::vector<std::string>();
}

Envelope read_envelope(GMimeMessage* message) {
  auto* object = GMIME_OBJECT(message);
  Envelope out;
  out.from = read_senders(raw_headers(object, "From"));
  out.to = recipients(object, "To");
  out.cc = recipients(object, "Cc");
  out.bcc = recipients(object, "Bcc");
  out.reply_to = recipients(object, "Reply-To");
  if (const auto subject = raw_headers(object, "Subject"); !subject.empty()) {
    out.subject = read_subject(subject.front());
  }
  out.date = read_date(object);
  out.message_id = ids_of(object, "Message-ID");
  out.in_reply_to = ids_of(object, "In-Reply-To");
  out.references = ids_of(object, "References");
  return out;
}

bool equals_ignoring_case(const char* text, std::string_view expected) {
  return text && ascii_iequals(text, expected);
}

bool is_inline_media(const MediaType& type) {
  return type.type == "image" || type.type == "audio" || type.type == "video";
}

// Sorts the leaves into the body and attachment lists while numbering them, following the
// parseStructure walk of RFC 8621 section 4.1.4.
class StructureWalk {
 public:
  StructureWalk(std::vector<Part>& parts, std::vector<GMimeObject*>& leaves,
                std::vector<std::optional<Span>>& stored, std::string_view raw)
      : m_parts(parts), m_leaves(leaves), m_stored(stored), m_raw(raw) {}

  void run(GMimeObject* root) {
    if (!root) return;
    walk({root}, "mixed", false, true, true, 0);
  }

  std::vector<std::size_t> html_body, text_body, attachments;

 private:
  // GMime already refuses deeper nesting; this bound only keeps our own stack safe.
  static constexpr int kMaxDepth = 200;

  void walk(const std::vector<GMimeObject*>& children, std::string_view multipart_type,
            bool in_alternative, bool html_on, bool text_on, int depth) {
    const std::size_t html_length = html_body.size();
    const std::size_t text_length = text_body.size();
    for (std::size_t i = 0; i < children.size(); ++i) {
      GMimeObject* child = children[i];
      // A multipart whose boundary never shows holds all its text in its prologue; it is
      // then kept as one leaf so that the text stays reachable.
      if (GMIME_IS_MULTIPART(child) && g_mime_multipart_get_count(GMIME_MULTIPART(child)) > 0) {
        if (depth >= kMaxDepth) continue;
        auto* multipart = GMIME_MULTIPART(child);
        const char* content_type = g_mime_object_get_header(child, "Content-Type");
        const MediaType type = parse_media_type(content_type ? content_type : "");
        std::vector<GMimeObject*> grandchildren;
        const int count = g_mime_multipart_get_count(multipart);
        for (int j = 0; j < count; ++j) {
          grandchildren.push_back(g_mime_multipart_get_part(multipart, j));
        }
        const char* boundary = g_mime_multipart_get_boundary(multipart);
        m_boundaries.push_back(boundary ? boundary : "");
        walk(grandchildren, type.subtype, in_alternative || type.subtype == "alternative", html_on,
             text_on, depth + 1);
        m_boundaries.pop_back();
        continue;
      }
      const std::size_t k = add_leaf(child, multipart_type);
      const Part& part = m_parts[k];
      const MediaType& type = part.effective_type;
      const bool media = is_inline_media(type);
      const bool has_name = part.name && !part.name->empty();
      const bool is_inline = !part.disposition_attachment &&
                             (type.is("text", "plain") || type.is("text", "html") || media) &&
                             (i == 0 || (multipart_type != "related" && (media || !has_name)));
      if (!is_inline) {
        attachments.push_back(k);
        continue;
      }
      if (multipart_type == "alternative") {
        if (type.is("text", "plain")) {
          text_body.push_back(k);
        } else if (type.is("text", "html")) {
          html_body.push_back(k);
        } else {
          attachments.push_back(k);
        }
        continue;
      }
      if (in_alternative) {
        if (type.is("text", "plain")) html_on = false;
        if (type.is("text", "html")) text_on = false;
      }
      if (text_on) text_body.push_back(k);
      if (html_on) html_body.push_back(k);
      // An inline picture stays listed, to be saved, whether or not the body draws it.
      if (media) attachments.push_back(k);
    }
    if (multipart_type == "alternative" && html_on && text_on) {
      if (text_length == text_body.size() && html_length != html_body.size()) {
        text_body.insert(text_body.end(), html_body.begin() + html_length, html_body.end());
      }
      if (html_length == html_body.size() && text_length != text_body.size()) {
        html_body.insert(html_body.end(), text_body.begin() + text_length, text_body.end());
      }
    }
  }

  std::size_t add_leaf(GMimeObject* object, std::string_view multipart_type) {
    Part part;
    if (const char* value = g_mime_object_get_header(object, "Content-Type")) {
      part.content_type = parse_media_type(value);
    }
    if (part.content_type && !part.content_type->type.empty()) {
      part.effective_type = *part.content_type;
    } else if (multipart_type == "digest") {
      part.effective_type = {"message", "rfc822"};
    } else {
      part.effective_type = {"text", "plain"};
    }
    if (auto id = header(object, "Content-ID")) {
      std::string trimmed(trim_white_space(*id));
      if (!trimmed.empty()) part.content_id = std::move(trimmed);
    }
    part.name = parameter(object, "Content-Disposition", "filename");
    if (!part.name) part.name = parameter(object, "Content-Type", "name");
    part.charset = text_or_empty(g_mime_object_get_content_type_parameter(object, "charset"));
    part.disposition_attachment =
        equals_ignoring_case(g_mime_object_get_disposition(object), "attachment");
    m_parts.push_back(std::move(part));
    m_leaves.push_back(object);
    m_stored.push_back(GMIME_IS_MESSAGE_PART(object) ? stored_message(object) : std::nullopt);
    return m_parts.size() - 1;
  }

  // True when the line at `pos` is a delimiter of one of the enclosing multiparts: "--", the
  // boundary, an optional closing "--", then only blanks, as the parser reads them.
  bool is_enclosing_delimiter(std::size_t pos) const {
    const std::string_view line = m_raw.substr(pos, m_raw.find('\n', pos) - pos);
    if (!line.starts_with("--")) return false;
    for (const std::string& boundary : m_boundaries) {
      std::string_view rest = line.substr(2);
      if (boundary.empty() || !rest.starts_with(boundary)) continue;
      rest.remove_prefix(boundary.size());
      if (rest.starts_with("--")) rest.remove_prefix(2);
      if (rest.find_first_not_of(" \t\r") == std::string_view::npos) return true;
    }
    return false;
  }

  // Where an attached message is stored: from the first byte after its part's header block to
  // the line break before the next delimiter of an enclosing multipart (or the end).
  std::optional<Span> stored_message(GMimeObject* object) const {
    std::optional<std::size_t> begin;
    GMimeHeaderList* own = g_mime_object_get_header_list(object);
    const int own_count = own ? g_mime_header_list_get_count(own) : 0;
    if (own_count > 0) {
      const gint64 last =
          g_mime_header_get_offset(g_mime_header_list_get_header_at(own, own_count - 1));
      if (last < 0 || static_cast<std::uint64_t>(last) > m_raw.size()) return std::nullopt;
      for (std::size_t pos = m_raw.find('\n', last); pos != std::string_view::npos;
           pos = m_raw.find('\n', pos + 1)) {
        if (pos + 1 < m_raw.size() && m_raw[pos + 1] == '\n') {
          begin = pos + 2;
          break;
        }
        if (pos + 2 < m_raw.size() && m_raw[pos + 1] == '\r' && m_raw[pos + 2] == '\n') {
          begin = pos + 3;
          break;
        }
      }
    } else {
      // A part of a digest may have no header at all; its message then starts the body.
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      GMimeHeaderList* headers =
          inner ? g_mime_object_get_header_list(GMIME_OBJECT(inner)) : nullptr;
      if (headers && g_mime_header_list_get_count(headers) > 0) {
        const gint64 first = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, 0));
        if (first >= 0 && static_cast<std::uint64_t>(first) <= m_raw.size()) begin = first;
      }
    }
    if (!begin) return std::nullopt;
    std::size_t end = m_raw.size();
    for (std::size_t line = *begin; line < m_raw.size();) {
      if (m_raw[line] == '-' && is_enclosing_delimiter(line)) {
        // The line break before a delimiter belongs to the delimiter.
        end = line;
        if (end > *begin && m_raw[end - 1] == '\n') {
          --end;
          if (end > *begin && m_raw[end - 1] == '\r') --end;
        }
        break;
      }
      const std::size_t next = m_raw.find('\n', line);
      if (next == std::string_view::npos) break;
      line = next + 1;
    }
    return Span{*begin, std::max(*begin, end)};
  }

  std::vector<Part>& m_parts;
  std::vector<GMimeObject*>& m_leaves;
  std::vector<std::optional<Span>>& m_stored;
  std::string_view m_raw;
  // The boundaries of the multiparts around the current leaf, outermost first.
  std::vector<std::string> m_boundaries;
};

// The bytes a stream of the parse reads, without copying them: every stream of the message is
// a window on the one borrowed memory buffer.
std::optional<std::string_view> stored_bytes(GMimeStream* stream) {
  if (!stream || !GMIME_IS_STREAM_MEM(stream)) return std::nullopt;
  const GByteArray* buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  if (!buffer) return std::nullopt;
  const gint64 size = buffer->len;
  const gint64 begin = std::clamp<gint64>(stream->bound_start, 0, size);
  const gint64 end =
      stream->bound_end < 0 ? size : std::clamp<gint64>(stream->bound_end, begin, size);
  return std::string_view(reinterpret_cast<const char*>(buffer->data) + begin,
                          static_cast<std::size_t>(end - begin));
}

GMimeContentEncoding encoding_of(GMimeDataWrapper* content) {
  return content ? g_mime_data_wrapper_get_encoding(content) : GMIME_CONTENT_ENCODING_DEFAULT;
}

bool is_decoded(GMimeContentEncoding encoding) {
  return encoding == GMIME_CONTENT_ENCODING_BASE64 ||
         encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
}

// Writes the part's body (see Message::body) into `stream`; attached messages are not written
// here (their stored bytes are known from the parse).
void write_body(GMimeObject* object, GMimeStream* stream) {
  if (GMIME_IS_MESSAGE_PART(object)) {
    // Only an attached message whose place in the raw bytes could not be found comes here;
    // GMime's rendering of it is the nearest to what was stored.
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner) g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream);
    return;
  }
  if (GMIME_IS_MULTIPART(object)) {
    const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(object));
    if (prologue) g_mime_stream_write_string(stream, prologue);
    return;
  }
  if (!GMIME_IS_PART(object)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (!content) return;
  if (is_decoded(encoding_of(content))) {
    g_mime_data_wrapper_write_to_stream(content, stream);
    return;
  }
  GMimeStream* stored = g_mime_data_wrapper_get_stream(content);
  if (!stored) return;
  g_mime_stream_reset(stored);
  g_mime_stream_write_to_stream(stored, stream);
}

// The stored bytes of a leaf that is read as stored: an attached message found in the raw
// bytes, or a part without base64 or quoted-printable encoding.
std::optional<std::string_view> as_stored(GMimeObject* object, const std::optional<Span>& span,
                                          std::string_view raw) {
  if (span) return raw.substr(span->begin, span->end - span->begin);
  if (!GMIME_IS_PART(object)) return std::nullopt;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
  if (!content || is_decoded(encoding_of(content))) return std::nullopt;
  return stored_bytes(g_mime_data_wrapper_get_stream(content));
}

}  // namespace

std::optional<Message> Message::parse(std::string_view raw) {
  return parse(std::make_shared<const std::string>(raw));
}

std::optional<Message> Message::parse(std::shared_ptr<const std::string> raw) {
  // GMime's memory streams count in 32 bits.
  if (!raw || raw->size() > UINT_MAX) return std::nullopt;
  GMimeParserOptions* options = parser_options();
  auto tree = std::make_unique<Tree>();
  tree->raw = std::move(raw);
  tree->bytes.data = reinterpret_cast<guint8*>(const_cast<char*>(tree->raw->data()));
  tree->bytes.len = static_cast<guint>(tree->raw->size());
  glib::GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
  // Borrowed, not owned: the stream neither frees nor copies the bytes.
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), &tree->bytes);
  glib::GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  tree->message =
      glib::GObjectPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), options));
  if (!tree->message) return std::nullopt;

  Message message(std::move(tree));
  message.m_envelope = read_envelope(message.m_tree->message.get());
  StructureWalk walk(message.m_parts, message.m_tree->leaves, message.m_tree->stored,
                     *message.m_tree->raw);
  walk.run(g_mime_message_get_mime_part(message.m_tree->message.get()));

  // Every text part but the first of a body list is numbered among the attachments, as when
  // only that first part was shown: stored drafts name attachments by that number.
  std::vector<std::size_t> attachments = std::move(walk.attachments);
  const auto is_first = [](const std::vector<std::size_t>& list, std::size_t k) {
    return !list.empty() && list.front() == k;
  };
  for (std::size_t k = 0; k < message.m_parts.size(); ++k) {
    if (message.m_parts[k].is_text() && !is_first(walk.text_body, k) &&
        !is_first(walk.html_body, k)) {
      attachments.push_back(k);
    }
  }
  std::sort(attachments.begin(), attachments.end());
  attachments.erase(std::unique(attachments.begin(), attachments.end()), attachments.end());

  message.m_html_body = std::move(walk.html_body);
  message.m_text_body = std::move(walk.text_body);
  message.m_attachments = std::move(attachments);
  return message;
}

Message::Message(std::unique_ptr<Tree> tree) : m_tree(std::move(tree)) {}
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;

AddressList Message::address_header(std::string_view name) const {
  return recipients(GMIME_OBJECT(m_tree->message.get()), name);
}

std::string Message::body(std::size_t part) const {
  GMimeObject* object = m_tree->leaves.at(part);
  if (const auto stored = as_stored(object, m_tree->stored.at(part), *m_tree->raw)) {
    return std::string(*stored);
  }
  glib::GObjectPtr<GMimeStream> sink(g_mime_stream_mem_new());
  write_body(object, sink.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::uint64_t Message::body_size(std::size_t part) const {
  GMimeObject* object = m_tree->leaves.at(part);
  if (const auto stored = as_stored(object, m_tree->stored.at(part), *m_tree->raw)) {
    return stored->size();
  }
  if (GMIME_IS_PART(object)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (encoding_of(content) == GMIME_CONTENT_ENCODING_BASE64) {
      const auto encoded = stored_bytes(g_mime_data_wrapper_get_stream(content));
      if (encoded) {
        if (const auto size = base64_decoded_size(*encoded)) return *size;
      }
    }
  }
  glib::GObjectPtr<GMimeStream> sink(g_mime_stream_null_new());
  write_body(object, sink.get());
  return GMIME_STREAM_NULL(sink.get())->written;
}

std::string Message::text(std::size_t part) const {
  const Part& about = m_parts.at(part);
  const std::string bytes = body(part);
  // A page whose header names no charset reads in the one it names itself, as browsers read it.
  const std::string charset =
      about.charset.empty() && about.is_html() ? html_meta_charset(bytes) : about.charset;
  return to_utf8(bytes, charset);
}

std::optional<std::int64_t> parse_date_value(std::string_view value) {
  const std::string text(value);
  GDateTime* date = g_mime_utils_header_decode_date(text.c_str());
  if (!date) return std::nullopt;
  const std::int64_t seconds = g_date_time_to_unix(date);
  g_date_time_unref(date);
  return seconds;
}

namespace {

// Counts the bytes of the base64 alphabet, sixteen at a time; everything else is skipped.
std::uint64_t count_alphabet(std::string_view text) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const auto in_range = [](Bytes c, unsigned char low, unsigned char count) {
    return (Bytes)((Bytes)(c - low) < count);
  };
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos + 16 <= text.size()) {
    // Each lane counts down by one per hit; 255 rounds cannot overflow it.
    Bytes lanes = {};
    for (int round = 0; round < 255 && pos + 16 <= text.size(); ++round, pos += 16) {
      Bytes c;
      std::memcpy(&c, text.data() + pos, 16);
      const Bytes hit = in_range(c | 0x20, 'a', 26) | in_range(c, '0', 10) | (Bytes)(c == '+') |
                        (Bytes)(c == '/');
      lanes -= hit;
    }
    for (int i = 0; i < 16; ++i) total += lanes[i];
  }
  for (; pos < text.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    total += static_cast<unsigned char>((c | 0x20) - 'a') < 26 ||
             static_cast<unsigned char>(c - '0') < 10 || c == '+' || c == '/';
  }
  return total;
}

}  // namespace

std::optional<std::uint64_t> base64_decoded_size(std::string_view encoded) {
  const std::size_t first_pad = std::min(encoded.find('='), encoded.size());
  const std::uint64_t letters = count_alphabet(encoded.substr(0, first_pad));
  const std::string_view tail = encoded.substr(first_pad);
  const std::uint64_t pads = static_cast<std::uint64_t>(std::count(tail.begin(), tail.end(), '='));
  if (pads == 0) return letters / 4 * 3;
  if (pads > 2 || count_alphabet(tail) != 0 || (letters + pads) % 4 != 0) return std::nullopt;
  return (letters + pads) / 4 * 3 - pads;
}

std::vector<std::string> parse_message_ids(std::string_view value) {
  const auto clean = [](std::string_view token) {
    // Identifiers hold no white space or controls; a folded or hostile one loses them.
    std::string id;
    for (char c : token) {
      if (static_cast<unsigned char>(c) > 0x20 && c != 0x7F) id += c;
    }
    return id;
  };
  // Comments and the quoted words of old phrases ("(added by <postmaster@mx>)") name no
  // identifier: they read as blanks, whatever brackets they hold.
  std::string outside;
  outside.reserve(value.size());
  bool quotes_close = true;
  for (std::size_t pos = 0; pos < value.size();) {
    const char c = value[pos];
    if (c == '<') {
      const std::size_t end = value.find('>', pos);
      const std::size_t next = end == std::string_view::npos ? value.size() : end + 1;
      outside += value.substr(pos, next - pos);
      pos = next;
    } else if (c == '(') {
      // An unclosed comment runs to the end of the value.
      std::size_t depth = 0;
      for (; pos < value.size(); ++pos) {
        if (value[pos] == '\\') {
          ++pos;
        } else if (value[pos] == '(') {
          ++depth;
        } else if (value[pos] == ')' && --depth == 0) {
          ++pos;
          break;
        }
      }
      outside += ' ';
    } else if (std::size_t end = pos; c == '"' && quotes_close && read_quoted_string(value, end)) {
      pos = end;
      outside += ' ';
    } else {
      // Once a quote never closes, no later one does: each is then text, walked once.
      if (c == '"') quotes_close = false;
      outside += c;
      ++pos;
    }
  }
  const std::string_view text = outside;
  std::vector<std::string> ids;
  std::size_t pos = 0;
  bool bracketed = false;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    bracketed = true;
    while (pos < text.size() && text[pos] == '<') ++pos;
    std::size_t end = text.find('>', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string id = clean(text.substr(pos, end - pos));
    if (!id.empty()) ids.push_back(std::move(id));
    pos = end;
    while (pos < text.size() && text[pos] == '>') ++pos;
  }
  if (bracketed) return ids;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool separator =
        i == text.size() || text[i] == ',' || static_cast<unsigned char>(text[i]) <= 0x20;
    if (!separator) continue;
    std::string id = clean(text.substr(start, i - start));
    if (!id.empty()) ids.push_back(std::move(id));
    start = i + 1;
  }
  return ids;
}

MediaType parse_media_type(std::string_view value) {
  // Anything but an RFC 2045 token character ends the type or the subtype.
  const auto is_end = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte >= 0x7F ||
           std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
  };
  std::size_t pos = 0;
  while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
  std::size_t start = pos;
  while (pos < value.size() && !is_end(value[pos])) ++pos;
  MediaType type;
  type.type = ascii_lower(value.substr(start, pos - start));
  if (pos < value.size() && value[pos] == '/') {
    start = ++pos;
    while (pos < value.size() && !is_end(value[pos])) ++pos;
    type.subtype = ascii_lower(value.substr(start, pos - start));
  }
  return type;
}

}  // namespace ovmail::mime
