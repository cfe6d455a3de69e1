#pragma once

#include <filesystem>
#include <mutex>

namespace ovmail::mail {

// A process lock per file path, for the files that several tasks read, change and write
// (cached lists, the rules log). Held alone or last: no other lock is taken under it.
std::unique_lock<std::mutex> lock_path(const std::filesystem::path& path);

}  // namespace ovmail::mail
