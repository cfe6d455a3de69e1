/*
 * Turns parsed mailboxes into display text and into recipient texts for the composer, and reads a
 * typed recipient through the MIME parser. Recipient texts quote the name and drop entries with no
 * address.
 */
#include "message/addresses.h"

#include "core/utf8.h"
#include "mime/unicode.h"
#include "mime/writer.h"

namespace ovmail::message {

std::string format_address(const mime::Mailbox& mailbox) {
  if (!mailbox.name.empty() && !mailbox.address.empty()) {
    return mailbox.name + " <" + mailbox.address + ">";
  }
  // With one side empty the other is answered alone; both empty gives "".
  return mailbox.name.empty() ? mailbox.address : mailbox.name;
}

std::string format_address_list(const mime::AddressList& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += format_address(list[i]);
  }
  return out;
}

std::optional<std::string> format_recipient(std::string_view name, std::string_view address) {
  if (address.empty()) return std::nullopt;
  if (trim_white_space(name).empty()) return std::string(address);
  std::string out = "\"";
  for (char c : name) {
    // A backslash is doubled and a double quotation mark dropped: the name `Jean "JJ" \x` gives
    // `"Jean JJ \\x" <addr>`.
    if (c == '\\') out += '\\';
    if (c != '"') out += c;
  }
  out += "\" <";
  out += address;
  out += '>';
  return out;
}

std::optional<mime::Mailbox> typed_recipient(std::string_view text) {
  return mime::parse_typed_mailbox(text);
}

std::vector<std::string> recipient_list(const mime::AddressList& list) {
  std::vector<std::string> out;
  for (const mime::Mailbox& mailbox : list) {
    if (auto text = format_recipient(mailbox.name, mailbox.address)) out.push_back(*text);
  }
  return out;
}

std::vector<std::string> remove_self(const std::vector<std::string>& recipients,
                                     std::string_view self_key) {
  std::vector<std::string> out;
  for (const std::string& recipient : recipients) {
    // The whole recipient text is searched, name included, after lower-casing; the key itself is
    // used as given.
    if (mime::lower_case(recipient).find(self_key) == std::string::npos) out.push_back(recipient);
  }
  return out;
}

}  // namespace ovmail::message
