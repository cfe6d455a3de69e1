#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/engine.h"

namespace ovmail::mail {

// At most this many raw messages stay in an account's file cache.
inline constexpr std::size_t kRawFileLimit = 400;

// The stored bytes of one message: from the ring of recent messages, else the account's file
// cache, else the server (then kept in both). Throws ovmail::Error with the user's text.
app::RawBytes fetch_raw_message(app::Engine& engine, const std::string& account,
                                const std::string& folder, std::uint32_t uid);

// Deletes the oldest files (by last write, then path) until `limit` remain; failures ignored.
void prune_raw_files(const std::filesystem::path& folder, std::size_t limit = kRawFileLimit);

}  // namespace ovmail::mail
