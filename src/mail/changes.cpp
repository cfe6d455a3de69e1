#include "mail/changes.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/error.h"
#include "imap/client.h"
#include "imap/command.h"
#include "mail/cache.h"
#include "mail/session.h"

namespace ovmail::mail {
namespace {

// The steps below run inside with_session (live_session): a failure throws, and with_session
// drops the session.

// The folder's count after a fresh SELECT.
std::uint32_t select_or_fail(AccountSlot& slot, const std::string& folder) {
  auto exists = select_folder(slot, folder);
  if (!exists) throw Error(exists.error());
  return *exists;
}

// Before a UID command on `uids`. A set that lies wholly past both the UIDNEXT of a selection
// that was just made (when it gave one to believe) and the folder's highest UID names no
// message of the folder: the server would answer OK and do nothing. A set partly past it still
// names messages, and goes.
void select_if_needed(AccountSlot& slot, const std::string& folder,
                      std::span<const std::uint32_t> uids) {
  auto held = ensure_selected(slot, folder, uids);
  if (!held) throw Error(held.error());
  if (!*held) throw Refusal("Message introuvable sur le serveur (supprimé ou déplacé ?)");
}

// Plain EXPUNGE removes other clients' deleted messages too, so it stands in for UID EXPUNGE
// only when the server cannot do better: it did not know the command (BAD), or refused it
// without ever offering UIDPLUS. Never after a lost answer.
bool may_expunge_all(const imap::Client& session, const imap::Failure& error) {
  if (error.kind == imap::ErrorKind::Bad) return true;
  return error.kind == imap::ErrorKind::No && !session.capabilities().empty() &&
         !session.has_capability("UIDPLUS");
}

// Servers refuse a command line past a bound of their own (Dovecot: 64 KiB), so a large set
// goes in chunks, one after the other: a failed chunk stops the rest, and those before stay
// done.
void for_each_chunk(std::span<const std::uint32_t> uids,
                    const std::function<void(std::span<const std::uint32_t>)>& work) {
  for (std::size_t first = 0; first < uids.size(); first += kChunk) {
    work(uids.subspan(first, std::min(kChunk, uids.size() - first)));
  }
}

std::vector<std::uint32_t> search_uids(AccountSlot& slot, const std::string& folder,
                                       const imap::Arguments& criteria) {
  // Refused before the folder is opened: nothing reaches the server.
  if (criteria.error()) throw Refusal(criteria.error()->text());
  select_or_fail(slot, folder);
  auto found = live_session(slot).uid_search(criteria);
  if (!found) throw Error(found.error().text());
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
  auto stored = live_session(slot).store("1:*", change);
  if (!stored) throw Error(stored.error().text());
  return count;
}

}  // namespace

bool moves_anything(const std::string& source, std::span<const std::uint32_t> uids,
                    const std::string& target) {
  if (uids.empty() || target == source) return false;
  // A target that cannot be sent fails as the copy would, before anything is sent.
  if (auto quoted = imap::quote(target); !quoted) {
    throw Refusal("Copie vers « " + target + " » : " + quoted.error().text());
  }
  return true;
}

void move_uids(AccountSlot& slot, const std::string& source, std::span<const std::uint32_t> uids,
               const std::string& target) {
  if (!moves_anything(source, uids, target)) return;
  if (uids.size() > kChunk) {
    return for_each_chunk(uids, [&](auto chunk) { move_uids(slot, source, chunk, target); });
  }
  select_if_needed(slot, source, uids);
  imap::Client& session = live_session(slot);
  std::string set = uid_set_string(uids);
  // Whatever the reason the move failed, the copy is tried; CAPABILITY is not consulted.
  if (session.uid_move(set, target)) return;
  auto copied = session.uid_copy(set, target);
  if (!copied) throw Error("Copie vers « " + target + " » : " + copied.error().text());
  delete_permanently(slot, set);
}

void delete_permanently(AccountSlot& slot, const std::string& uid_set) {
  imap::Client& client = live_session(slot);
  auto stored = client.uid_store(uid_set, "+FLAGS.SILENT (\\Deleted)");
  if (!stored) throw Error(stored.error().text());
  auto expunged = client.uid_expunge(uid_set);
  if (expunged) return;
  if (!may_expunge_all(client, expunged.error())) throw Error(expunged.error().text());
  auto all = client.expunge();
  if (!all) throw Error(all.error().text());
}

std::string trash_path(const AccountSlot& slot) {
  auto trash = std::find_if(slot.folders.begin(), slot.folders.end(),
                            [](const auto& folder) { return folder.second == "trash"; });
  if (trash == slot.folders.end()) throw Refusal("Aucune corbeille trouvée sur ce compte");
  return trash->first;
}

void move_to_trash(AccountSlot& slot, const std::string& source,
                   std::span<const std::uint32_t> uids) {
  std::string trash = trash_path(slot);
  if (trash != source) return move_uids(slot, source, uids, trash);
  // An empty set would only earn the server's refusal.
  if (uids.empty()) return;
  select_if_needed(slot, source, uids);
  for_each_chunk(uids, [&](auto chunk) { delete_permanently(slot, uid_set_string(chunk)); });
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
  select_if_needed(slot, folder, uids);
  std::string change = (add ? "+FLAGS.SILENT (" : "-FLAGS.SILENT (") + flag + ")";
  auto stored = live_session(slot).uid_store(uid_set_string(uids), change);
  if (!stored) throw Error(stored.error().text());
}

std::string imap_flag(const std::string& flag) {
  if (flag == "seen") return "\\Seen";
  if (flag == "flagged") return "\\Flagged";
  throw Error("Drapeau inconnu");
}

Json set_flags(AccountSlot& slot, const std::string& folder, const std::vector<std::uint32_t>& uids,
               const std::string& imap_flag, bool on, const std::stop_token& stop) {
  if (uids.empty()) return nullptr;
  with_session(slot, stop, [&](AccountSlot& s) {
    store_flag(s, folder, uids, imap_flag, on);
    return true;
  });
  return nullptr;
}

Json move_messages(AccountSlot& slot, const std::string& folder,
                   const std::vector<std::uint32_t>& uids, const std::string& target,
                   const std::stop_token& stop) {
  if (!moves_anything(folder, uids, target)) return nullptr;
  with_session(slot, stop, [&](AccountSlot& s) {
    move_uids(s, folder, uids, target);
    return true;
  });
  remove_cached_uids(slot.account.id, folder, uids);
  return nullptr;
}

Json delete_messages(AccountSlot& slot, const std::string& folder,
                     const std::vector<std::uint32_t>& uids, const std::stop_token& stop) {
  // Refused, or nothing to do, before any connection.
  trash_path(slot);
  if (uids.empty()) return nullptr;
  with_session(slot, stop, [&](AccountSlot& s) {
    move_to_trash(s, folder, uids);
    return true;
  });
  remove_cached_uids(slot.account.id, folder, uids);
  return nullptr;
}

Json folder_empty(AccountSlot& slot, const std::string& folder, const std::stop_token& stop) {
  std::uint32_t count = with_session(slot, stop, [&](AccountSlot& s) {
    std::uint32_t marked = flag_whole_folder(s, folder, "+FLAGS.SILENT (\\Deleted)");
    if (marked > 0) {
      // Every message of the folder is marked, so the plain EXPUNGE takes only the folder's.
      auto expunged = live_session(s).expunge();
      if (!expunged) throw Error(expunged.error().text());
    }
    return marked;
  });
  store_cached_summaries(slot.account.id, folder, {});
  return Json(count);
}

Json folder_mark_read(AccountSlot& slot, const std::string& folder, const std::stop_token& stop) {
  with_session(slot, stop, [&](AccountSlot& s) {
    return flag_whole_folder(s, folder, "+FLAGS.SILENT (\\Seen)");
  });
  return nullptr;
}

Json folder_trash_all(AccountSlot& slot, const std::string& folder, const std::stop_token& stop) {
  auto uids = with_session(slot, stop, [&](AccountSlot& s) {
    std::vector<std::uint32_t> all = all_uids(s, folder);
    move_to_trash(s, folder, all);
    return all;
  });
  remove_cached_uids(slot.account.id, folder, uids);
  return Json(uids.size());
}

}  // namespace ovmail::mail
