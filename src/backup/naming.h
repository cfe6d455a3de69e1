#pragma once

// How a backup names what it writes: the account folders, the mbox files and the lines of
// "dossiers.properties". The restore reads names back with the same rules.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ovmail::backup {

// The start of every dated backup folder's name, "ORVELO-Mail-{local %Y-%m-%d_%Hh%M}".
inline constexpr std::string_view kBackupFolderPrefix = "ORVELO-Mail-";

// The account's folder in a backup: ASCII letters, digits and "@._-" kept, every other
// character (a non-ASCII one counts once) turned into "_". Empty for an empty address.
std::string account_folder_name(std::string_view email);

// The folder's mbox file: the bytes of its name as the server lists it, form-encoded ("+" for
// a space, "%XX" for what is not a letter, a digit or "*-._"), then ".mbox".
std::string mbox_file_name(std::string_view folder);

// The folder a file name stands for when "dossiers.properties" does not say: every ".mbox" at
// the end removed, the form encoding undone, invalid UTF-8 replaced.
std::string folder_of_file_name(std::string_view file_name);

// One side of a line of "dossiers.properties": "!#:=" and "\" escaped with a backslash, every
// character from U+0080 as "\uXXXX" per UTF-16 unit; pure ASCII out. A value's leading spaces
// are escaped too, so that a reader keeps them.
std::string escape_property(std::string_view text, bool value = false);

// Whether a file name's extension, after its last "." that is not its first character, is
// exactly "mbox".
bool has_mbox_extension(std::string_view file_name);

// The entries directly in `folder` with that extension; 0 when it cannot be listed.
std::uint32_t count_mbox_files(const std::filesystem::path& folder);

}  // namespace ovmail::backup
