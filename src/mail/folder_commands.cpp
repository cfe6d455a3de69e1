#include "mail/folder_commands.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/utf8.h"
#include "imap/client.h"
#include "imap/response.h"
#include "imap/utf7.h"
#include "mail/changes.h"
#include "mail/folders.h"
#include "mail/session.h"

namespace ovmail::mail {
namespace {

// A name the user typed goes to the server in modified UTF-7; paths the server listed are
// sent back as they came. Command arguments are always valid UTF-8.
std::string encode_name(std::string_view name) {
  return imap::encode_mutf7(name).value_or(std::string(name));
}

char delimiter(const AccountSlot& slot) { return uses_inbox_prefix(slot) ? '.' : '/'; }

// An account that holds nothing but its inbox gives the convention nothing to go on.
bool holds_inbox_alone(const AccountSlot& slot) {
  return std::all_of(slot.folders.begin(), slot.folders.end(),
                     [](const auto& folder) { return ascii_iequals(folder.first, "INBOX"); });
}

// One quoted string or NIL at text[pos]; pos moves past it. Nothing for anything else (a
// literal included).
std::optional<std::optional<std::string>> read_nstring(std::string_view text, std::size_t& pos) {
  if (text.substr(pos, 3) == "NIL") {
    pos += 3;
    return std::optional<std::string>();
  }
  auto quoted = read_quoted_string(text, pos);
  if (!quoted) return std::nullopt;
  return std::optional<std::string>(std::move(*quoted));
}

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

std::optional<FolderPlace> personal_namespace(std::string_view answer) {
  // (("prefix" "delimiter") ...) for the personal namespaces, then the others' and the shared.
  std::size_t pos = 0;
  if (!answer.starts_with("((")) return std::nullopt;
  pos = 2;
  auto prefix = read_nstring(answer, pos);
  if (!prefix || !*prefix || pos >= answer.size() || answer[pos] != ' ') return std::nullopt;
  ++pos;
  auto delimiter = read_nstring(answer, pos);
  if (!delimiter || (*delimiter && (*delimiter)->size() != 1)) return std::nullopt;
  if (pos >= answer.size() || (answer[pos] != ')' && answer[pos] != ' ')) return std::nullopt;
  return FolderPlace{std::move(**prefix), *delimiter ? (**delimiter)[0] : '/'};
}

FolderPlace server_folder_place(imap::Client& client) {
  if (client.has_capability("NAMESPACE")) {
    std::optional<std::string> answer;
    auto done = client.run(imap::Arguments().atom("NAMESPACE"), [&](imap::Response& response) {
      auto* data = std::get_if<imap::OtherData>(&response);
      if (!data || !ascii_iequals(data->name, "NAMESPACE")) return false;
      answer = data->text;
      return true;
    });
    if (done && answer) {
      if (auto place = personal_namespace(*answer)) return *place;
    }
    if (!done && !client.usable()) throw Error(done.error().text());
  }
  // LIST "" "" answers the hierarchy delimiter alone.
  auto listing = client.list("", "");
  if (!listing) throw Error(listing.error().text());
  for (const auto& entry : *listing) {
    if (entry.delimiter) return {"", *entry.delimiter};
  }
  return {};
}

FolderPlace new_folder_place(AccountSlot& slot) {
  list_if_unknown(slot);
  if (uses_inbox_prefix(slot)) return {"INBOX.", '.'};
  if (!holds_inbox_alone(slot)) return {"", '/'};
  return server_folder_place(live_session(slot));
}

std::string sent_copy_folder(AccountSlot& slot) {
  if (auto sent = folder_path_by_role(slot, "sent")) return *sent;
  // A server that keeps folders under a prefix refuses "Sent" by name: the copy goes to the
  // Sent folder under it, made when missing. Elsewhere a missing "Sent" fails the copy.
  if (new_folder_place(slot).prefix.empty()) return "Sent";
  return ensure_folder_exists(slot, "Sent");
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
    if (ascii_iequals(imap::decode_mutf7(last), wanted)) return path;
  }
  std::string path = new_folder_place(slot).prefix + encode_name(wanted);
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
    const FolderPlace place = new_folder_place(s);
    std::string cleaned = clean_folder_name(name);
    std::string path = parent ? *parent + place.delimiter + cleaned : place.prefix + cleaned;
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
