#include "backup/restore.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backup/backup_file.h"
#include "backup/export.h"
#include "backup/folder_claim.h"
#include "backup/incomplete.h"
#include "backup/mbox.h"
#include "backup/naming.h"
#include "backup/spool.h"
#include "core/error.h"
#include "core/files.h"
#include "core/log.h"
#include "core/properties.h"
#include "core/utf8.h"
#include "imap/client.h"
#include "imap/utf7.h"
#include "mail/folder_commands.h"
#include "mail/session.h"
#include "mail/summary.h"
#include "mime/message.h"

namespace ovmail::backup {
namespace {

constexpr std::uint32_t kProgressEvery = 10;
// The dates an APPEND can carry: from 1970 to 9999.
constexpr std::int64_t kLastDate = 253'402'300'799;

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

// Far above the folders of any account: a file past it is no list of ours.
constexpr std::size_t kMappingLimit = 16 * 1024 * 1024;

Properties folder_mapping(const std::filesystem::path& dir) {
  constexpr const char* kMapping = "dossiers.properties";
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir / kMapping, error))) return {};
  std::string why;
  auto text = read_backup_file(dir, kMapping, kMappingLimit, &why);
  if (!text) {
    log_warning("folder names of the backup not read, taken from the file names: " + why);
    return {};
  }
  return parse_properties(*text).value_or(Properties{});
}

// How the backed-up server spelled its folders, seen from their names: under "INBOX." (or
// "INBOX/") when every folder but the inbox is, the delimiter then known; else at the top,
// with "/" as delimiter when a name holds one.
struct SourcePlace {
  std::string prefix;
  std::optional<char> delimiter;
};

bool is_inbox(std::string_view name) { return ascii_iequals(name, "INBOX"); }

bool starts_with_ci(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && ascii_iequals(text.substr(0, start.size()), start);
}

SourcePlace source_place(const std::vector<std::string>& names) {
  for (const char delimiter : {'.', '/'}) {
    const std::string prefix = std::string("INBOX") + delimiter;
    bool any = false;
    const bool all = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
      if (is_inbox(name)) return true;
      any = true;
      return starts_with_ci(name, prefix);
    });
    if (any && all) return {prefix, delimiter};
  }
  const bool slash = std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.find('/') != std::string::npos;
  });
  return {"", slash ? std::optional<char>('/') : std::nullopt};
}

// A folder of the backup as the target server names it: unchanged where it fits the
// server's namespace and delimiter, else moved under the server's prefix ("INBOX.") with its
// path pieces joined by the server's delimiter.
std::string target_folder(const std::string& name, const SourcePlace& from,
                          const mail::FolderPlace& to) {
  if (is_inbox(name)) return name;
  const bool foreign_delimiter = from.delimiter && *from.delimiter != to.delimiter &&
                                 name.find(*from.delimiter) != std::string::npos;
  if ((to.prefix.empty() || starts_with_ci(name, to.prefix)) && !foreign_delimiter) return name;
  std::string_view rest = name;
  if (!from.prefix.empty() && starts_with_ci(rest, from.prefix))
    rest.remove_prefix(from.prefix.size());
  std::vector<std::string_view> pieces;
  while (from.delimiter) {
    const std::size_t at = rest.find(*from.delimiter);
    if (at == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  pieces.push_back(rest);
  // The inbox's children stay its children.
  if (pieces.size() > 1 && is_inbox(pieces.front()) && starts_with_ci(to.prefix, "INBOX")) {
    pieces.erase(pieces.begin());
  }
  std::string mapped = to.prefix;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) mapped += to.delimiter;
    mapped += pieces[i];
  }
  return mapped;
}

// SHA-256 of bytes given in pieces.
class Digest {
 public:
  // The digest's first 16 bytes: two texts that differ never share them.
  using Key = std::array<std::uint8_t, 16>;

  Digest() : m_checksum(g_checksum_new(G_CHECKSUM_SHA256)) {}
  ~Digest() { g_checksum_free(m_checksum); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(std::string_view bytes) {
    g_checksum_update(m_checksum, reinterpret_cast<const guchar*>(bytes.data()),
                      static_cast<gssize>(bytes.size()));
  }
  std::string text() const { return g_checksum_get_string(m_checksum); }
  Key key() {
    std::array<guint8, 32> whole{};
    gsize length = whole.size();
    g_checksum_get_digest(m_checksum, whole.data(), &length);
    Key key{};
    std::copy_n(whole.begin(), key.size(), key.begin());
    return key;
  }
  void reset() { g_checksum_reset(m_checksum); }

 private:
  GChecksum* m_checksum;
};

Digest::Key id_key(std::string_view id) {
  Digest digest;
  digest.add(id);
  return digest.key();
}

class DigestSink : public imap::BodySink {
 public:
  explicit DigestSink(Digest& digest) : m_digest(digest) {}
  imap::Status begin(std::uint32_t, std::uint64_t) override { return {}; }
  imap::Status write(std::string_view piece) override {
    m_digest.add(piece);
    return {};
  }

 private:
  Digest& m_digest;
};

// A folder the server refuses (its APPEND, or the FETCH of what it holds): the folder is given
// up, the others go on.
class FolderFailed : public Error {
 public:
  using Error::Error;
};

[[noreturn]] void fetch_failed(const imap::Client& client, const std::string& folder,
                               const imap::Failure& error) {
  if (!client.usable()) throw Error(error.text());
  throw FolderFailed("Lecture de « " + imap::decode_mutf7(folder) + " » : " + error.text());
}

// Messages whose identifiers one FETCH reads: an answer of some hundreds of KiB, far below a
// command's data bound, whatever the size of the folder.
constexpr std::uint32_t kIdsPerFetch = 2000;

// The messages a restore finds in a folder: those with a Message-ID by it, the others by a
// digest of their bytes, fetched only for messages of the size of one being restored. Each
// message so found stands for one restored copy. A folder of any size is read in ranges of
// UIDs, and each identifier kept as 16 bytes of its digest.
class FolderContent {
 public:
  // A FETCH that fails throws FolderFailed while the link holds, else the IMAP error's text; a
  // folder that cannot be opened is taken as empty.
  FolderContent(imap::Client& client, const std::string& folder) : m_client(client) {
    auto examined = client.examine(folder);
    if (!examined || examined->exists == 0) return;
    // Each range ends at the UID of the message kIdsPerFetch further on, the last one at the
    // folder's end: a message expunged meanwhile moves a boundary but never leaves a message
    // out, and none is read twice.
    std::uint32_t first_uid = 1;
    const std::vector<imap::FetchData> nothing;
    for (std::uint32_t start = 1; start <= examined->exists; start += kIdsPerFetch) {
      const std::uint32_t end = start + (kIdsPerFetch - 1);
      std::string last = "*";
      if (end < examined->exists) {
        auto boundary = client.fetch(std::to_string(end), "(UID)");
        if (!boundary && !client.usable()) fetch_failed(client, folder, boundary.error());
        // The boundary's own answer, not a flag change of another message told meanwhile.
        for (const imap::FetchData& message : boundary ? *boundary : nothing) {
          if (message.sequence == end && message.uid && *message.uid >= first_uid) {
            last = std::to_string(*message.uid);
          }
        }
      }
      auto fetched = client.uid_fetch(std::to_string(first_uid) + ":" + last,
                                      "(UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
      if (!fetched) fetch_failed(client, folder, fetched.error());
      for (const imap::FetchData& message : *fetched) {
        if (message.uid && *message.uid >= first_uid) add(message);
      }
      if (last == "*") break;
      first_uid = static_cast<std::uint32_t>(std::stoul(last)) + 1;
    }
    std::sort(m_ids.begin(), m_ids.end());
    std::sort(m_unhashed.begin(), m_unhashed.end());
  }

  bool has_id(const std::string& id) const {
    return std::binary_search(m_ids.begin(), m_ids.end(), id_key(id));
  }
  // Whether the server gave a message no Message-ID (missing, or its header too large to say).
  bool any_without_id() const { return m_without_id; }

  // Whether a message without Message-ID of these bytes is there and not matched yet; a match
  // is used up.
  bool take(const std::string& digest, std::uint64_t size) {
    if (take_hashed(digest)) return true;
    const auto same_size =
        std::equal_range(m_unhashed.begin(), m_unhashed.end(), Unhashed{size, 0},
                         [](const auto& a, const auto& b) { return a.size < b.size; });
    for (auto it = same_size.first; it != same_size.second; ++it) {
      if (it->uid == 0) continue;  // read already
      const std::uint32_t uid = std::exchange(it->uid, 0);
      Digest theirs;
      DigestSink sink(theirs);
      auto fetched = m_client.uid_fetch_streamed(std::to_string(uid), "(BODY.PEEK[])", sink);
      if (!fetched) {
        if (!m_client.usable()) throw Error(fetched.error().text());
        continue;  // gone meanwhile
      }
      ++m_hashed[theirs.text()];
      if (take_hashed(digest)) return true;
    }
    return false;
  }

 private:
  struct Unhashed {
    std::uint64_t size;
    std::uint32_t uid;  // 0 once read
    auto operator<=>(const Unhashed&) const = default;
  };

  void add(const imap::FetchData& message) {
    std::string id;
    for (const imap::BodySection& section : message.sections) {
      if (!section.data) continue;
      auto headers = mail::parse_header_map(*section.data);
      if (auto found = headers.find("message-id"); found != headers.end()) {
        id = std::string(trim_white_space(found->second));
      }
    }
    if (!id.empty()) {
      m_ids.push_back(id_key(id));
    } else if (message.rfc822_size && *message.uid != 0) {
      m_unhashed.push_back({*message.rfc822_size, *message.uid});
      m_without_id = true;
    }
  }

  bool take_hashed(const std::string& digest) {
    auto found = m_hashed.find(digest);
    if (found == m_hashed.end() || found->second == 0) return false;
    --found->second;
    return true;
  }

  imap::Client& m_client;
  std::vector<Digest::Key> m_ids;                           // sorted
  std::vector<Unhashed> m_unhashed;                         // by size
  std::unordered_map<std::string, std::uint32_t> m_hashed;  // digests not matched yet
  bool m_without_id = false;
};

// The flag list of an APPEND; keywords only when `keywords`.
std::string flag_list(const std::vector<std::string>& flags, bool keywords) {
  std::string list = "(";
  for (const std::string& flag : flags) {
    if (!keywords && !flag.starts_with('\\')) continue;
    if (list.size() > 1) list += ' ';
    list += flag;
  }
  return list + ")";
}

// The date a message is restored with: its separator line's, else its Date header's.
std::string append_date(const MboxReader::Message& message, const HeaderFields& header) {
  std::optional<std::int64_t> when = separator_date(message.separator);
  if (!when && !header.date().empty()) when = mime::parse_date_value(header.date());
  if (!when || *when < 0 || *when > kLastDate) return {};
  return imap_date(static_cast<std::time_t>(*when));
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

  // APPEND of the spooled message. A server that refuses its keywords, then its date, gets it
  // without them, and the rest of the folder too; throws FolderFailed when even that fails.
  void append(const std::string& folder, const std::vector<std::string>& flags,
              const std::string& date, int& plainer) {
    const bool has_keywords = std::any_of(
        flags.begin(), flags.end(), [](const std::string& f) { return !f.starts_with('\\'); });
    for (;;) {
      const bool keywords = plainer == 0 && has_keywords;
      const bool dated = plainer <= 1 && !date.empty();
      spool.rewind();
      auto appended = client.append_file(folder, flag_list(flags, keywords), spool.fd(),
                                         dated ? date : std::string());
      if (appended) return;
      if (!client.usable() || (!keywords && !dated)) {
        throw FolderFailed("Dépôt dans « " + folder + " » : " + appended.error().text());
      }
      plainer = keywords ? 1 : 2;
    }
  }

  // Restores one file, open as `file`; answers false when a cancel stopped it.
  bool restore_file(const FileDescriptor& file, const std::string& file_name,
                    const std::string& folder) {
    FolderContent there(client, folder);
    const int fd = file.get();

    HeaderFields header;
    Digest digest;
    bool hashing = true;
    bool stopped = false;
    std::uint32_t empty = 0;
    int plainer = 0;
    const auto deliver = [&](const MboxReader::Message& message) {
      if (stopped) return;
      if (cancelled(stop)) {
        stopped = true;
        return;
      }
      header.finish();
      if (message.blank) {
        ++empty;
        return;
      }
      // A message the server gives without its Message-ID is known by its bytes, whatever
      // the backup's copy says.
      const std::string& id = header.message_id();
      if ((!id.empty() && there.has_id(id)) ||
          ((id.empty() || there.any_without_id()) && there.take(digest.text(), spool.size()))) {
        ++skipped;
        return;
      }
      append(folder, message.flags, append_date(message, header), plainer);
      if (++restored % kProgressEvery == 0) {
        progress({account.id, folder, restored + skipped, 0, std::nullopt, false});
      }
    };
    MboxReader reader({[&] {
                         spool.clear();
                         header = {};
                         digest.reset();
                         hashing = true;
                       },
                       [&](std::string_view bytes) {
                         spool.write(bytes);
                         if (hashing) digest.add(bytes);
                         if (!header.ended()) {
                           header.feed(bytes);
                           // A message with a Message-ID is known by it: no digest needed,
                           // unless the server gave some message none.
                           if (header.ended() && !header.message_id().empty() &&
                               !there.any_without_id()) {
                             hashing = false;
                           }
                         }
                       },
                       deliver,
                       [fd](std::uint64_t offset, std::size_t length) {
                         std::string bytes(length, '\0');
                         ssize_t got;
                         do {
                           got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
                         } while (got < 0 && errno == EINTR);
                         bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                         return bytes;
                       }});
    std::vector<char> buffer(64 * 1024);
    bool any_text = false;  // a byte other than white space
    while (!stopped) {
      // A file may hold no message for gigabytes: the cancel does not wait for the next one.
      if (cancelled(stop)) return false;
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        throw Error(system_text(errno));
      }
      if (got == 0) break;
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
      if (!any_text) any_text = piece.find_first_not_of(" \t\r\n") != std::string_view::npos;
      reader.feed(piece);
    }
    if (stopped) return false;
    reader.finish();
    if (stopped) return false;
    // An empty file is an empty folder; text without a separator line is no mbox.
    if (reader.messages() == 0 && any_text) notes.push_back(file_name + " : aucun message lisible");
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
    remove_unclaimed_backup_leftovers(dir);
    const Properties mapping = folder_mapping(dir);
    const auto files = mbox_files(dir);
    const std::vector<std::string> incomplete = incomplete_folders(dir);
    const mail::OwnConnection connection(account, limits, stop);
    if (!connection) throw Error(connection.error());
    imap::Client& client = *connection;
    auto names = list_folder_names(client);
    if (!names) throw Error(names.error().text());
    const std::unordered_set<std::string> existing(names->begin(), names->end());

    std::vector<std::string> folders;
    for (const auto& path : files) {
      const std::string file_name = path.filename().string();
      const auto mapped = mapping.find(file_name);
      folders.push_back(mapped != mapping.end() ? mapped->second : folder_of_file_name(file_name));
    }
    const SourcePlace from = source_place(folders);
    const mail::FolderPlace to = mail::server_folder_place(client);

    create_private_dirs(spool_folder);
    Spool spool(spool_folder);
    Task task{account, stop, progress, client, spool, 0, 0, {}};
    std::vector<std::string> refused;
    bool stopped = false;
    try {
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (cancelled(stop)) {
          stopped = true;
          break;
        }
        const std::string& name = folders[i];
        const std::string folder = existing.contains(name) ? name : target_folder(name, from, to);
        const std::string file_name = files[i].filename().string();
        FileDescriptor file;
        try {
          file = open_backup_file(dir, file_name);
        } catch (const RefusedFile& e) {
          // Named as a folder that could not be read; nothing is made of it on the server.
          refused.push_back("Lecture de « " + imap::decode_mutf7(folder) + " » : " + e.what());
          continue;
        }
        if (!existing.contains(folder)) (void)client.create(folder);
        try {
          if (!task.restore_file(file, file_name, folder)) {
            stopped = true;
            break;
          }
        } catch (const FolderFailed& e) {
          // One folder the server refuses does not stop the others.
          if (!client.usable()) throw Error(e.what());
          refused.push_back(e.what());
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
    if (!incomplete.empty()) summary += " ; sauvegarde incomplète : " + named_folders(incomplete);
    for (const std::string& note : task.notes) summary += " ; " + note;
    for (const std::string& text : refused) summary += " ; " + text;
    if (stopped) summary = kInterrupted + summary;
    if (!refused.empty()) failure = summary;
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
  // The run's end always leaves, even when its text cannot.
  try {
    progress({account.id, "", 0, 0, failure ? *failure : summary, failure.has_value()});
  } catch (const std::exception& e) {
    log_error("restore summary not sent: " + std::string(e.what()));
    progress({account.id, "", 0, 0, "Restauration terminée ; son résumé n'a pu être envoyé",
              failure.has_value()});
  }
  if (accounts_changed) accounts_changed();
}

}  // namespace ovmail::backup
