/*
 * Keeps each account's cached folder list, message summaries and raw messages as files under the
 * data folder, with one file name per account and per folder chosen by unique_file_name. Reads are
 * silent: read_array_file turns a missing, non-UTF-8 or malformed file into nothing. Writes go
 * through replace_silently while a FileLock is held on the written path. Changes to a summary list
 * are read, edited and written back under that same lock. note_folder_validity and
 * drop_caches_named_the_older_way remove files that no longer belong to their folder, and write
 * their marker only after removing, so an interrupted sweep runs again.
 */
#include "mail/cache.h"

#include <openssl/sha.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/file_locks.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace fs = std::filesystem;

namespace ovmail::mail {
namespace {

// File names end at 255 bytes; an id kept as its own folder name stays well below.
constexpr std::size_t kMaxKeptIdBytes = 200;
// Of a folder name made with a digest: the readable part, then 16 bytes (128 bits) of
// SHA-256, as hexadecimal.
constexpr std::size_t kReadablePrefixBytes = 64;
// The longest digest name is 64 readable bytes, "~" and 32 hex digits, 97 bytes in all.
constexpr std::size_t kDigestBytes = 16;

// A whole JSON array of records, or nothing when any part of it does not read.
template <class Record, class Read>
std::optional<std::vector<Record>> read_array_file(const fs::path& path, Read read) {
  auto bytes = read_file(path);
  // Bytes that are not valid UTF-8 count as unreadable, the same as a missing file.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  auto json = parse_json(*bytes);
  if (!json || !json->is_array()) return std::nullopt;
  std::vector<Record> out;
  out.reserve(json->size());
  // One item of the wrong shape discards the whole array, not only that item.
  try {
    for (const auto& item : *json) out.push_back(read(item));
  } catch (const JsonTypeError&) {
    return std::nullopt;
  }
  return out;
}

// Through the atomic writer into private folders; failures are dropped. The caller holds the
// file's lock.
void replace_silently(const fs::path& path, const std::string& bytes) {
  try {
    // Folders are made on every write, since the path helpers create nothing.
    create_private_dirs(path.parent_path());
    write_file_atomic(path, bytes);
  } catch (const Error&) {
  }
}

void store_summaries_locked(const fs::path& path, const std::vector<Summary>& summaries) {
  replace_silently(path, dump_json(summaries_to_json(summaries)));
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Each code point becomes one output character whatever its byte length, so "é" (two bytes)
    // gives a single "_" and the result is ASCII.
    char32_t c = next_code_point(text, pos);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '@';
    // The cast only applies to kept characters, which are all ASCII, so it fits in a char.
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

std::string account_cache_name(std::string_view account) { return unique_file_name(account); }

std::string folder_cache_name(std::string_view folder) { return unique_file_name(folder); }

std::string unique_file_name(std::string_view text) {
  std::string name = sanitize_file_name(text);
  // A name is kept only when sanitising changed nothing: "Clients_Acme" stays as it is, while
  // "Clients/Acme" becomes "Clients_Acme", differs from the text and takes the digest path. "~" is
  // never kept, so any text holding one is digested.
  if (name == text && name != "." && name != "..") {
    // "" and names over 200 bytes fall through as well: "" becomes "~" plus 32 hex digits, and "."
    // becomes ".~" plus the digest.
    if (!name.empty() && name.size() <= kMaxKeptIdBytes) return name;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The digest is taken of the original text, so texts that sanitise alike still get different
  // names.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // A sanitised name is ASCII, so cutting it by bytes keeps it whole characters.
  name.resize(std::min(name.size(), kReadablePrefixBytes));
  name += '~';
  static constexpr char kHex[] = "0123456789abcdef";
  // Only the first 16 of the 32 digest bytes are used, each as two lower-case hex digits, high
  // nibble first.
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xF];
  }
  return name;
}

fs::path account_cache_dir(std::string_view account) {
  return data2_dir() / "cache" / account_cache_name(account);
}

fs::path summary_list_path(std::string_view account, std::string_view folder) {
  return account_cache_dir(account) / "listes" / (folder_cache_name(folder) + ".json");
}

fs::path raw_message_path(std::string_view account, std::string_view folder, std::uint32_t uid) {
  // For example, folder "INBOX" (a kept name) and uid 42 give messages/INBOX-42.eml.
  return account_cache_dir(account) / "messages" /
         (folder_cache_name(folder) + "-" + std::to_string(uid) + ".eml");
}

bool note_folder_validity(std::string_view account, std::string_view folder,
                          std::uint32_t validity) {
  const std::string name = folder_cache_name(folder);
  const fs::path marker = account_cache_dir(account) / "uidvalidity" / name;
  // A missing or empty marker reads as "" and counts as nothing recorded.
  const std::string recorded = read_file(marker).value_or("");
  const std::string current = std::to_string(validity);
  if (recorded == current) return false;
  // None recorded: what is cached was written for this path, by a listing of its own.
  const bool renewed = !recorded.empty();
  if (renewed) {
    const fs::path list = summary_list_path(account, folder);
    {
      // The list is removed under its lock, so it cannot interleave with a store of the same list.
      FileLock lock(list);
      std::error_code ignored;
      fs::remove(list, ignored);
    }
    std::error_code ec;
    const fs::path messages = account_cache_dir(account) / "messages";
    for (fs::directory_iterator it(messages, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (!file.starts_with(name + "-") || !file.ends_with(".eml")) continue;
      // One byte is skipped for "-" and four for ".eml": for name "INBOX" and file "INBOX-42.eml"
      // (12 bytes) the slice starts at 6 with length 12 − 5 − 5 = 2, giving "42".
      const std::string_view uid =
          std::string_view(file).substr(name.size() + 1, file.size() - name.size() - 5);
      // Requiring digits skips files of other folders whose stem starts with this one's:
      // "INBOX-Archive-7.eml" yields "Archive-7" and is left alone.
      if (uid.empty() || uid.find_first_not_of("0123456789") != std::string_view::npos) continue;
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
  // The new value is written last. If the removals are interrupted, the old value stays recorded
  // and the next call removes them again.
  FileLock lock(marker);
  replace_silently(marker, current);
  return renewed;
}

void drop_caches_named_the_older_way() {
  const fs::path root = data2_dir() / "cache";
  const fs::path done = root / "noms-uniques";
  std::error_code ec;
  // An error while checking for the marker also skips the sweep.
  if (fs::exists(done, ec) || ec) return;
  // The older names replaced each unsafe character by "_", so that "Clients/Acme" and
  // "Clients Acme" shared their files: whatever holds a "_" may belong to another folder.
  for (fs::directory_iterator account(root, ec), end; !ec && account != end;
       account.increment(ec)) {
    for (const char* kind : {"listes", "messages"}) {
      std::error_code list_ec;
      // A missing or unreadable "listes" or "messages" entry, or an account entry that is not a
      // folder, ends only this inner loop.
      for (fs::directory_iterator it(account->path() / kind, list_ec), stop; !list_ec && it != stop;
           it.increment(list_ec)) {
        // Any name with a "_" is removed, including digest names whose readable part holds one;
        // their contents are fetched again.
        if (it->path().filename().string().find('_') == std::string::npos) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
      }
    }
  }
  // Only the marker's existence matters, so it is written empty, and only after the sweep.
  replace_silently(done, "");
}

std::optional<std::vector<Summary>> load_cached_summaries(std::string_view account,
                                                          std::string_view folder) {
  return read_array_file<Summary>(summary_list_path(account, folder), summary_from_json);
}

void store_cached_summaries(std::string_view account, std::string_view folder,
                            const std::vector<Summary>& summaries) {
  const fs::path path = summary_list_path(account, folder);
  FileLock lock(path);
  store_summaries_locked(path, summaries);
}

std::optional<UnsyncedFile> store_answered_summaries(std::string_view account,
                                                     std::string_view folder, const Json& list) {
  const fs::path path = summary_list_path(account, folder);
  FileLock lock(path);
  try {
    create_private_dirs(path.parent_path());
    // The Json is written as given, without passing through Summary. The returned file forces it
    // to disk later.
    return write_file_atomic_sync_later(path, dump_json(list));
  } catch (const Error&) {
    // A failure making the folders or writing the file gives nothing; the lock is released as the
    // function returns.
    return std::nullopt;
  }
}

namespace {

// Read, changed and written back under one lock: a list stored in between is not lost. A
// folder without a readable cached list is left so.
template <class Change>
void change_cached_list(std::string_view account, std::string_view folder, Change&& change) {
  const fs::path path = summary_list_path(account, folder);
  FileLock lock(path);
  auto list = read_array_file<Summary>(path, summary_from_json);
  // An absent list stays absent, so a partial list never poses as the whole folder.
  if (!list) return;
  change(*list);
  // The list is written back while the lock is still held, so a store between the read and the
  // write has to wait.
  store_summaries_locked(path, *list);
}

bool listed(const std::vector<std::uint32_t>& uids, std::uint32_t uid) {
  // This is a linear search, so the filters built on it cost rows × uids.
  return std::find(uids.begin(), uids.end(), uid) != uids.end();
}

}  // namespace

void remove_cached_uids(std::string_view account, std::string_view folder,
                        const std::vector<std::uint32_t>& uids) {
  change_cached_list(account, folder, [&](std::vector<Summary>& list) {
    std::erase_if(list, [&](const Summary& s) { return listed(uids, s.uid); });
  });
}

void add_cached_summaries(std::string_view account, std::string_view folder,
                          const std::vector<Summary>& fresh) {
  if (fresh.empty()) return;
  change_cached_list(account, folder, [&](std::vector<Summary>& list) {
    // For example, cached {10, 9} and fresh {11, 9}: the erase leaves {10} and the insert gives
    // {10, 11, 9}, which sort_newest_first then orders. The fresh row for 9 replaces the cached
    // one.
    std::erase_if(list, [&](const Summary& s) {
      return std::any_of(fresh.begin(), fresh.end(),
                         [&](const Summary& f) { return f.uid == s.uid; });
    });
    list.insert(list.end(), fresh.begin(), fresh.end());
    sort_newest_first(list);
  });
}

void flag_cached_uids(std::string_view account, std::string_view folder,
                      const std::vector<std::uint32_t>& uids, std::string_view flag) {
  change_cached_list(account, folder, [&](std::vector<Summary>& list) {
    for (auto& summary : list) {
      if (!listed(uids, summary.uid)) continue;
      // Flags are only ever set, never cleared. Any other flag name leaves the rows as they were,
      // but the file is still rewritten.
      if (flag == "\\Seen") summary.seen = true;
      if (flag == "\\Flagged") summary.flagged = true;
      if (flag == "\\Answered") summary.answered = true;
    }
  });
}

std::optional<std::vector<Folder>> load_cached_folders(std::string_view account) {
  return read_array_file<Folder>(account_cache_dir(account) / "dossiers.json", folder_from_json);
}

void store_cached_folders(std::string_view account, const std::vector<Folder>& folders) {
  const fs::path path = account_cache_dir(account) / "dossiers.json";
  FileLock lock(path);
  replace_silently(path, dump_json(folders_to_json(folders)));
}

Json cached_folders(const std::string& account) {
  auto folders = load_cached_folders(account);
  return folders ? folders_to_json(*folders) : Json(nullptr);
}

Json cached_messages(const std::string& account, const std::string& folder) {
  auto summaries = load_cached_summaries(account, folder);
  return summaries ? summaries_to_json(*summaries) : Json(nullptr);
}

}  // namespace ovmail::mail
