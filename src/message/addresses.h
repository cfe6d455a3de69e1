#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"

// Address texts for the reader and for the composer's recipient fields.
namespace ovmail::message {

// "Name <address>", the name alone, the address alone, or "" for an empty mailbox.
std::string format_address(const mime::Mailbox& mailbox);

// Every mailbox through format_address, joined with ", ".
std::string format_address_list(const mime::AddressList& list);

// "\"Name\" <address>" (the name's double quotation marks removed, its backslashes escaped), or
// the address alone when the name is blank; nothing without an address.
std::optional<std::string> format_recipient(std::string_view name, std::string_view address);

// One recipient as typed in an address field, as sending reads it: one mailbox, whose name
// may hold a comma outside quotes ("Dupont, Jean <j@x.example>"); nothing for any other text.
std::optional<mime::Mailbox> typed_recipient(std::string_view text);

// The recipients of an address header for composing; mailboxes without an address are left out.
std::vector<std::string> recipient_list(const mime::AddressList& list);

// The recipients whose lower-cased text does not contain `self_key` (the user's own address,
// lower-cased). An empty key removes every entry.
std::vector<std::string> remove_self(const std::vector<std::string>& recipients,
                                     std::string_view self_key);

}  // namespace ovmail::message
