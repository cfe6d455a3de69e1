#include "mail/changes.h"

#include <algorithm>
#include <unordered_set>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "imap/client.h"
#include "imap/command.h"
#include "mail/account_work.h"
#include "mail/cache.h"
#include "mail/session.h"

namespace ovmail::mail {
namespace {

// Drops the session and fails with the text: the next command connects again.
[[noreturn]] void reset_and_fail(AccountSlot& slot, const std::string& text) {
  reset_session(slot);
  throw Error(text);
}

imap::Client& session_of(AccountSlot& slot) {
  auto session = ensure_session(slot);
  if (!session) reset_and_fail(slot, session.error());
  return **session;
}

// The folder's count after a fresh SELECT, dropping the session when it fails.
std::uint32_t select_or_fail(AccountSlot& slot, const std::string& folder) {
  auto exists = select_folder(slot, folder);
  if (!exists) reset_and_fail(slot, exists.error());
  return *exists;
}

// Plain EXPUNGE removes other clients' deleted messages too, so it stands in for UID EXPUNGE
// only when the server cannot do better: it did not know the command (BAD), or refused it
// without ever offering UIDPLUS. Never after a lost answer.
bool may_expunge_all(const imap::Client& session, const imap::Error& error) {
  if (error.kind == imap::ErrorKind::Bad) return true;
  return error.kind == imap::ErrorKind::No && !session.capabilities().empty() &&
         !session.has_capability("UIDPLUS");
}

std::vector<std::uint32_t> search_uids(AccountSlot& slot, const std::string& folder,
                                       const imap::Arguments& criteria) {
  // Refused before the folder is opened: nothing reaches the server.
  if (criteria.error()) throw Error(criteria.error()->text());
  select_or_fail(slot, folder);
  auto found = session_of(slot).uid_search(criteria);
  if (!found) reset_and_fail(slot, found.error().text());
  std::vector<std::uint32_t> uids;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t uid : *found) {
    if (seen.insert(uid).second) uids.push_back(uid);
  }
  return uids;
}

// STORE of a flag on every message of the folder by sequence numbers; answers the count of
// the SELECT and sends nothing more for an empty folder.
std::uint32_t flag_whole_folder(AccountSlot& slot, const std::string& folder,
                                std::string_view change) {
  std::uint32_t count = select_or_fail(slot, folder);
  if (count == 0) return 0;
  auto stored = session_of(slot).store("1:*", change);
  if (!stored) reset_and_fail(slot, stored.error().text());
  return count;
}

}  // namespace

void move_uids(AccountSlot& slot, const std::string& source, std::span<const std::uint32_t> uids,
               const std::string& target) {
  if (uids.empty() || target == source) return;
  // A target that cannot be sent fails as the copy would, before anything is sent.
  if (auto quoted = imap::quote(target); !quoted) {
    throw Error("Copie vers « " + target + " » : " + quoted.error().text());
  }
  auto selected = ensure_selected(slot, source);
  if (!selected) reset_and_fail(slot, selected.error());
  imap::Client& session = session_of(slot);
  std::string set = uid_set_string(uids);
  // Whatever the reason the move failed, the copy is tried; CAPABILITY is not consulted.
  if (session.uid_move(set, target)) return;
  auto copied = session.uid_copy(set, target);
  if (!copied) reset_and_fail(slot, "Copie vers « " + target + " » : " + copied.error().text());
  try {
    delete_permanently(slot, set);
  } catch (const Error&) {
    reset_session(slot);
    throw;
  }
}

void delete_permanently(AccountSlot& slot, const std::string& uid_set) {
  auto session = ensure_session(slot);
  if (!session) throw Error(session.error());
  imap::Client& client = **session;
  auto stored = client.uid_store(uid_set, "+FLAGS.SILENT (\\Deleted)");
  if (!stored) throw Error(stored.error().text());
  auto expunged = client.uid_expunge(uid_set);
  if (expunged) return;
  if (!may_expunge_all(client, expunged.error())) throw Error(expunged.error().text());
  auto all = client.expunge();
  if (!all) throw Error(all.error().text());
}

void move_to_trash(AccountSlot& slot, const std::string& source,
                   std::span<const std::uint32_t> uids) {
  auto trash = std::find_if(slot.folders.begin(), slot.folders.end(),
                            [](const auto& folder) { return folder.second == "trash"; });
  if (trash == slot.folders.end()) throw Error("Aucune corbeille trouvée sur ce compte");
  std::string trash_path = trash->first;
  if (trash_path != source) return move_uids(slot, source, uids, trash_path);
  // An empty set would only earn the server's refusal.
  if (uids.empty()) return;
  auto selected = ensure_selected(slot, source);
  if (!selected) reset_and_fail(slot, selected.error());
  try {
    delete_permanently(slot, uid_set_string(uids));
  } catch (const Error&) {
    reset_session(slot);
    throw;
  }
}

std::vector<std::uint32_t> uids_from_sender(AccountSlot& slot, const std::string& folder,
                                            const std::string& address) {
  std::string cleaned;
  for (char c : address) {
    if (c != '"' && c != '\\') cleaned += c;
  }
  // Through the quoting helper: a line break is refused before anything is sent.
  return search_uids(slot, folder, imap::Arguments().atom("FROM").string(cleaned));
}

std::vector<std::uint32_t> all_uids(AccountSlot& slot, const std::string& folder) {
  return search_uids(slot, folder, imap::Arguments().atom("ALL"));
}

void store_flag(AccountSlot& slot, const std::string& folder, std::span<const std::uint32_t> uids,
                const std::string& flag, bool add) {
  if (uids.empty()) return;
  auto selected = ensure_selected(slot, folder);
  if (!selected) reset_and_fail(slot, selected.error());
  std::string change = (add ? "+FLAGS.SILENT (" : "-FLAGS.SILENT (") + flag + ")";
  auto stored = session_of(slot).uid_store(uid_set_string(uids), change);
  if (!stored) reset_and_fail(slot, stored.error().text());
}

Json set_flags(Engine& engine, const std::string& account, const std::string& folder,
               const std::vector<std::uint32_t>& uids, const std::string& flag, bool on) {
  std::string imap_flag;
  if (flag == "seen") {
    imap_flag = "\\Seen";
  } else if (flag == "flagged") {
    imap_flag = "\\Flagged";
  } else {
    throw Error("Drapeau inconnu");
  }
  with_account(engine, account,
               [&](AccountSlot& slot) { store_flag(slot, folder, uids, imap_flag, on); });
  return nullptr;
}

Json move_messages(Engine& engine, const std::string& account, const std::string& folder,
                   const std::vector<std::uint32_t>& uids, const std::string& target) {
  with_account(engine, account, [&](AccountSlot& slot) {
    move_uids(slot, folder, uids, target);
    remove_cached_uids(account, folder, uids);
  });
  return nullptr;
}

Json delete_messages(Engine& engine, const std::string& account, const std::string& folder,
                     const std::vector<std::uint32_t>& uids) {
  with_account(engine, account, [&](AccountSlot& slot) {
    move_to_trash(slot, folder, uids);
    remove_cached_uids(account, folder, uids);
  });
  return nullptr;
}

Json folder_empty(Engine& engine, const std::string& account, const std::string& folder) {
  return with_account(engine, account, [&](AccountSlot& slot) {
    std::uint32_t count = flag_whole_folder(slot, folder, "+FLAGS.SILENT (\\Deleted)");
    if (count > 0) {
      // Every message of the folder is marked, so the plain EXPUNGE takes only the folder's.
      auto expunged = session_of(slot).expunge();
      if (!expunged) reset_and_fail(slot, expunged.error().text());
    }
    store_cached_summaries(account, folder, {});
    return Json(count);
  });
}

Json folder_mark_read(Engine& engine, const std::string& account, const std::string& folder) {
  with_account(engine, account,
               [&](AccountSlot& slot) { flag_whole_folder(slot, folder, "+FLAGS.SILENT (\\Seen)"); });
  return nullptr;
}

Json folder_trash_all(Engine& engine, const std::string& account, const std::string& folder) {
  return with_account(engine, account, [&](AccountSlot& slot) {
    std::vector<std::uint32_t> uids = all_uids(slot, folder);
    // One chunk after the other: a failed chunk stops the rest, and those before stay done.
    for (std::size_t first = 0; first < uids.size(); first += kChunk) {
      std::size_t count = std::min(kChunk, uids.size() - first);
      move_to_trash(slot, folder, std::span(uids).subspan(first, count));
    }
    remove_cached_uids(account, folder, uids);
    return Json(uids.size());
  });
}

}  // namespace ovmail::mail
