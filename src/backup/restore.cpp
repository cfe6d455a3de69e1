#include "backup/restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/export.h"
#include "backup/mbox.h"
#include "backup/naming.h"
#include "backup/spool.h"
#include "core/error.h"
#include "core/files.h"
#include "core/properties.h"
#include "core/utf8.h"
#include "mail/session.h"
#include "mail/summary.h"

namespace ovmail::backup {
namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::uint32_t kProgressEvery = 10;

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The mbox files of the folder, by file name byte by byte; throws the system's text when the
// folder cannot be listed.
std::vector<std::filesystem::path> mbox_files(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(dir, error);
  if (error) throw Error(error.message());
  std::vector<std::filesystem::path> files;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (has_mbox_extension(it->path().filename().string())) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

Properties folder_mapping(const std::filesystem::path& dir) {
  auto text = read_file(dir / "dossiers.properties");
  if (!text) return {};
  return parse_properties(*text).value_or(Properties{});
}

// The Message-IDs in the folder now; throws the IMAP error's text when their FETCH fails.
std::unordered_set<std::string> message_ids(imap::Client& client, const std::string& folder) {
  std::unordered_set<std::string> ids;
  auto examined = client.examine(folder);
  if (!examined || examined->exists == 0) return ids;
  auto fetched = client.fetch("1:" + std::to_string(examined->exists),
                              "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
  if (!fetched) throw Error(fetched.error().text());
  for (const imap::FetchData& message : *fetched) {
    for (const imap::BodySection& section : message.sections) {
      if (!section.data) continue;
      auto headers = mail::parse_header_map(*section.data);
      if (auto id = headers.find("message-id"); id != headers.end()) {
        ids.insert(trimmed(id->second));
      }
    }
  }
  return ids;
}

// The header of a message: its bytes before the first empty line, or its first 64 KiB.
std::string_view header_block(std::string_view start) {
  const std::size_t end = start.find("\r\n\r\n");
  return end == std::string_view::npos ? start : start.substr(0, end);
}

struct Task {
  const settings::Account& account;
  const std::stop_token& stop;
  const ProgressSink& progress;
  imap::Client& client;
  Spool& spool;
  std::uint32_t restored = 0;
  std::uint32_t skipped = 0;
  std::vector<std::string> notes;

  // Restores one file; answers false when a cancel stopped it.
  bool restore_file(const std::filesystem::path& path, const std::string& folder) {
    const std::string file_name = path.filename().string();
    auto ids = message_ids(client, folder);

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(system_text(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};

    std::string head;
    bool stopped = false;
    bool truncated = false;  // the file ends inside its last message
    std::uint32_t empty = 0;
    const auto deliver = [&](bool seen) {
      if (stopped) return;
      if (cancelled(stop)) {
        stopped = true;
        return;
      }
      if (truncated) {
        notes.push_back(file_name + " : dernier message tronqué, ignoré");
        return;
      }
      if (spool.size() == 0) {
        ++empty;
        return;
      }
      auto headers = mail::parse_header_map(header_block(head));
      if (auto id = headers.find("message-id"); id != headers.end()) {
        const std::string value = trimmed(id->second);
        if (!value.empty() && ids.contains(value)) {
          ++skipped;
          return;
        }
      }
      spool.rewind();
      auto appended = client.append_file(folder, seen ? "(\\Seen)" : "()", spool.fd());
      if (!appended) {
        throw Error("Dépôt dans « " + folder + " » : " + appended.error().text());
      }
      if (++restored % kProgressEvery == 0) {
        progress({account.id, folder, restored + skipped, 0, std::nullopt, false});
      }
    };
    MboxReader reader({[&] {
                         spool.clear();
                         head.clear();
                       },
                       [&](std::string_view bytes) {
                         spool.write(bytes);
                         if (head.size() < kHeaderLimit) {
                           head.append(bytes.substr(0, kHeaderLimit - head.size()));
                         }
                       },
                       deliver});
    std::vector<char> buffer(64 * 1024);
    char last = 0;  // the file's last byte
    std::uint64_t size = 0;
    while (!stopped) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        throw Error(system_text(errno));
      }
      if (got == 0) break;
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
      last = piece.back();
      size += piece.size();
      reader.feed(piece);
    }
    if (stopped) return false;
    // A file that ends inside a line was cut in the middle of its last message; one whose last
    // message ends its line but lacks the empty line after it comes from another program.
    truncated = size > 0 && last != '\n';
    reader.finish();
    if (stopped) return false;
    if (reader.messages() == 0) notes.push_back(file_name + " : aucun message lisible");
    if (empty > 0) {
      notes.push_back(file_name + " : " + std::to_string(empty) + " message(s) vide(s) ignoré(s)");
    }
    return true;
  }
};

}  // namespace

RestoreItem read_restore_item(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
      throw JsonTypeError("expected [dir, account]");
    }
    return {value[0].get<std::string>(), value[1].get<std::string>()};
  }
  RecordReader record(value, "RestoreItem");
  RestoreItem item;
  item.dir = record.text("dir");
  item.account = record.text("account");
  return item;
}

void restore_backup(const settings::Account& account, const std::filesystem::path& dir,
                    const std::filesystem::path& spool_folder, const std::stop_token& stop,
                    const ProgressSink& progress, const std::function<void()>& accounts_changed,
                    const mail::ConnectLimits& limits) {
  std::optional<std::string> failure;
  std::string summary;
  try {
    const Properties mapping = folder_mapping(dir);
    const auto files = mbox_files(dir);
    const mail::OwnConnection connection(account, limits, stop);
    if (!connection) throw Error(connection.error());
    imap::Client& client = *connection;
    auto names = list_folder_names(client);
    if (!names) throw Error(names.error().text());
    const std::unordered_set<std::string> existing(names->begin(), names->end());

    create_private_dirs(spool_folder);
    Spool spool(spool_folder);
    Task task{account, stop, progress, client, spool, 0, 0, {}};
    bool stopped = false;
    try {
      for (const auto& path : files) {
        if (cancelled(stop)) {
          stopped = true;
          break;
        }
        const std::string file_name = path.filename().string();
        const auto mapped = mapping.find(file_name);
        const std::string folder =
            mapped != mapping.end() ? mapped->second : folder_of_file_name(file_name);
        if (!existing.contains(folder)) (void)client.create(folder);
        if (!task.restore_file(path, folder)) {
          stopped = true;
          break;
        }
      }
    } catch (const Error&) {
      // A cancel shuts the connection: what it cut short was interrupted, not failed.
      if (!cancelled(stop)) throw;
      stopped = true;
    }
    if (client.usable()) (void)client.logout();
    summary = std::to_string(task.restored) + " message(s) restauré(s), " +
              std::to_string(task.skipped) + " déjà présent(s)";
    for (const std::string& note : task.notes) summary += " ; " + note;
    if (stopped) summary = kInterrupted + summary;
  } catch (const Error& e) {
    if (cancelled(stop)) {
      // Cancelled while connecting or listing: nothing was restored.
      summary = std::string(kInterrupted) + "0 message(s) restauré(s), 0 déjà présent(s)";
    } else {
      failure = e.what();
    }
  } catch (const std::exception& e) {
    failure = std::string("Restauration interrompue : ") + e.what();
  }
  if (failure) {
    progress({account.id, "", 0, 0, *failure, true});
  } else {
    progress({account.id, "", 0, 0, summary, false});
  }
  if (accounts_changed) accounts_changed();
}

}  // namespace ovmail::backup
