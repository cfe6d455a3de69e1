#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ovmail {

// The developer's log. Every entry goes to standard error, and once set_log_file was called,
// also to that file. Entries are one line each (line breaks in the text become spaces), so a
// text from outside cannot forge an entry. Callers never pass a secret.
// Thread-safe; never throws.
void log_info(std::string_view message);
void log_warning(std::string_view message);
void log_error(std::string_view message);

// Also writes the log to `path` (created 0600, appended to). When the file would grow past
// `max_bytes`, it is renamed to `path` + ".1" (replacing an older copy) and a new file is begun,
// so the log never takes more than twice `max_bytes` on disk. A file that cannot be opened is
// reported on standard error and left out.
void set_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

}  // namespace ovmail
