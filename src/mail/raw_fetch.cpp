/*
 * Gets a message's raw bytes from three places in turn: the Engine's in-memory ring, the account's
 * file cache, and the IMAP server. fetch_raw_message tries both caches on a worker. Only on a miss
 * does it queue fetch_raw_from_server on the account's queue, and it hands that result back to a
 * worker. Every path computes RawMessage's key and file the same way, so keep_raw_message can
 * later put the bytes into the ring. For bytes from the server, keep_raw_message also writes the
 * file and prunes the folder.
 */
#include "mail/raw_fetch.h"

#include <algorithm>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "imap/client.h"
#include "mail/account_queue.h"
#include "mail/cache.h"
#include "mail/session.h"

namespace fs = std::filesystem;

namespace ovmail::mail {
namespace {

// Joins account, folder and UID with '|': account "a", folder "INBOX", uid 42 give "a|INBOX|42".
std::string ring_key(const std::string& account, const std::string& folder, std::uint32_t uid) {
  return account + "|" + folder + "|" + std::to_string(uid);
}

// A write cut short must not leave a partial message that a later read would take as whole.
void store_raw_file(const fs::path& path, const std::string& bytes) {
  // A failure to cache is only logged, because the caller already holds the bytes and can still
  // use them.
  try {
    create_private_dirs(path.parent_path());
    write_file_atomic(path, bytes);
  } catch (const Error& e) {
    log_warning(std::string("raw message not cached: ") + e.what());
  }
}

std::string fetch_from_server(AccountSlot& slot, const std::string& folder, std::uint32_t uid) {
  // A selection made by an earlier command may not know of messages expunged since by another
  // client, and some servers answer the FETCH of such a message with a stand-in of their own:
  // a NOOP brings the folder's state up to date first.
  if (slot.selected && *slot.selected == folder && slot.session && slot.session->usable()) {
    auto synced = slot.session->noop();
    if (!synced) throw Error(synced.error().text());
  }
  auto selected = ensure_selected(slot, folder);
  if (!selected) throw Error(selected.error());
  // BODY.PEEK[] fetches the whole message without setting \Seen on it.
  auto fetched = slot.session->uid_fetch(std::to_string(uid), "(UID BODY.PEEK[])");
  // Only the body-size limit gets its own text. The size shown is max_body shifted right by 20,
  // that is, divided by 1,048,576 and rounded down.
  if (!fetched && fetched.error().kind == imap::ErrorKind::TooLarge &&
      fetched.error().detail == imap::kBodyTooLarge) {
    throw Error("Message trop volumineux (plus de " +
                std::to_string(imap::ReaderLimits{}.max_body >> 20) + " Mo)");
  }
  if (!fetched) throw Error(fetched.error().text());
  // The first response carrying the whole-message section "" wins. An answer with no such body
  // means the UID is no longer in the folder.
  for (const auto& response : *fetched) {
    if (const std::string* body = response.body("")) return *body;
  }
  throw Error("Message introuvable sur le serveur (supprimé ou déplacé ?)");
}

}  // namespace

void prune_raw_files(const fs::path& folder, std::size_t limit) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code time_ec;
    auto time = it->last_write_time(time_ec);
    // Entries whose write time cannot be read are neither counted nor deleted.
    if (!time_ec) entries.emplace_back(time, it->path());
  }
  if (ec || entries.size() <= limit) return;
  // Pairs sort by time and then by path, so the oldest come first. With 403 entries and a limit of
  // 400, i runs from 0 to 2 and the three oldest are removed.
  std::sort(entries.begin(), entries.end());
  for (std::size_t i = 0; i + limit < entries.size(); ++i) fs::remove_all(entries[i].second, ec);
}

std::optional<RawMessage> cached_raw_message(Engine& engine, const std::string& account,
                                             const std::string& folder, std::uint32_t uid) {
  RawMessage raw;
  raw.key = ring_key(account, folder, uid);
  raw.file = raw_message_path(account, folder, uid);
  // The ring is asked first; the file is read only when the ring has no bytes under this key.
  if ((raw.bytes = engine.recent_raw(raw.key))) {
    raw.source = RawMessage::Source::Ring;
    return raw;
  }
  if (auto cached = read_file(raw.file)) {
    raw.bytes = std::make_shared<const std::string>(std::move(*cached));
    raw.source = RawMessage::Source::File;
    return raw;
  }
  return std::nullopt;
}

RawMessage fetch_raw_from_server(AccountSlot& slot, const std::string& account,
                                 const std::string& folder, std::uint32_t uid,
                                 const std::stop_token& stop) {
  RawMessage raw;
  raw.key = ring_key(account, folder, uid);
  raw.file = raw_message_path(account, folder, uid);
  raw.source = RawMessage::Source::Server;
  raw.bytes = std::make_shared<const std::string>(
      with_session(slot, stop, [&](AccountSlot& s) { return fetch_from_server(s, folder, uid); }));
  return raw;
}

void fetch_raw_message(Engine& engine, WorkerPool& pool, const std::string& account,
                       const std::string& folder, std::uint32_t uid, std::stop_token stop,
                       Done<RawMessage> done) {
  // engine and pool are captured by reference, so both must outlive the queued task.
  pool.submit([&engine, &pool, account, folder, uid, stop, done] {
    std::optional<RawMessage> cached;
    try {
      cached = cached_raw_message(engine, account, folder, uid);
      if (!cached) {
        // On a miss, this worker returns at once. The result reaches done through a new pool task
        // once run_on_account settles, so done never runs on the account's queue.
        run_on_account<RawMessage>(
            engine, pool, account, stop,
            [account, folder, uid](AccountSlot& slot, std::stop_token s) {
              return fetch_raw_from_server(slot, account, folder, uid, s);
            },
            [&pool, done](Settled<RawMessage> fetched) {
              pool.submit([done, fetched] { done(fetched); });
            });
        return;
      }
    } catch (...) {
      const auto error = std::current_exception();
      done([error]() -> RawMessage { std::rethrow_exception(error); });
      return;
    }
    done(settle([&] { return std::move(*cached); }));
  });
}

void keep_raw_message(Engine& engine, const RawMessage& raw) {
  // Bytes from the ring are already held there. Bytes from the file go back into the ring but are
  // not rewritten to disk.
  if (raw.source == RawMessage::Source::Ring) return;
  if (raw.source == RawMessage::Source::Server) {
    store_raw_file(raw.file, *raw.bytes);
    prune_raw_files(raw.file.parent_path());
  }
  engine.remember_raw(raw.key, raw.bytes);
}

}  // namespace ovmail::mail
