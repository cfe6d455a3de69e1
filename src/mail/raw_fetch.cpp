#include "mail/raw_fetch.h"

#include <algorithm>
#include <vector>

#include "core/error.h"
#include "core/files.h"
#include "imap/client.h"
#include "mail/cache.h"
#include "mail/session.h"

namespace fs = std::filesystem;

namespace ovmail::mail {
namespace {

std::string ring_key(const std::string& account, const std::string& folder, std::uint32_t uid) {
  return account + "|" + folder + "|" + std::to_string(uid);
}

app::RawBytes from_ring(app::Engine& engine, const std::string& key) {
  std::lock_guard lock(engine.recent_raw_lock);
  for (const auto& [entry_key, bytes] : engine.recent_raw) {
    if (entry_key == key) return bytes;
  }
  return nullptr;
}

void into_ring(app::Engine& engine, std::string key, app::RawBytes bytes) {
  std::lock_guard lock(engine.recent_raw_lock);
  engine.recent_raw.emplace_front(std::move(key), std::move(bytes));
  while (engine.recent_raw.size() > app::Engine::kRecentRawLimit) engine.recent_raw.pop_back();
}

// A write cut short must not leave a partial message that a later read would take as whole.
void store_raw_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  try {
    write_file_atomic(path, bytes);
  } catch (const Error&) {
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

app::RawBytes fetch_raw_message(app::Engine& engine, const std::string& account,
                                const std::string& folder, std::uint32_t uid) {
  std::string key = ring_key(account, folder, uid);
  if (auto bytes = from_ring(engine, key)) return bytes;

  const fs::path file = raw_message_path(account, folder, uid);
  app::RawBytes bytes;
  if (auto cached = read_file(file)) {
    bytes = std::make_shared<const std::string>(std::move(*cached));
  } else {
    auto slot = app::account_slot(engine, account);
    std::lock_guard lock(slot->lock);
    bytes = std::make_shared<const std::string>(fetch_from_server(*slot, folder, uid));
    store_raw_file(file, *bytes);
    prune_raw_files(file.parent_path());
  }
  into_ring(engine, std::move(key), bytes);
  return bytes;
}

}  // namespace ovmail::mail
