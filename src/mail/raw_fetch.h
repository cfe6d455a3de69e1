#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "core/async.h"
#include "core/pool.h"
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

struct AccountSlot;

// The stored bytes of one message, from the ring of recent messages or else the account's file
// cache; nothing when neither has them.
std::optional<RawMessage> cached_raw_message(Engine& engine, const std::string& account,
                                             const std::string& folder, std::uint32_t uid);

// The message's bytes from the server, on the account's queue. Throws ovmail::Error with the
// user's text.
RawMessage fetch_raw_from_server(AccountSlot& slot, const std::string& account,
                                 const std::string& folder, std::uint32_t uid,
                                 const std::stop_token& stop);

// The stored bytes of one message: cached_raw_message on a worker, else fetch_raw_from_server
// on the account's queue. `done` runs on a worker, after the account's queue was let go, so
// that parsing never holds up the account's next command. Nothing is kept: the caller parses
// the bytes and hands them to keep_raw_message only when they proved readable, so that a
// message nobody can read takes no room in the ring or the cache.
void fetch_raw_message(Engine& engine, WorkerPool& pool, const std::string& account,
                       const std::string& folder, std::uint32_t uid, std::stop_token stop,
                       Done<RawMessage> done);

// Puts readable bytes into the ring and, when they came from the server, the file cache.
void keep_raw_message(Engine& engine, const RawMessage& raw);

// Deletes the oldest files (by last write, then path) until `limit` remain; failures ignored.
void prune_raw_files(const std::filesystem::path& folder, std::size_t limit = kRawFileLimit);

}  // namespace ovmail::mail
