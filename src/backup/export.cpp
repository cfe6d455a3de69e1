#include "backup/export.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "backup/mbox.h"
#include "backup/naming.h"
#include "backup/spool.h"
#include "core/error.h"
#include "core/files.h"
#include "core/utf8.h"
#include "mail/session.h"

namespace ovmail::backup {
namespace {

// Messages per FETCH: one progress event each, and the granularity of a cancel between them.
constexpr std::uint32_t kChunk = 25;
constexpr std::string_view kPropertiesHeader = "#ORVELO Mail - fichier -> dossier IMAP\n";

// The account folders that an export is writing now: a second backup of the same folder is
// refused instead of interleaving its files with the first one's.
class FolderClaim {
 public:
  explicit FolderClaim(std::filesystem::path folder) : m_folder(std::move(folder)) {
    std::lock_guard lock(mutex());
    m_owned = claimed().insert(m_folder).second;
  }
  ~FolderClaim() {
    if (!m_owned) return;
    std::lock_guard lock(mutex());
    claimed().erase(m_folder);
  }
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;
  bool owned() const { return m_owned; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::filesystem::path>& claimed() {
    static std::set<std::filesystem::path> s;
    return s;
  }
  std::filesystem::path m_folder;
  bool m_owned = false;
};

// The canonical form of a folder that exists, so that two spellings claim the same one.
std::filesystem::path canonical_folder(const std::filesystem::path& folder) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(folder, error);
  return error ? folder.lexically_normal() : canonical;
}

// An mbox file written beside its final name, put in place by commit(); dropped unless
// committed.
class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path target) : m_target(std::move(target)) {
    int fd = create_temporary_beside(m_target, m_temporary);
    m_file = ::fdopen(fd, "wb");
    if (!m_file) {
      const int err = errno;
      ::close(fd);
      ::unlink(m_temporary.c_str());
      throw Error(std::strerror(err));
    }
    std::setvbuf(m_file, nullptr, _IOFBF, 64 * 1024);
  }
  ~StagedFile() {
    if (m_file) std::fclose(m_file);
    if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Throws "Écriture impossible : {}".
  void write(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size()) {
      throw Error("Écriture impossible : " + std::string(std::strerror(errno)));
    }
  }
  // Writes out the buffer and closes; throws the system's text.
  void close() {
    std::FILE* file = std::exchange(m_file, nullptr);
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
      const int err = errno;
      std::fclose(file);
      throw Error(std::strerror(err));
    }
    if (std::fclose(file) != 0) throw Error(std::strerror(errno));
  }
  // Puts the closed file in place of its target.
  void commit() {
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) throw Error(std::strerror(errno));
    m_temporary.clear();
  }
  const std::filesystem::path& target() const { return m_target; }

 private:
  std::filesystem::path m_target;
  std::string m_temporary;
  std::FILE* m_file = nullptr;
};

// Bodies of one FETCH parked in the spool, by message number.
class SpoolSink : public imap::BodySink {
 public:
  SpoolSink(Spool& spool, const std::stop_token& stop) : m_spool(spool), m_stop(stop) {}
  struct Body {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };

  imap::Status begin(std::uint32_t sequence, std::uint64_t) override {
    // A cancel between two messages ends the FETCH; the chunk is dropped whole.
    if (cancelled(m_stop)) return imap::fail(imap::io_error("cancelled"));
    m_current = &m_bodies[sequence];
    m_current->offset = m_spool.size();
    m_current->size = 0;
    return {};
  }
  imap::Status write(std::string_view piece) override {
    try {
      m_spool.write(piece);
    } catch (const Error& e) {
      return imap::fail(imap::io_error(e.what()));
    }
    if (m_current) m_current->size += piece.size();
    return {};
  }
  const Body* body(std::uint32_t sequence) const {
    auto it = m_bodies.find(sequence);
    return it == m_bodies.end() ? nullptr : &it->second;
  }
  void reset() {
    m_bodies.clear();
    m_current = nullptr;
  }

 private:
  Spool& m_spool;
  const std::stop_token& m_stop;
  std::map<std::uint32_t, Body> m_bodies;
  Body* m_current = nullptr;
};

bool has_seen_flag(const imap::FetchData& fetch) {
  if (!fetch.flags) return false;
  return std::find(fetch.flags->begin(), fetch.flags->end(), "\\Seen") != fetch.flags->end();
}

struct Run {
  const settings::Account& account;
  const std::stop_token& stop;
  const ProgressSink& progress;
  std::uint32_t done = 0;
  std::uint32_t total = 0;

  void report(const std::string& folder) const {
    progress({account.id, folder, done, total, std::nullopt, false});
  }
};

// Writes one folder's messages, chunk by chunk, into `file`. Answers false when a cancel
// stopped it; throws the failure's text.
bool export_folder(imap::Client& client, Run& run, const std::string& folder, std::uint32_t count,
                   Spool& spool, StagedFile& file) {
  auto examined = client.examine(folder);
  if (!examined) throw Error(examined.error().text());
  MboxWriter writer([&](std::string_view bytes) { file.write(bytes); });
  SpoolSink sink(spool, run.stop);
  for (std::uint32_t start = 1; start <= count;) {
    if (cancelled(run.stop)) return false;
    const std::uint32_t end = std::min(count, start + (kChunk - 1));
    spool.clear();
    sink.reset();
    auto fetched = client.fetch_streamed(std::to_string(start) + ":" + std::to_string(end),
                                         "(UID FLAGS INTERNALDATE BODY.PEEK[])", sink);
    if (!fetched) {
      if (cancelled(run.stop)) return false;
      throw Error(fetched.error().text());
    }
    const std::time_t now = std::time(nullptr);
    for (const imap::FetchData& message : *fetched) {
      const SpoolSink::Body* body = sink.body(message.sequence);
      if (!body) continue;
      writer.begin(mbox_date(message.internal_date.value_or(""), now), has_seen_flag(message));
      spool.read(body->offset, body->size, [&](std::string_view piece) { writer.write(piece); });
      writer.end();
      ++run.done;
    }
    run.report(folder);
    start = end + 1;
  }
  return true;
}

}  // namespace

imap::Result<std::vector<std::string>> list_folder_names(imap::Client& client) {
  auto listed = client.list("", "*");
  if (!listed) return imap::fail(listed.error());
  std::vector<std::string> names;
  for (const imap::MailboxListing& listing : *listed) {
    const bool noselect = std::any_of(
        listing.attributes.begin(), listing.attributes.end(),
        [](const std::string& attribute) { return ascii_lower(attribute) == "\\noselect"; });
    if (!noselect) names.push_back(listing.name);
  }
  return names;
}

void backup_export(const settings::Account& account, const std::filesystem::path& backup_folder,
                   const std::stop_token& stop, const ProgressSink& progress,
                   const mail::ConnectLimits& limits) {
  Run run{account, stop, progress};
  std::string summary;
  std::string failure;
  try {
    const std::string sub = account_folder_name(account.email);
    const std::filesystem::path folder = sub.empty() ? backup_folder : backup_folder / sub;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
      throw Error("Impossible de créer " + folder.string() + " : " + error.message());
    }
    FolderClaim claim(canonical_folder(folder));
    if (!claim.owned()) {
      throw Error("Une autre sauvegarde écrit déjà dans " + folder.string());
    }

    auto connected = mail::imap_connect(account, limits, stop);
    if (!connected) throw Error(connected.error());
    imap::Client& client = **connected;
    std::stop_callback interrupt(stop, [&client] { client.shutdown(); });

    auto names = list_folder_names(client);
    if (!names) throw Error(names.error().text());
    std::vector<std::pair<std::string, std::uint32_t>> kept;
    for (const std::string& name : *names) {
      auto examined = client.examine(name);
      if (!examined) {
        if (!client.usable()) throw Error(examined.error().text());
        continue;
      }
      kept.emplace_back(name, examined->exists);
      run.total += examined->exists;
    }

    std::string properties(kPropertiesHeader);
    std::vector<std::unique_ptr<StagedFile>> written;
    std::string kept_earlier;
    Spool spool(folder);
    bool stopped = false;
    for (const auto& [name, count] : kept) {
      if (cancelled(stop)) break;
      const std::string file_name = mbox_file_name(name);
      properties += escape_property(file_name) + "=" + escape_property(name, true) + "\n";
      auto file = std::make_unique<StagedFile>(folder / file_name);
      bool whole = false;
      try {
        whole = export_folder(client, run, name, count, spool, *file);
        file->close();
      } catch (...) {
        // What was whole goes in place; the failed folder's part only where no earlier
        // copy would be lost for it.
        for (auto& done : written) done->commit();
        std::error_code exists;
        if (!std::filesystem::exists(file->target(), exists)) {
          try {
            file->close();
            file->commit();
          } catch (const Error&) {
          }
        }
        throw;
      }
      if (!whole) {
        stopped = true;
        std::error_code exists;
        if (std::filesystem::exists(file->target(), exists)) {
          kept_earlier = name;
        } else {
          written.push_back(std::move(file));
        }
        break;
      }
      written.push_back(std::move(file));
    }
    for (auto& file : written) file->commit();
    write_file_atomic(folder / "dossiers.properties", properties, 0644);
    if (!stopped || client.usable()) (void)client.logout();
    summary = std::to_string(run.done) + " message(s) dans " + std::to_string(kept.size()) +
              " dossier(s)";
    if (!kept_earlier.empty()) {
      summary += " (copie précédente de « " + kept_earlier + " » conservée)";
    }
  } catch (const Error& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = std::string("Sauvegarde interrompue : ") + e.what();
  }
  if (failure.empty()) {
    progress({account.id, "", 0, 0, summary, false});
  } else {
    progress({account.id, "", 0, 0, failure, true});
  }
}

}  // namespace ovmail::backup
