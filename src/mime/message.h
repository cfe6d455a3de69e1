#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/headers.h"

// The message model that the reading functions work on, parsed from raw RFC 5322 bytes.
// Plain C++ only: GMime stays inside this library's sources.
namespace ovmail::mime {

// The Date header: its instant, and its calendar fields as written, before any zone change.
struct Date {
  std::int64_t unix_seconds = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int utc_offset_minutes = 0;
};

// A media type, lower-cased. `subtype` is empty when the header names none.
struct MediaType {
  std::string type;
  std::string subtype;

  bool is(std::string_view t, std::string_view s) const { return type == t && subtype == s; }
};

// One leaf part of the message (multipart containers are not parts; an attached message is
// one part, not opened).
struct Part {
  // The Content-Type header as written; none when the part has no such header.
  std::optional<MediaType> content_type;
  // What the part is taken for: the header's type, or the MIME default without one.
  MediaType effective_type;
  // The Content-ID header's value as written, white space trimmed; none when absent or empty.
  std::optional<std::string> content_id;
  // The filename parameter of Content-Disposition, else the name parameter of Content-Type,
  // decoded (RFC 2231, RFC 2047); none when neither is present. A present empty name is "".
  std::optional<std::string> name;
  // The declared charset parameter, empty when none.
  std::string charset;
  // Content-Disposition: attachment.
  bool disposition_attachment = false;

  bool is_text() const {
    return effective_type.is("text", "plain") || effective_type.is("text", "html");
  }
  bool is_html() const { return effective_type.is("text", "html"); }
};

// The message-level headers the reading functions use.
struct Envelope {
  // The senders as read_senders reads them: a From that does not read whole (a second "@",
  // text after an address, two From headers) is one mailbox of no address, named by its text.
  AddressList from;
  // As read_recipients reads them, every field of the name in turn.
  AddressList to;
  AddressList cc;
  AddressList bcc;
  AddressList reply_to;
  std::optional<std::string> subject;  // decoded; none without a Subject header
  std::optional<Date> date;            // none without a Date header that can be read
  // Identifiers without their angle brackets, in header order.
  std::vector<std::string> message_id;
  std::vector<std::string> in_reply_to;
  std::vector<std::string> references;
};

class Message {
 public:
  // Parses raw message bytes. Nothing when the bytes do not hold a message at all (no
  // header can be found); anything else gives a message, however broken.
  static std::optional<Message> parse(std::string_view raw);
  // The same without a copy: the message keeps the shared bytes and reads its parts from them.
  static std::optional<Message> parse(std::shared_ptr<const std::string> raw);

  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  ~Message();

  const Envelope& envelope() const { return m_envelope; }
  // The mailboxes of the message's address header `name` as written, names decoded once;
  // empty when there is none.
  AddressList address_header(std::string_view name) const;

  // Every leaf part, depth first, in the order of the message.
  const std::vector<Part>& parts() const { return m_parts; }

  // Positions in parts(), sorted by the body-structure rules of RFC 8621 (section 4.1.4),
  // widened so that nothing readable is lost: inline images, sounds and videos are always
  // attachments too, and so is every text part that stands first in neither body list.
  const std::vector<std::size_t>& html_body() const { return m_html_body; }
  const std::vector<std::size_t>& text_body() const { return m_text_body; }
  const std::vector<std::size_t>& attachments() const { return m_attachments; }

  // The part's body with a base64 or quoted-printable transfer encoding undone; any other
  // encoding, and an attached message, gives the bytes exactly as stored.
  std::string body(std::size_t part) const;
  // The length of body(part); a base64 body is measured without being decoded.
  std::uint64_t body_size(std::size_t part) const;
  // The body decoded from the part's charset into UTF-8 (see to_utf8); an HTML part whose
  // header names none reads in the charset its page names (html_meta_charset).
  std::string text(std::size_t part) const;

 private:
  struct Tree;
  explicit Message(std::unique_ptr<Tree> tree);

  std::unique_ptr<Tree> m_tree;
  Envelope m_envelope;
  std::vector<Part> m_parts;
  std::vector<std::size_t> m_html_body;
  std::vector<std::size_t> m_text_body;
  std::vector<std::size_t> m_attachments;
};

// The identifiers of a Message-ID, In-Reply-To or References value, without angle brackets
// (doubled brackets included). Comments and quoted strings name none, whatever brackets they
// hold. Bare words count only when the value has no bracketed one.
std::vector<std::string> parse_message_ids(std::string_view value);

// The instant of a Date header value (RFC 5322, with the obsolete forms the parser reads),
// seconds since the epoch; nothing when it cannot be read.
std::optional<std::int64_t> parse_date_value(std::string_view value);

// The number of bytes that base64 text decodes to, counted without decoding it: the decoder
// skips every byte outside the alphabet and drops one byte for each of at most two trailing
// "=". Nothing when "=" stands anywhere else; the text must then be decoded to be measured.
std::optional<std::uint64_t> base64_decoded_size(std::string_view encoded);

// A Content-Type value split into its lower-cased type and subtype.
MediaType parse_media_type(std::string_view value);

}  // namespace ovmail::mime
