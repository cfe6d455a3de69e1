#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading header fields as mail software writes them: unfolding, encoded words, mailboxes and
// groups. The writer, the message parser, the message list, the reply and the calendar all
// read through here, so that they never disagree on what a field says.
namespace ovmail::mime {

// One mailbox of an address header. Empty texts stand for a missing name or address.
struct Mailbox {
  std::string name;
  std::string address;
};

// The mailboxes of an address header in order; the members of a group take the group's place
// and the group's own name is dropped.
using AddressList = std::vector<Mailbox>;

// The value of a header field unfolded (RFC 5322 §2.2.3): each line break that a blank
// follows is removed, the blank kept. Other line breaks stay.
std::string unfold(std::string_view value);

// An unstructured header value (a Subject, a name) as text: unfolded, each encoded word
// (RFC 2047) decoded whole, the bytes of adjacent words of one charset joined before they are
// read (a character may be split between two words), blanks between adjacent words dropped,
// raw 8-bit text read as UTF-8 or else Windows-1252. Always valid UTF-8.
std::string decode_header_text(std::string_view value);

// A Subject field's value as text: decoded as decode_header_text decodes it, blanks and line
// breaks at both ends dropped.
std::string read_subject(std::string_view field);

// One mailbox as a person reads it: a bare address, or a display name (words and quoted strings)
// with the address in angle brackets, and nothing after them but comments (a bare address's
// comments are its name). Nothing when the text is anything else (two addresses, a list, text
// around the address, no "@" or a second one, a line break, a control character in the address).
// Names are given as written, encoded words and all.
std::optional<Mailbox> parse_mailbox(std::string_view text);

// The mailboxes of a list ("a@x, Name <b@y>"), each read as parse_mailbox reads one: nothing
// unless every member reads so. Words alone before a comma begin the name of the "Name <address>"
// that follows them, the unquoted comma many mailers write ("Dupont, Jean <j@x.example>").
// Empty members of the obsolete list (RFC 5322 §4.4: "a@x,, b@y", a leading or trailing
// comma) are skipped; a group (RFC 6854: "Equipe: a@x, b@y;") gives its members. Nothing for a
// text that holds neither a mailbox nor a group.
std::optional<AddressList> parse_mailbox_list(std::string_view text);

// One recipient as a person types it: a list of exactly one mailbox, read as
// parse_mailbox_list reads one ("Dupont, Jean <j@x.example>" included), never a group.
std::optional<Mailbox> parse_typed_mailbox(std::string_view text);

// The senders of a message from the values of its From fields, as written (folded or not):
// the mailboxes of the one field read whole, names decoded. A message with no such mailbox (no
// list that reads whole, an empty group, two From fields) has one sender of no address, named
// by the first field's text. No From field: no sender.
AddressList read_senders(const std::vector<std::string_view>& fields);

// The recipients of an address field (To, Cc, Reply-To) as written: read as parse_mailbox_list
// reads a list, names decoded; a member that does not read whole stays as a recipient of no
// address named by its text.
AddressList read_recipients(std::string_view field);

// A name fit for a screen or a recipient: each control character a space, trimmed.
std::string shown_name(std::string_view name);

// The value of a parameter of a MIME header value ("attachment; filename=\"a.pdf\""), its
// quotes removed, as written otherwise; nothing when the parameter is absent or written in
// RFC 2231's form ("filename*=").
std::optional<std::string> plain_parameter(std::string_view value, std::string_view name);

// The value of a parameter written in RFC 2231's form ("filename*=UTF-8''%C3%A9t%C3%A9.pdf", or
// in pieces "filename*0*=", "filename*1=" in any order) as text: the pieces joined by their
// numbers, escapes of the "*" pieces undone, read in the charset the first piece names; the
// pieces written as they are read as header text (encoded words decoded), each run of them
// joined first. Nothing when the parameter has no piece in that form.
std::optional<std::string> extended_parameter(std::string_view value, std::string_view name);

// The values, as written, of every field of a header block named `name` (any case).
std::vector<std::string_view> header_fields(std::string_view block, std::string_view name);

}  // namespace ovmail::mime
