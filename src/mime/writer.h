#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mime/headers.h"

// Writing messages: a plain description of the headers and the part tree goes in, the
// message's text comes out (CRLF lines). Every header is encoded and folded by the writer:
// no text given here can start a header line of its own.
namespace ovmail::mime {

// One part being written: a leaf with its body, or a multipart with its children.
struct OutPart {
  std::string type;  // "text", "multipart", "application"
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> params;  // {"charset", "utf-8"}
  // A leaf's Content-Disposition: attachment, with this filename parameter (none when empty).
  std::optional<std::string> attachment_name;
  // A leaf's bytes; taken over by write_message, left empty.
  std::string body;
  std::vector<OutPart> children;
};

struct OutMessage {
  Mailbox from;
  std::string subject;
  std::string message_id;  // as given, brackets included; empty: no Message-ID header
  AddressList to;
  AddressList cc;
  // Further address headers of our own, by name, written after Cc as Cc is; an empty list
  // writes none.
  std::vector<std::pair<std::string, AddressList>> other_address_headers;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::int64_t date = 0;  // seconds since the epoch, written in UTC
  OutPart body;
};

// The message's text: From, Subject, Message-ID, To, Cc, the other address headers,
// In-Reply-To, References, Date, MIME-Version, then the body. Texts are UTF-8; line breaks in
// header texts become spaces, and a subject, name or file name that holds "=?" is encoded so
// that no reader decodes what was typed. Leaves of type text are written in 7 bits
// (quoted-printable or base64, as suits them), attachments in base64, attached messages in 8
// bits where their lines allow. Every line ends with CR LF, a lone CR of a text included.
std::string write_message(OutMessage message);

}  // namespace ovmail::mime
