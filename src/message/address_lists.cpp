/*
 * Keeps two lists in the data folder. record_written appends new addresses to written.txt under
 * that file's lock, while add_contacts reads contacts.txt under its lock, merges the pairs by
 * lower-cased address and rewrites the file atomically only when an entry was added or given a
 * name. The readers, load_written_set and contacts, take no lock and answer an empty result when
 * the file cannot be read. Contact lines are matched by their address alone: the text after the
 * last "<", trimmed and lower-cased.
 */
#include "message/address_lists.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/file_locks.h"
#include "core/files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "message/addresses.h"
#include "mime/headers.h"
#include "mime/unicode.h"

namespace ovmail::message {
namespace {

std::filesystem::path written_path() { return data_dir() / "written.txt"; }
std::filesystem::path contacts_path() { return data_dir() / "contacts.txt"; }

// Lines end at LF; a CR just before it goes with it.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A text ending in LF gives no empty last line; "a\n\nb" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What follows the last "<", without the ">" at its end (the whole text without "<").
std::string_view after_last_angle(std::string_view text) {
  // "Jean <j@x>>" gives "j@x"; "j@x" stays as it is.
  if (const std::size_t open = text.rfind('<'); open != std::string_view::npos) {
    text.remove_prefix(open + 1);
    while (!text.empty() && text.back() == '>') text.remove_suffix(1);
  }
  return text;
}

std::string address_key(std::string_view line) {
  return mime::lower_case(trim_white_space(after_last_angle(line)));
}

// A line break inside a name or an address would add a line of its own to the file.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string remove_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

struct ContactEntry {
  std::string key;
  std::string line;
};

}  // namespace

std::unordered_set<std::string> load_written_set() {
  std::unordered_set<std::string> known;
  const auto text = read_file(written_path());
  if (!text) return known;
  for (std::string_view line : split_lines(*text)) {
    const std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) known.insert(mime::lower_case(trimmed));
  }
  return known;
}

void record_written(const std::vector<std::string>& recipients) {
  // Each new address is checked against the file and against those already taken in this call, so
  // one call appends it once.
  const auto known = load_written_set();
  std::vector<std::string> fresh;
  for (const std::string& recipient : recipients) {
    // Read as sending reads it: a text that was never sent to is not recorded.
    auto mailbox = typed_recipient(recipient);
    if (!mailbox) continue;
    std::string address = one_line(mime::lower_case(mailbox->address));
    if (known.contains(address)) continue;
    if (std::find(fresh.begin(), fresh.end(), address) != fresh.end()) continue;
    fresh.push_back(std::move(address));
  }
  // Nothing new means neither the folder nor the file is touched.
  if (fresh.empty()) return;
  try {
    create_private_dirs(data_dir());
  } catch (const std::exception& e) {
    log_warning(std::string("written.txt: ") + e.what());
    return;
  }
  const std::filesystem::path path = written_path();
  FileLock lock(path);
  // O_APPEND puts each line at the file's end; a file created here gets mode 0600.
  const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    log_warning(std::string("written.txt: ") + system_text(errno));
    return;
  }
  for (const std::string& address : fresh) {
    const std::string line = address + "\n";
    // A failed or short write is only logged, and the loop goes on with the next address.
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      log_warning(std::string("written.txt: ") + system_text(errno));
    }
  }
}

void add_contacts(const std::vector<ContactPair>& pairs) {
  const std::filesystem::path path = contacts_path();
  FileLock lock(path);
  std::vector<ContactEntry> entries;
  std::string error;
  if (const auto text = read_file(path, &error)) {
    if (!is_valid_utf8(*text)) {
      // Rewriting would lose what cannot be read: the list stays as it is.
      log_warning("contacts.txt is not UTF-8 text; left unchanged");
      return;
    }
    for (std::string_view line : split_lines(*text)) {
      // Lines without "@" are not kept, so they vanish from the file if it is rewritten.
      if (contains(line, "@")) entries.push_back({address_key(line), std::string(line)});
    }
  } else {
    std::error_code missing;
    // Only a file known to be absent starts an empty list; one that exists, or whose existence
    // cannot be checked, is left alone.
    if (std::filesystem::exists(path, missing) || missing) {
      log_warning("contacts.txt cannot be read (" + error + "); left unchanged");
      return;
    }
  }

  bool changed = false;
  for (const auto& [raw_name, raw_address] : pairs) {
    const std::string name = one_line(raw_name);
    const std::string address = one_line(raw_address);
    const std::string key = mime::lower_case(trim_white_space(address));
    if (!contains(key, "@")) continue;
    if (contains(key, "noreply") || contains(key, "no-reply") || contains(key, "mailer-daemon")) {
      continue;
    }
    const std::string trimmed_address(trim_white_space(address));
    std::string line = trimmed_address;
    // The name is used unless blank or equal to the address ignoring ASCII case: ("\"Jean\"",
    // "j@x") gives "Jean <j@x>", while ("J@X", "j@x") gives "j@x".
    if (!trim_white_space(name).empty() && !ascii_iequals(name, address)) {
      line = std::string(trim_white_space(remove_quotes(name))) + " <" + trimmed_address + ">";
    }
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const ContactEntry& entry) { return entry.key == key; });
    if (found == entries.end()) {
      entries.push_back({key, std::move(line)});
      changed = true;
    } else if (!contains(found->line, "<") && contains(line, "<")) {
      found->line = std::move(line);
      changed = true;
    }
  }
  if (!changed) return;
  std::string content;
  // Old entries keep their order and new ones follow, each ended by CRLF.
  for (const ContactEntry& entry : entries) content += entry.line + "\r\n";
  try {
    create_private_dirs(data_dir());
    // Written while the lock is still held, so no other add_contacts reads a half-merged list.
    write_file_atomic(path, content);
  } catch (const std::exception& e) {
    log_warning(std::string("contacts.txt: ") + e.what());
  }
}

std::vector<std::string> contacts() {
  std::vector<std::string> lines;
  const auto text = read_file(contacts_path());
  // A file that is not valid UTF-8 answers no contacts, as a missing one does.
  if (!text || !is_valid_utf8(*text)) return lines;
  for (std::string_view line : split_lines(*text)) {
    const std::string_view trimmed = trim_white_space(line);
    if (contains(trimmed, "@")) lines.emplace_back(trimmed);
  }
  return lines;
}

std::optional<ContactPair> recipient_pair(std::string_view recipient) {
  auto mailbox = typed_recipient(recipient);
  if (!mailbox) return std::nullopt;
  return ContactPair{std::move(mailbox->name), std::move(mailbox->address)};
}

}  // namespace ovmail::message
