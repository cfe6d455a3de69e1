#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "mail/engine.h"

namespace ovmail::mail {

// At most this many raw messages stay in an account's file cache.
inline constexpr std::size_t kRawFileLimit = 400;

// The stored bytes of one message and where they came from.
struct RawMessage {
  enum class Source { Ring, File, Server };
  RawBytes bytes;
  Source source = Source::Server;
  std::string key;             // its key in the Engine's ring
  std::filesystem::path file;  // its place in the account's file cache
};

// The stored bytes of one message: from the ring of recent messages, else the account's file
// cache, else the server. Nothing is kept: the caller parses the bytes and hands them to
// keep_raw_message only when they proved readable, so that a message nobody can read takes no
// room in the ring or the cache. Throws ovmail::Error with the user's text.
RawMessage fetch_raw_message(Engine& engine, const std::string& account, const std::string& folder,
                             std::uint32_t uid);

// Puts readable bytes into the ring and, when they came from the server, the file cache.
void keep_raw_message(Engine& engine, const RawMessage& raw);

// Deletes the oldest files (by last write, then path) until `limit` remain; failures ignored.
void prune_raw_files(const std::filesystem::path& folder, std::size_t limit = kRawFileLimit);

}  // namespace ovmail::mail
