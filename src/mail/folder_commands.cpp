#include "mail/folder_commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "imap/client.h"
#include "imap/utf7.h"
#include "mail/changes.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "core/utf8.h"

namespace ovmail::mail {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

// A name the user typed goes to the server in modified UTF-7; paths the server listed are
// sent back as they came. Command arguments are always valid UTF-8.
std::string encode_name(std::string_view name) {
  return imap::encode_mutf7(name).value_or(std::string(name));
}

char delimiter(const AccountSlot& slot) { return uses_inbox_prefix(slot) ? '.' : '/'; }

void list_if_unknown(AccountSlot& slot) {
  if (slot.folders.empty()) list_folders(slot);
}

// CLOSE before the selected folder goes away; a refused CLOSE changes nothing.
void close_if_selected(AccountSlot& slot, const std::string& path) {
  if (!slot.selected || *slot.selected != path) return;
  slot.selected.reset();
  (void)live_session(slot).close();
}

// Runs one change of the folder tree; a failure answers `prefix` and the client's text.
void change_tree(AccountSlot& slot, const std::string& prefix,
                 imap::Result<imap::StatusResponse> (*send)(imap::Client&, const std::string&,
                                                            const std::string&),
                 const std::string& first, const std::string& second = {}) {
  auto done = send(live_session(slot), first, second);
  if (!done) throw Error(prefix + done.error().text());
}

// CREATE, then the listing that refreshes the roles.
void create_and_list(AccountSlot& slot, const std::string& path) {
  create_folder(slot, path);
  list_folders(slot);
}

}  // namespace

std::string clean_folder_name(std::string_view typed) {
  std::string cleaned(trim_white_space(typed));
  std::replace(cleaned.begin(), cleaned.end(), '/', '-');
  std::replace(cleaned.begin(), cleaned.end(), '.', '-');
  return encode_name(cleaned);
}

bool uses_inbox_prefix(const AccountSlot& slot) {
  return std::any_of(slot.folders.begin(), slot.folders.end(),
                     [](const auto& folder) { return folder.first.starts_with("INBOX."); });
}

void create_folder(AccountSlot& slot, const std::string& path) {
  auto created = live_session(slot).create(path);
  if (!created) throw Error("Création du dossier « " + path + " » : " + created.error().text());
}

std::string ensure_folder_exists(AccountSlot& slot, std::string_view name) {
  list_if_unknown(slot);
  std::string wanted(trim_white_space(name));
  for (const auto& [path, role] : slot.folders) {
    if (path == wanted) return path;
    auto cut = path.find_last_of("/.");
    std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
    if (ascii_iequals(decode_mutf7(last), wanted)) return path;
  }
  std::string path = (uses_inbox_prefix(slot) ? "INBOX." : "") + encode_name(wanted);
  create_and_list(slot, path);
  return path;
}

void delete_folder(AccountSlot& slot, const std::string& path) {
  close_if_selected(slot, path);
  change_tree(
      slot, "Suppression du dossier impossible : ",
      [](imap::Client& c, const std::string& p, const std::string&) { return c.delete_mailbox(p); },
      path);
  list_folders(slot);
}

Json folder_create(AccountSlot& slot, const std::string& name,
                   const std::optional<std::string>& parent, const std::stop_token& stop) {
  return with_session(slot, stop, [&](AccountSlot& s) {
    list_if_unknown(s);
    std::string cleaned = clean_folder_name(name);
    std::string path;
    if (parent) {
      path = *parent + delimiter(s) + cleaned;
    } else {
      path = (uses_inbox_prefix(s) ? "INBOX." : "") + cleaned;
    }
    create_and_list(s, path);
    return Json(path);
  });
}

Json folder_rename(AccountSlot& slot, const std::string& path, const std::string& name,
                   const std::stop_token& stop) {
  return with_session(slot, stop, [&](AccountSlot& s) {
    std::string cleaned = clean_folder_name(name);
    char delim = delimiter(s);
    auto cut = path.rfind(delim);
    std::string renamed = cut == std::string::npos ? cleaned : path.substr(0, cut + 1) + cleaned;
    close_if_selected(s, path);
    change_tree(
        s, "Renommage impossible : ",
        [](imap::Client& c, const std::string& from, const std::string& to) {
          return c.rename(from, to);
        },
        path, renamed);
    list_folders(s);
    return Json(renamed);
  });
}

Json folder_delete(AccountSlot& slot, const std::string& path, const std::stop_token& stop) {
  return with_session(slot, stop, [&](AccountSlot& s) {
    delete_folder(s, path);
    return Json();
  });
}

Json folder_merge(AccountSlot& slot, const std::string& path, const std::string& role,
                  const std::stop_token& stop) {
  auto target_of = [&](AccountSlot& s) {
    auto target = folder_path_by_role(s, role);
    if (!target) throw Refusal("Dossier de destination introuvable");
    if (*target == path) throw Refusal("C'est déjà le dossier principal");
    return *target;
  };
  // With the folders known, a refusal needs no connection.
  if (!slot.folders.empty()) target_of(slot);
  return with_session(slot, stop, [&](AccountSlot& s) {
    std::string target = target_of(s);
    std::vector<std::uint32_t> uids = all_uids(s, path);
    for (std::size_t first = 0; first < uids.size(); first += kChunk) {
      std::size_t count = std::min(kChunk, uids.size() - first);
      move_uids(s, path, std::span(uids).subspan(first, count), target);
    }
    // Mail that arrived meanwhile keeps the folder.
    if (all_uids(s, path).empty()) delete_folder(s, path);
    return Json(uids.size());
  });
}

}  // namespace ovmail::mail
