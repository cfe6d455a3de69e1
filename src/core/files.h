#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ovmail {

// Replaces `path` with `bytes` so that a reader sees the old or the new content, never a mix:
// a unique temporary file in the same folder, flushed to disk, then renamed over the target.
// Throws ovmail::Error with the system's text on failure; the old file is then untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       mode_t mode = 0600);

// A new, unique temporary file beside `path` (".<name>.tmp-XXXXXX"), open for writing, mode
// 0600, close-on-exec; `temporary` receives its path. Throws ovmail::Error on failure.
int create_temporary_beside(const std::filesystem::path& path, std::string& temporary);

// Whether a file name is one that create_temporary_beside gives: such a file outlives its
// write only when the process was killed in between, and is removed at the next start.
bool is_temporary_name(std::string_view file_name);

// The whole file, or nothing when it cannot be read (`error` gets the system's text).
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::string* error = nullptr);

// Creates the folder and its parents, new ones private to the user (0700).
// Throws ovmail::Error with the system's text on failure.
void create_private_dirs(const std::filesystem::path& path);

}  // namespace ovmail
