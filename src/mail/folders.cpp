/*
 * Turns a LIST answer into the displayed folder tree and keeps the slot's path-to-role table in
 * step with it. build_folder_list takes roles from special-use attributes, then from the INBOX
 * name, then from known last-piece names. Where several folders hold one role, only the first in
 * sort order keeps it and the rest become duplicates. list_folders runs LIST, fills unread counts
 * with one batched STATUS, and replaces slot.folders. folder_path_by_role reads that table.
 */
#include "mail/folders.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core/error.h"
#include "core/utf8.h"
#include "imap/client.h"
#include "imap/command.h"
#include "imap/response.h"
#include "imap/utf7.h"
#include "mail/session.h"
#include "mime/unicode.h"

namespace ovmail::mail {
namespace {

struct RoleName {
  std::string_view role;
  std::string_view display;
};

// Display order and French names of the roles shown in the tree.
constexpr std::array<RoleName, 7> kRoleOrder = {{
    {"inbox", "Boîte de réception"},
    {"flagged", "Suivis"},
    {"drafts", "Brouillons"},
    {"sent", "Envoyés"},
    {"archive", "Archives"},
    {"junk", "Indésirables"},
    {"trash", "Corbeille"},
}};

// Compares ignoring ASCII case. The roles "all" and "important" found here are later left out of
// the tree.
std::optional<std::string_view> role_by_attribute(std::string_view attribute) {
  struct Entry {
    std::string_view attribute, role;
  };
  static constexpr std::array<Entry, 7> kAttributes = {{{"\\All", "all"},
                                                        {"\\Archive", "archive"},
                                                        {"\\Drafts", "drafts"},
                                                        {"\\Flagged", "flagged"},
                                                        {"\\Junk", "junk"},
                                                        {"\\Sent", "sent"},
                                                        {"\\Trash", "trash"}}};
  for (const auto& entry : kAttributes) {
    if (ascii_iequals(attribute, entry.attribute)) return entry.role;
  }
  if (ascii_iequals(attribute, "\\important")) return "important";
  return std::nullopt;
}

// Compares exactly, so the caller passes the lower-cased last piece: "Sent Items" matches only as
// "sent items".
std::optional<std::string_view> role_by_name(std::string_view last_piece) {
  struct Entry {
    std::string_view name, role;
  };
  static constexpr std::array<Entry, 18> kNames = {{
      {"sent", "sent"},
      {"envoyés", "sent"},
      {"sent items", "sent"},
      {"sent messages", "sent"},
      {"messages envoyés", "sent"},
      {"éléments envoyés", "sent"},
      {"drafts", "drafts"},
      {"brouillons", "drafts"},
      {"trash", "trash"},
      {"corbeille", "trash"},
      {"deleted items", "trash"},
      {"deleted messages", "trash"},
      {"junk", "junk"},
      {"spam", "junk"},
      {"indésirables", "junk"},
      {"courrier indésirable", "junk"},
      {"archive", "archive"},
      {"archives", "archive"},
  }};
  for (const auto& entry : kNames) {
    if (entry.name == last_piece) return entry.role;
  }
  return std::nullopt;
}

// The index in kRoleOrder, so inbox sorts first. An empty or unlisted role ranks 7, after every
// listed one.
int role_rank(std::string_view role) {
  for (std::size_t i = 0; i < kRoleOrder.size(); ++i) {
    if (kRoleOrder[i].role == role) return static_cast<int>(i);
  }
  return static_cast<int>(kRoleOrder.size());
}

std::optional<std::string_view> display_name(std::string_view role) {
  for (const auto& entry : kRoleOrder) {
    if (entry.role == role) return entry.display;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Folder> build_folder_list(const std::vector<imap::MailboxListing>& listing) {
  // raw_name is the undecoded last piece. provisional marks a role guessed from the name, which an
  // attribute role overrides.
  struct Working {
    Folder folder;
    std::string raw_name;
    std::string role;
    bool provisional = false;
  };
  std::vector<Working> records;
  std::unordered_set<std::string> attribute_roles;
  for (const auto& entry : listing) {
    // \Noselect mailboxes cannot be opened, so they get no row and no role.
    if (std::any_of(entry.attributes.begin(), entry.attributes.end(),
                    [](const std::string& a) { return ascii_iequals(a, "\\noselect"); })) {
      continue;
    }
    // Without a delimiter the path is cut at "/". pieces is the delimiter count plus one, so
    // "INBOX.Work.Old" with "." gives 3.
    const char delimiter = entry.delimiter.value_or('/');
    const std::string& path = entry.name;
    std::size_t pieces =
        static_cast<std::size_t>(std::count(path.begin(), path.end(), delimiter)) + 1;
    Working w;
    w.folder.path = path;
    w.raw_name =
        path.substr(path.rfind(delimiter) == std::string::npos ? 0 : path.rfind(delimiter) + 1);
    for (const auto& attribute : entry.attributes) {
      if (auto role = role_by_attribute(attribute)) {
        w.role = std::string(*role);
        break;
      }
    }
    const std::string lower = mime::lower_case(path);
    if (w.role.empty() && lower == "inbox") w.role = "inbox";
    if (!w.role.empty()) {
      attribute_roles.insert(w.role);
    } else {
      // This cut takes "/" or ".", whatever delimiter was listed, so "INBOX.Junk" and
      // "Archive/Spam" both guess junk.
      std::size_t cut = lower.find_last_of("/.");
      std::string_view last = cut == std::string::npos ? std::string_view(lower)
                                                       : std::string_view(lower).substr(cut + 1);
      if (auto role = role_by_name(last)) {
        w.role = std::string(*role);
        w.provisional = true;
      }
    }
    const std::string inbox_prefix = std::string("INBOX") + delimiter;
    // Paths under "[Gmail]" or under INBOX plus the delimiter lose one more level:
    // "INBOX.Work.Old" gets depth 1, and "Work" gets 0.
    std::size_t skip = path.starts_with("[Gmail]") || path.starts_with(inbox_prefix) ? 2 : 1;
    w.folder.depth = pieces > skip ? pieces - skip : 0;
    records.push_back(std::move(w));
  }

  std::unordered_set<std::string> name_role_paths;
  // A guessed role that an attribute already gives some folder becomes a duplicate at once. The
  // other guesses are noted so they sort after the attribute holders.
  for (auto& w : records) {
    if (!w.provisional) continue;
    if (attribute_roles.contains(w.role)) {
      w.folder.duplicateOf = w.role;
      w.role.clear();
    } else {
      name_role_paths.insert(w.folder.path);
    }
  }

  // Attribute holders are class 0 and guessed holders class 1. Guessed holders under a doubled
  // prefix ("inbox.inbox.", 12 characters) are class 2. Within a class the shorter path wins, and
  // stable_sort leaves ties in LIST order.
  auto sort_key = [&](const Working& w) {
    const std::string lower = mime::lower_case(w.folder.path);
    int cls = 0;
    if (name_role_paths.contains(w.folder.path)) {
      cls = lower.size() >= 12 &&
                    (lower.starts_with("inbox.inbox.") || lower.starts_with("inbox/inbox/"))
                ? 2
                : 1;
    }
    return std::pair<int, std::size_t>(cls, lower.size());
  };
  std::vector<std::size_t> holders;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!records[i].role.empty()) holders.push_back(i);
  }
  std::stable_sort(holders.begin(), holders.end(), [&](std::size_t a, std::size_t b) {
    return sort_key(records[a]) < sort_key(records[b]);
  });
  std::unordered_set<std::string> given;
  // The first holder in sorted order keeps the role. Every later holder loses it and is marked a
  // duplicate of it.
  for (std::size_t i : holders) {
    auto& w = records[i];
    if (given.insert(w.role).second) continue;
    w.folder.duplicateOf = w.role;
    w.role.clear();
  }

  std::vector<Folder> folders;
  for (auto& w : records) {
    // Folders with the "all" or "important" role leave the tree, and so also stay out of
    // slot.folders.
    if (w.role == "all" || w.role == "important") continue;
    Folder& f = w.folder;
    f.role = w.role;
    // Role holders show the French role name at depth 0. Others show their decoded last piece,
    // with " (doublon)" added when they are duplicates.
    f.name =
        display_name(f.role) ? std::string(*display_name(f.role)) : imap::decode_mutf7(w.raw_name);
    if (!f.duplicateOf.empty()) f.name += " (doublon)";
    if (!f.role.empty()) f.depth = 0;
    folders.push_back(std::move(f));
  }
  std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
    int ra = role_rank(a.role), rb = role_rank(b.role);
    if (ra != rb) return ra < rb;
    return mime::lower_case(a.path) < mime::lower_case(b.path);
  });
  return folders;
}

bool shows_unread(const Folder& folder) {
  return folder.role != "drafts" && folder.role != "trash" && folder.role != "sent" &&
         folder.role != "junk";
}

std::vector<Folder> list_folders(AccountSlot& slot) {
  imap::Client& session = live_session(slot);
  auto listing = session.list("", "*");
  // A failed LIST throws before slot.folders is touched, so the earlier roles stay.
  if (!listing) {
    throw Error(listing.error().text());
  }
  std::vector<Folder> folders = build_folder_list(*listing);

  // STATUS of the selected folder answers what the session last heard, which misses mail
  // that came since (RFC 3501 6.3.10): the folder is closed first when the server can, else
  // its count is the session's own, after a NOOP that brings the session up to date.
  std::optional<std::string> own_count;
  // slot.selected is cleared only when UNSELECT is offered and succeeds. Otherwise own_count keeps
  // the path, and a failed NOOP or search leaves that folder at 0.
  if (slot.selected) {
    if (session.has_capability("UNSELECT") && session.run(imap::Arguments().atom("UNSELECT"))) {
      slot.selected.reset();
    } else {
      own_count = slot.selected;
    }
  }
  // One round trip for every unread count; a folder whose STATUS fails keeps 0.
  std::vector<std::string> paths;
  std::vector<Folder*> counted;
  for (auto& folder : folders) {
    if (!shows_unread(folder)) continue;
    if (own_count && folder.path == *own_count) {
      if (session.noop()) {
        auto unseen = session.uid_search(imap::Arguments().atom("UNSEEN"));
        if (unseen) folder.unread = static_cast<std::uint32_t>(unseen->size());
      }
      continue;
    }
    paths.push_back(folder.path);
    counted.push_back(&folder);
  }
  auto statuses = session.status_many(paths, "(UNSEEN)");
  // Answers are matched to folders by position. The bound on both sizes leaves trailing folders at
  // 0 when the answer is short.
  for (std::size_t i = 0; i < statuses.size() && i < counted.size(); ++i) {
    if (statuses[i]) counted[i]->unread = statuses[i]->unseen.value_or(0);
  }

  // Replaced whole, in display order, so role lookups see the same holders the tree shows.
  slot.folders.clear();
  for (const auto& folder : folders) slot.folders.emplace_back(folder.path, folder.role);
  return folders;
}

std::optional<std::string> folder_path_by_role(AccountSlot& slot, std::string_view role) {
  // Only an empty table causes a listing. A non-empty one is used as is, and a role no folder
  // holds returns nothing without listing again.
  if (slot.folders.empty()) list_folders(slot);
  for (const auto& [path, folder_role] : slot.folders) {
    if (folder_role == role) return path;
  }
  return std::nullopt;
}

}  // namespace ovmail::mail
