#include "backup/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "backup/folder_claim.h"
#include "backup/incomplete.h"
#include "backup/mbox.h"
#include "backup/naming.h"
#include "core/error.h"
#include "core/files.h"
#include "core/utf8.h"
#include "imap/utf7.h"
#include "mail/session.h"

namespace ovmail::backup {
namespace {

// Messages per FETCH: one progress event each, and the granularity of a cancel between them.
constexpr std::uint32_t kChunk = 25;
constexpr std::string_view kPropertiesHeader = "#ORVELO Mail - fichier -> dossier IMAP\n";

// An mbox file written beside its final name, put in place by commit(); dropped unless
// committed.
class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path target) : m_target(std::move(target)) {
    int fd = create_temporary_beside(m_target, m_temporary);
    track_unfinished(m_temporary);
    m_file = ::fdopen(fd, "wb");
    if (!m_file) {
      const int err = errno;
      ::close(fd);
      ::unlink(m_temporary.c_str());
      forget_unfinished(m_temporary);
      throw Error(system_text(err));
    }
    // A buffer of our own: given none, the C library keeps the file system's block size.
    std::setvbuf(m_file, m_buffer.get(), _IOFBF, kBuffer);
  }
  ~StagedFile() {
    if (m_file) std::fclose(m_file);
    if (!m_temporary.empty()) {
      ::unlink(m_temporary.c_str());
      forget_unfinished(m_temporary);
    }
  }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Throws "Écriture impossible : {}".
  void write(std::string_view bytes) {
    if (!m_file) errno = EBADF;
    if (!m_file || std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size()) {
      throw Error("Écriture impossible : " + system_text(errno));
    }
    m_written += bytes.size();
  }
  std::uint64_t written() const { return m_written; }
  // Drops what was written after `size` bytes. A file that could not be cut back may end
  // in part of a message, and one whose bytes before `size` did not all reach it (a failed
  // write drops the buffer) would be filled with zeros: neither is ever put in place.
  void truncate(std::uint64_t size) noexcept {
    if (!m_file || size >= m_written) return;
    struct stat status {};
    if (std::fflush(m_file) != 0 || ::fstat(::fileno(m_file), &status) != 0) {
      if (!m_failure) m_failure = system_text(errno);
      return;
    }
    if (static_cast<std::uint64_t>(status.st_size) < size) {
      if (!m_failure) m_failure = system_text(EIO);
      return;
    }
    if (::ftruncate(::fileno(m_file), static_cast<off_t>(size)) != 0 ||
        std::fseek(m_file, static_cast<long>(size), SEEK_SET) != 0) {
      if (!m_failure) m_failure = system_text(errno);
      return;
    }
    m_written = size;
  }
  // Writes out the buffer, forces it to the disk and closes; throws the system's text. A file
  // whose close failed stays closed: a second close throws the same text, and it is never put
  // in place.
  void close() {
    if (m_failure) throw Error(*m_failure);
    if (!m_file) return;
    std::FILE* file = std::exchange(m_file, nullptr);
    int err = 0;
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) err = errno;
    if (std::fclose(file) != 0 && err == 0) err = errno;
    if (err != 0) {
      m_failure = system_text(err);
      throw Error(*m_failure);
    }
  }
  bool closed() const { return m_file == nullptr; }
  // Puts the closed file in place of its target.
  void commit() {
    close();
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) throw Error(system_text(errno));
    forget_unfinished(m_temporary);
    m_temporary.clear();
  }
  const std::filesystem::path& target() const { return m_target; }

 private:
  std::filesystem::path m_target;
  std::string m_temporary;
  static constexpr std::size_t kBuffer = 64 * 1024;
  std::unique_ptr<char[]> m_buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  std::FILE* m_file = nullptr;
  std::uint64_t m_written = 0;
  std::optional<std::string> m_failure;
};

// What the separator line and the flag lines of a message need, fetched before its body.
struct Envelope {
  std::string date;
  std::vector<std::string> flags;
};

// Message bodies of one FETCH written into the mbox file as they arrive, each after its
// separator line.
class MboxSink : public imap::BodySink {
 public:
  MboxSink(MboxWriter& writer, const std::map<std::uint32_t, Envelope>& envelopes,
           const std::stop_token& stop)
      : m_writer(writer), m_envelopes(envelopes), m_stop(stop) {}

  imap::Status begin(std::uint32_t sequence, std::uint64_t) override {
    // A cancel between two messages ends the FETCH; the chunk is dropped whole.
    if (cancelled(m_stop)) return imap::fail(imap::io_error("cancelled"));
    return guarded([&] {
      finish();
      auto it = m_envelopes.find(sequence);
      if (it == m_envelopes.end()) {
        m_writer.begin(mbox_date("", std::time(nullptr)), {});
      } else {
        m_writer.begin(it->second.date, it->second.flags);
      }
      m_open = true;
    });
  }
  imap::Status write(std::string_view piece) override {
    return guarded([&] { m_writer.write(piece); });
  }
  // Ends the last message; throws the writing's failure.
  void finish() {
    if (!m_open) return;
    m_writer.end();
    m_open = false;
    ++m_messages;
  }
  std::uint32_t messages() const { return m_messages; }
  // The text of a failed write, which ended the FETCH.
  const std::optional<std::string>& failure() const { return m_failure; }

 private:
  template <typename F>
  imap::Status guarded(F&& work) {
    try {
      work();
    } catch (const Error& e) {
      m_failure = e.what();
      return imap::fail(imap::io_error(e.what()));
    }
    return {};
  }

  MboxWriter& m_writer;
  const std::map<std::uint32_t, Envelope>& m_envelopes;
  const std::stop_token& m_stop;
  bool m_open = false;
  std::uint32_t m_messages = 0;
  std::optional<std::string> m_failure;
};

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
// stopped it; throws the failure's text. The folder's count is the one its EXAMINE here
// answers: mail moved or deleted since the count of the first pass is not asked for. Each
// chunk asks for the separator lines' flags and dates first, then streams the bodies straight
// into the file: no body waits on the disk or in memory, and the server keeps sending while
// the file is written.
bool export_folder(imap::Client& client, Run& run, const std::string& folder,
                   std::uint32_t expected, StagedFile& file) {
  auto examined = client.examine(folder);
  if (!examined) throw Error(examined.error().text());
  const std::uint32_t count = examined->exists;
  run.total = run.total - expected + count;
  MboxWriter writer([&](std::string_view bytes) { file.write(bytes); });
  for (std::uint32_t start = 1; start <= count;) {
    if (cancelled(run.stop)) return false;
    const std::uint32_t end = std::min(count, start + (kChunk - 1));
    const std::string range = std::to_string(start) + ":" + std::to_string(end);
    auto listed = client.fetch(range, "(UID FLAGS INTERNALDATE)");
    if (!listed) {
      if (cancelled(run.stop)) return false;
      throw Error(listed.error().text());
    }
    std::map<std::uint32_t, Envelope> envelopes;
    const std::time_t now = std::time(nullptr);
    for (const imap::FetchData& message : *listed) {
      envelopes[message.sequence] = {mbox_date(message.internal_date.value_or(""), now),
                                     message.flags.value_or(std::vector<std::string>{})};
    }
    const std::uint64_t mark = file.written();
    MboxSink sink(writer, envelopes, run.stop);
    auto fetched = client.fetch_streamed(range, "(BODY.PEEK[])", sink);
    if (!fetched) {
      file.truncate(mark);
      if (sink.failure()) throw Error(*sink.failure());
      if (cancelled(run.stop)) return false;
      throw Error(fetched.error().text());
    }
    try {
      sink.finish();
    } catch (const Error&) {
      file.truncate(mark);
      throw;
    }
    run.done += sink.messages();
    run.report(folder);
    start = end + 1;
  }
  return true;
}

// Removes the temporary files that killed backups left in this account's folder of the backup
// and of the earlier backups beside it, under the same root: a backup started in another
// minute writes a new dated folder and would never look into the old ones. A folder that
// another backup writes now is left alone.
void remove_leftovers(const std::filesystem::path& backup_folder, const std::string& sub) {
  const std::filesystem::path own = sub.empty() ? backup_folder : backup_folder / sub;
  remove_backup_leftovers(own);
  std::error_code error;
  const std::filesystem::path root = backup_folder.parent_path();
  for (std::filesystem::directory_iterator it(root.empty() ? "." : root, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code kind;
    if (!it->path().filename().string().starts_with(kBackupFolderPrefix) ||
        !it->is_directory(kind) || it->path().filename() == backup_folder.filename()) {
      continue;
    }
    remove_unclaimed_backup_leftovers(sub.empty() ? it->path() : it->path() / sub);
  }
}

// Named, the first few: the user must see that the backup is not whole, and which part of it.
std::string folders_not_saved(const std::vector<std::string>& names) {
  constexpr std::size_t kNamed = 5;
  std::string text = std::to_string(names.size()) + " dossier(s) non sauvegardé(s) : ";
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) text += ", ";
    text += "« " + imap::decode_mutf7(names[i]) + " »";
  }
  if (names.size() > kNamed) text += ", …";
  return text;
}

// The file of a folder that a cancel or a failure cut short, to go in place as it is.
struct Part {
  std::unique_ptr<StagedFile> file;
  std::string folder;
  std::uint32_t messages = 0;
};

// Puts a run's files in place: the whole ones, then the part, listed among the incomplete
// folders before it takes its place (the list drops the folders now whole). Answers false when
// the part stayed out; throws the first failure to put a whole file in place.
bool put_in_place(const std::filesystem::path& folder,
                  std::vector<std::unique_ptr<StagedFile>>& whole, Part& part) {
  std::vector<std::string> placed;
  std::optional<std::string> failure;
  for (auto& file : whole) {
    try {
      file->commit();
      placed.push_back(file->target().filename().string());
    } catch (const Error& e) {
      if (!failure) failure = e.what();
    }
  }
  bool part_placed = false;
  try {
    std::vector<std::pair<std::string, std::string>> listed;
    if (part.file) listed.emplace_back(part.file->target().filename().string(), part.folder);
    update_incomplete(folder, placed, listed);
    if (part.file) {
      part.file->commit();
      part_placed = true;
    }
  } catch (const Error&) {
    // Unlisted, a part never takes a whole file's name; a list not rewritten only keeps
    // calling incomplete a folder that is whole now.
  }
  if (failure) throw Error(*failure);
  return !part.file || part_placed;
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
                   const std::stop_token& exiting, const mail::ConnectLimits& limits) {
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
    FolderClaim claim(folder);
    if (!claim.owned()) {
      throw Error("Une autre sauvegarde écrit déjà dans " + folder.string());
    }
    remove_leftovers(backup_folder, sub);

    const mail::OwnConnection connection(account, limits, stop);
    if (!connection) throw Error(connection.error());
    imap::Client& client = *connection;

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

    // Listed before a byte is written: whatever ends this run, a folder whose whole file it
    // did not put in place stays named.
    std::vector<std::pair<std::string, std::string>> pending;
    for (const auto& [name, count] : kept) pending.emplace_back(mbox_file_name(name), name);
    update_incomplete(folder, {}, pending);

    std::string properties(kPropertiesHeader);
    std::vector<std::unique_ptr<StagedFile>> written;
    Part part;
    // What this run puts in place, for the summary of a cancelled one.
    std::uint32_t saved_folders = 0;
    std::uint32_t saved_messages = 0;
    std::string kept_earlier;
    // The folders a cancel left out, and the one it cut short (when its part was put in place).
    std::vector<std::string> left_out;
    std::string cut_short;
    bool stopped = false;
    for (std::size_t index = 0; index < kept.size(); ++index) {
      const auto& [name, count] = kept[index];
      if (cancelled(stop)) {
        stopped = true;
        for (std::size_t rest = index; rest < kept.size(); ++rest) {
          left_out.push_back(kept[rest].first);
        }
        break;
      }
      const std::string file_name = mbox_file_name(name);
      properties += escape_property(file_name) + "=" + escape_property(name, true) + "\n";
      auto file = std::make_unique<StagedFile>(folder / file_name);
      const std::uint32_t done_before = run.done;
      bool whole = false;
      try {
        whole = export_folder(client, run, name, count, *file);
        file->close();
      } catch (...) {
        // A cancel shuts the connection: what it cut short was interrupted, not failed (below).
        if (!cancelled(stop)) {
          // What was whole goes in place; the failed folder's part only where it holds mail, no
          // earlier copy would be lost for it, and its last bytes reached the disk.
          std::error_code exists;
          if (!file->closed() && run.done > done_before &&
              !std::filesystem::exists(file->target(), exists)) {
            part = {std::move(file), name, 0};
          }
          try {
            put_in_place(folder, written, part);
          } catch (const Error&) {
          }
          throw;
        }
      }
      if (whole) {
        written.push_back(std::move(file));
        ++saved_folders;
        saved_messages += run.done - done_before;
        continue;
      }
      stopped = true;
      for (std::size_t rest = index + 1; rest < kept.size(); ++rest) {
        left_out.push_back(kept[rest].first);
      }
      std::error_code exists;
      if (std::filesystem::exists(file->target(), exists)) {
        kept_earlier = name;
      } else if (exiting.stop_requested()) {
        left_out.insert(left_out.begin(), name);
      } else {
        // The user's cancel keeps what it wrote, listed as incomplete. The program's end is
        // no cancel: its part stays a temporary file, removed with it.
        part = {std::move(file), name, run.done - done_before};
        cut_short = name;
        ++saved_folders;
        saved_messages += run.done - done_before;
      }
      break;
    }
    if (!put_in_place(folder, written, part)) {
      --saved_folders;
      saved_messages -= part.messages;
      cut_short.clear();
    }
    write_file_atomic(folder / "dossiers.properties", properties, 0644);
    if (!stopped || client.usable()) (void)client.logout();
    summary = std::to_string(saved_messages) + " message(s) dans " + std::to_string(saved_folders) +
              " dossier(s)";
    // A cancelled backup still ends well, but the user must not take it for a whole one.
    if (stopped) summary = kInterrupted + summary;
    if (!kept_earlier.empty()) {
      summary += " (copie précédente de « " + imap::decode_mutf7(kept_earlier) + " » conservée)";
    }
    if (!cut_short.empty()) summary += " ; « " + imap::decode_mutf7(cut_short) + " » incomplet";
    if (!left_out.empty()) summary += " ; " + folders_not_saved(left_out);
  } catch (const Error& e) {
    if (cancelled(stop)) {
      // Cancelled while connecting or listing the folders.
      summary =
          std::string(kInterrupted) + std::to_string(run.done) + " message(s) dans 0 dossier(s)";
    } else {
      failure = e.what();
    }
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
