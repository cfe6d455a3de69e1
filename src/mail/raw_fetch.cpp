#include "mail/raw_fetch.h"

#include <algorithm>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "imap/client.h"
#include "mail/cache.h"
#include "mail/session.h"

namespace fs = std::filesystem;

namespace ovmail::mail {
namespace {

std::string ring_key(const std::string& account, const std::string& folder, std::uint32_t uid) {
  return account + "|" + folder + "|" + std::to_string(uid);
}

// A write cut short must not leave a partial message that a later read would take as whole.
void store_raw_file(const fs::path& path, const std::string& bytes) {
  try {
    create_private_dirs(path.parent_path());
    write_file_atomic(path, bytes);
  } catch (const Error& e) {
    log_warning(std::string("raw message not cached: ") + e.what());
  }
}

std::string fetch_from_server(AccountSlot& slot, const std::string& folder, std::uint32_t uid) {
  auto fail = [&](const std::string& text) -> std::string {
    reset_session(slot);
    throw Error(text);
  };
  auto selected = ensure_selected(slot, folder);
  if (!selected) return fail(selected.error());
  auto session = ensure_session(slot);
  if (!session) return fail(session.error());
  auto fetched = (*session)->uid_fetch(std::to_string(uid), "(UID BODY.PEEK[])");
  if (!fetched && fetched.error().kind == imap::ErrorKind::TooLarge &&
      fetched.error().detail == imap::kBodyTooLarge) {
    return fail("Message trop volumineux (plus de " +
                std::to_string(imap::ReaderLimits{}.max_body >> 20) + " Mo)");
  }
  if (!fetched) return fail(fetched.error().text());
  for (const auto& response : *fetched) {
    if (const std::string* body = response.body("")) return *body;
  }
  return fail("Message introuvable sur le serveur (supprimé ou déplacé ?)");
}

}  // namespace

void prune_raw_files(const fs::path& folder, std::size_t limit) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code time_ec;
    auto time = it->last_write_time(time_ec);
    if (!time_ec) entries.emplace_back(time, it->path());
  }
  if (ec || entries.size() <= limit) return;
  std::sort(entries.begin(), entries.end());
  for (std::size_t i = 0; i + limit < entries.size(); ++i) fs::remove_all(entries[i].second, ec);
}

RawMessage fetch_raw_message(Engine& engine, const std::string& account, const std::string& folder,
                             std::uint32_t uid) {
  RawMessage raw;
  raw.key = ring_key(account, folder, uid);
  if ((raw.bytes = engine.recent_raw(raw.key))) {
    raw.source = RawMessage::Source::Ring;
    return raw;
  }
  raw.file = raw_message_path(account, folder, uid);
  if (auto cached = read_file(raw.file)) {
    raw.bytes = std::make_shared<const std::string>(std::move(*cached));
    raw.source = RawMessage::Source::File;
    return raw;
  }
  auto slot = engine.slot(account);
  std::lock_guard lock(slot->lock);
  raw.bytes = std::make_shared<const std::string>(fetch_from_server(*slot, folder, uid));
  raw.source = RawMessage::Source::Server;
  return raw;
}

void keep_raw_message(Engine& engine, const RawMessage& raw) {
  if (raw.source == RawMessage::Source::Ring) return;
  if (raw.source == RawMessage::Source::Server) {
    store_raw_file(raw.file, *raw.bytes);
    prune_raw_files(raw.file.parent_path());
  }
  engine.remember_raw(raw.key, raw.bytes);
}

}  // namespace ovmail::mail
