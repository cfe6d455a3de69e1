#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// The two address lists of the data folder: written.txt, every address the user wrote to (one
// lower-cased address a line, only ever appended to), and contacts.txt, names and addresses
// gathered from sent mail and from the inbox ("Name <address>" or the bare address, CRLF
// lines, rewritten whole). The writers report nothing: a failure only reaches the log.
namespace ovmail::message {

// The addresses of written.txt, trimmed and lower-cased; empty when it cannot be read.
std::unordered_set<std::string> load_written_set();

// Appends the recipients' addresses that are new ("Name <a@b>" gives "a@b").
void record_written(const std::vector<std::string>& recipients);

// (name, address); the name may be empty.
using ContactPair = std::pair<std::string, std::string>;

// Adds new addresses to contacts.txt and names to addresses that have none. Serialised by the
// file's lock over the whole read and rewrite; a file that cannot be read as text is left as it
// is.
void add_contacts(const std::vector<ContactPair>& pairs);

// The contacts lines, trimmed, those holding "@" in file order; empty when unreadable.
std::vector<std::string> contacts();

// A recipient as typed split into (name, address) by the parser that sending uses:
// "\"Jean\" <j@x>" gives (Jean, j@x); nothing for a text that is not one address.
std::optional<ContactPair> recipient_pair(std::string_view recipient);

}  // namespace ovmail::message
