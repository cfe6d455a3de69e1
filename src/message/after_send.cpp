#include "message/after_send.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/paths.h"
#include "imap/client.h"
#include "mail/changes.h"
#include "mail/engine.h"
#include "mail/folder_commands.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "mail/session_events.h"
#include "message/send.h"
#include "message/transport.h"

namespace fs = std::filesystem;

namespace ovmail::message {
namespace {

// A record is one line of JSON saying what is owed, then the message's bytes while its Sent copy
// is: any bytes, never escaped, read back as they were written. Their count is in the line, so
// that a record cut short never stores a cut copy.
constexpr std::string_view kRecordSuffix = ".record";
// Beside each record, the file whose lock is the record's claim.
constexpr std::string_view kClaimSuffix = ".claim";
// One message and a line: far above what any SMTP server takes.
constexpr std::size_t kRecordLimit = std::size_t{1} << 30;
// The record's line: an account, a Message-ID and a folder name.
constexpr std::size_t kHeadLimit = 64 * 1024;
// How long the runs of the stop are waited for once the deadline has stopped them.
constexpr std::chrono::seconds kAfterDeadline{2};

std::string record_text(const AfterSendWork& work) {
  Json head;
  head["account"] = work.account;
  head["messageId"] = work.message_id;
  head["sentCopy"] = work.sent_copy != nullptr;
  if (work.sent_copy) head["size"] = work.sent_copy->size();
  head["answered"] =
      work.answered ? Json{{"folder", work.answered->folder}, {"uid", work.answered->uid}} : Json();
  head["drafts"] = work.drafts;
  std::string text = dump_json(head);
  text += '\n';
  if (work.sent_copy) text += *work.sent_copy;
  return text;
}

// What a record owes, read from its start and its size; the Sent copy's bytes are left on the
// disk (`copy_owed`), read when a run stores them.
AfterSendWork read_record(std::string_view start, std::uint64_t size, bool& copy_owed) {
  const std::size_t end = start.find('\n');
  if (end == std::string::npos) throw Error("no record line");
  std::string error;
  const auto head = parse_json(start.substr(0, end), &error);
  if (!head) throw Error(error);
  RecordReader reader(*head, "AfterSend");
  AfterSendWork work;
  work.account = reader.text("account");
  work.message_id = reader.text("messageId");
  if (!is_record_message_id(work.message_id)) throw Error("not a message identifier");
  copy_owed = reader.boolean("sentCopy");
  if (copy_owed && reader.i64("size") != static_cast<std::int64_t>(size - end - 1)) {
    throw Error("the message's bytes are not whole");
  }
  work.answered = deserialize_origin(reader.require("answered"));
  work.drafts = reader.boolean("drafts");
  return work;
}

// What becomes of work left undone: its record keeps it, unless the record could not be written.
std::string left_undone(const std::string& message_id, bool recorded, const std::string& why) {
  return "after send of " + message_id +
         (recorded ? " kept for the next start (" : " lost, the data folder could not keep it (") +
         why + ")";
}

bool nothing_left(const AfterSendWork& work, bool copy_on_disk) {
  return !work.sent_copy && !copy_on_disk && !work.answered && !work.drafts;
}

fs::path claim_path(const fs::path& record) {
  fs::path claim = record;
  claim.replace_extension(kClaimSuffix);
  return claim;
}

// A new record's name: the time of the send first, so that names sort as the sends came.
fs::path new_record_path() {
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}()};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::lock_guard held(lock);
  for (;;) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    fs::path path =
        AfterSend::folder() / (std::to_string(now) + "-" + suffix + std::string(kRecordSuffix));
    std::error_code ignored;
    if (!fs::exists(path, ignored)) return path;
  }
}

// How one step of the work ended: done; refused by the server, which answered (never tried
// again); or left by a link that failed or a stop.
enum class StepEnd { Done, Refused, Left };
struct Step {
  StepEnd end = StepEnd::Done;
  std::string error;
};

// Runs one step on the slot's session. A failure the server answered leaves the session
// usable; a lost link, a stop or an unreachable server does not.
template <class Work>
Step attempt(mail::AccountSlot& slot, const std::stop_token& stop, Work work) {
  bool answered = false;
  try {
    mail::with_session(slot, stop, [&](mail::AccountSlot& s) {
      try {
        work(s);
      } catch (const Error&) {
        answered = s.session && s.session->usable();
        throw;
      }
      return true;
    });
    return {};
  } catch (const Stopped&) {
    return {StepEnd::Left, "stopped"};
  } catch (const Error& e) {
    return {answered && !stop.stop_requested() ? StepEnd::Refused : StepEnd::Left, e.what()};
  } catch (const std::exception& e) {
    // A fault of ours would come back at every start.
    log_error(std::string("after send: ") + e.what());
    return {StepEnd::Refused, "erreur interne"};
  }
}

// Whether the folder holds a message with this Message-ID already. A search the server refuses
// says nothing: the copy is stored then.
bool stored_already(mail::AccountSlot& slot, const std::string& folder,
                    const std::string& message_id) {
  try {
    return !find_by_message_id(slot, folder, message_id).empty();
  } catch (const Error&) {
    if (!slot.session || !slot.session->usable()) throw;
    return false;
  }
}

}  // namespace

bool is_record_message_id(std::string_view id) {
  if (id.size() < 5 || id.front() != '<' || id.back() != '>') return false;
  const std::string_view inner = id.substr(1, id.size() - 2);
  for (const char c : inner) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '<' || c == '>' || c == '"') return false;
  }
  const std::size_t at = inner.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < inner.size();
}

std::string AfterSend::Entry::account() const {
  std::lock_guard lock(m_lock);
  return m_work.account;
}

std::string AfterSend::Entry::message_id() const {
  std::lock_guard lock(m_lock);
  return m_work.message_id;
}

fs::path AfterSend::folder() { return data2_dir() / "after-send"; }

std::shared_ptr<AfterSend::Entry> AfterSend::keep(AfterSendWork work) {
  auto entry = std::make_shared<Entry>();
  entry->m_work = std::move(work);
  try {
    // Nothing on the server can be told to be this mail's: no draft is removed for it.
    if (!is_record_message_id(entry->m_work.message_id)) {
      entry->m_work.drafts = false;
      throw Error("its Message-ID is not of the form <…@…>");
    }
    create_private_dirs(folder());
    const fs::path path = new_record_path();
    // Claimed before it exists, so that no other program's start ever finds it unclaimed.
    entry->m_claim = ProgramClaim::take(claim_path(path));
    if (!entry->m_claim) throw Error("its claim could not be taken");
    write_file_atomic(path, record_text(entry->m_work));
    entry->m_file = path;
  } catch (const std::exception& e) {
    if (entry->m_claim) entry->m_claim->remove_file();
    entry->m_claim.reset();
    log_error("after send of " + entry->m_work.message_id + ": not kept on the disk: " + e.what());
  }
  std::lock_guard lock(m_lock);
  m_entries.push_back(entry);
  return entry;
}

std::vector<std::shared_ptr<AfterSend::Entry>> AfterSend::resume() {
  std::vector<fs::path> files;
  std::vector<fs::path> claims;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder(), error)) {
    const std::string name = item.path().filename().string();
    if (name.ends_with(kClaimSuffix)) claims.push_back(item.path());
    if (!name.ends_with(kRecordSuffix) || is_temporary_name(name)) continue;
    files.push_back(item.path());
  }
  // The claim of a record gone, left by a program that ended between the two removals.
  for (const fs::path& claim : claims) {
    fs::path record = claim;
    record.replace_extension(kRecordSuffix);
    std::error_code ignored;
    if (fs::exists(record, ignored)) continue;
    if (auto taken = ProgramClaim::take(claim); taken && !fs::exists(record, ignored)) {
      taken->remove_file();
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::shared_ptr<Entry>> resumed;
  for (const fs::path& file : files) {
    // Only looked at here: a run claims its record again, so that many records waiting never
    // hold a descriptor each.
    auto claim = ProgramClaim::take(claim_path(file));
    if (!claim) {
      log_info("after send: " + file.filename().string() + " is run by another program");
      continue;
    }
    std::error_code gone;
    if (!fs::exists(file, gone)) {
      // Another program finished it since the folder was read.
      claim->remove_file();
      continue;
    }
    claim.reset();
    std::string why;
    // Only the line: the messages of many records need not be held at once.
    auto start = read_file_start(file, kHeadLimit, &why);
    try {
      if (!start) throw Error(why);
      auto entry = std::make_shared<Entry>();
      entry->m_work = read_record(start->bytes, start->size, entry->m_copy_on_disk);
      entry->m_file = file;
      entry->m_copy_tried = true;
      resumed.push_back(std::move(entry));
    } catch (const std::exception& e) {
      log_error("after send: " + file.filename().string() + " left unread: " + e.what());
    }
  }
  if (!resumed.empty()) {
    log_info(std::to_string(resumed.size()) + " follow-up(s) of sent mail left by the last run");
  }
  std::lock_guard lock(m_lock);
  m_entries.insert(m_entries.end(), resumed.begin(), resumed.end());
  return resumed;
}

void AfterSend::load_copy(Entry& entry) {
  if (!entry.m_copy_on_disk) return;
  entry.m_copy_on_disk = false;
  std::string why;
  auto text = read_small_file(entry.m_file, kRecordLimit, &why);
  bool copy_owed = false;
  try {
    if (!text) throw Error(why);
    read_record(*text, text->size(), copy_owed);
  } catch (const std::exception& e) {
    const std::string error = "after send of " + entry.m_work.message_id +
                              ": the Sent copy could not be read again: " + e.what();
    log_error(error);
    throw Error(error);
  }
  if (copy_owed) {
    entry.m_work.sent_copy = std::make_shared<const std::string>(*text, text->find('\n') + 1);
  }
}

void AfterSend::save(Entry& entry) {
  if (entry.m_file.empty()) return;
  try {
    // A copy still owed is written again with what is left.
    load_copy(entry);
    if (nothing_left(entry.m_work, false)) {
      fs::remove(entry.m_file);
      // The record gone first: a program that claims it after this finds nothing to do.
      if (entry.m_claim) entry.m_claim->remove_file();
    } else {
      write_file_atomic(entry.m_file, record_text(entry.m_work));
    }
  } catch (const std::exception& e) {
    log_error("after send of " + entry.m_work.message_id + ": " + e.what());
  }
}

bool AfterSend::claim(Entry& entry) {
  if (entry.m_file.empty() || entry.m_claim) return true;
  entry.m_claim = ProgramClaim::take(claim_path(entry.m_file));
  if (!entry.m_claim) {
    log_info("after send of " + entry.m_work.message_id + " is run by another program");
    return false;
  }
  std::error_code gone;
  if (!fs::exists(entry.m_file, gone)) {
    // Another program finished it meanwhile.
    entry.m_claim->remove_file();
    entry.m_claim.reset();
    return false;
  }
  // What another program did of it meanwhile is over.
  std::string why;
  auto start = read_file_start(entry.m_file, kHeadLimit, &why);
  try {
    if (!start) throw Error(why);
    entry.m_work = read_record(start->bytes, start->size, entry.m_copy_on_disk);
    // Another program may have stored the copy before its record changed.
    entry.m_copy_tried = true;
  } catch (const std::exception& e) {
    log_error("after send: " + entry.m_file.filename().string() + " left unread: " + e.what());
    entry.m_claim.reset();
    return false;
  }
  return true;
}

void AfterSend::drop(Entry& entry, const std::string& why) {
  {
    std::lock_guard lock(entry.m_lock);
    log_warning("after send of " + entry.m_work.message_id + " given up: " + why);
    entry.m_work.sent_copy.reset();
    entry.m_copy_on_disk = false;
    entry.m_work.answered.reset();
    entry.m_work.drafts = false;
    // The record of a program that runs it is left to it.
    if (!entry.m_file.empty() && !entry.m_claim) {
      entry.m_claim = ProgramClaim::take(claim_path(entry.m_file));
      if (!entry.m_claim) entry.m_file.clear();
    }
    save(entry);
    entry.m_state = Entry::State::Done;
    entry.m_claim.reset();
  }
  std::lock_guard lock(m_lock);
  std::erase_if(m_entries, [&](const auto& e) { return e.get() == &entry; });
}

AfterSendRun AfterSend::run(Entry& entry, mail::AccountSlot& slot, const std::stop_token& stop) {
  std::lock_guard running(entry.m_run);
  AfterSendWork work;
  bool copy_tried = false;
  bool copy_owed = false;
  bool claimed = true;
  {
    std::lock_guard lock(entry.m_lock);
    if (entry.m_state != Entry::State::Owed) return {};
    claimed = claim(entry);
    entry.m_state = claimed ? Entry::State::Running : Entry::State::Done;
    work = entry.m_work;
    copy_tried = entry.m_copy_tried;
    copy_owed = work.sent_copy || entry.m_copy_on_disk;
  }
  if (!claimed) {
    std::lock_guard lock(m_lock);
    std::erase_if(m_entries, [&](const auto& e) { return e.get() == &entry; });
    return {};
  }
  AfterSendRun outcome;
  std::vector<std::string> left;
  // What is looked for on the server by its Message-ID, only when it names one as records do.
  const bool findable = is_record_message_id(work.message_id);
  // A step over (done or refused) leaves the record; a stop ends the run, the rest owed.
  auto over = [&](auto change) {
    std::lock_guard lock(entry.m_lock);
    change(entry.m_work);
    save(entry);
  };
  auto note_left = [&](const char* what, const Step& step) {
    if (stop.stop_requested()) {
      outcome.stopped = true;
    } else {
      left.push_back(std::string(what) + ": " + step.error);
    }
  };

  if (copy_owed) {
    {
      std::lock_guard lock(entry.m_lock);
      entry.m_copy_tried = true;
    }
    const Step step = attempt(slot, stop, [&](mail::AccountSlot& s) {
      std::string folder = "Sent";
      try {
        folder = mail::sent_copy_folder(s);
      } catch (const Error& e) {
        log_warning(std::string("sent folder lookup: ") + e.what());
      }
      // A run cut short may have stored it before its record changed.
      if (copy_tried && findable && stored_already(s, folder, work.message_id)) return;
      // Read from the record once the server is there to take it.
      if (!work.sent_copy) {
        std::lock_guard lock(entry.m_lock);
        load_copy(entry);
        work.sent_copy = entry.m_work.sent_copy;
      }
      if (work.sent_copy) imap_append(s, folder, "(\\Seen)", *work.sent_copy);
    });
    if (step.end != StepEnd::Left) {
      over([&](AfterSendWork& w) {
        w.sent_copy.reset();
        entry.m_copy_on_disk = false;
      });
    }
    if (step.end == StepEnd::Left) note_left("Sent copy", step);
    if (step.end == StepEnd::Refused) {
      log_warning("after send of " + work.message_id + ": Sent copy not stored: " + step.error);
    }
    if (step.end != StepEnd::Done && !outcome.stopped) {
      outcome.warning = std::string(kSentCopyWarning) + step.error;
    }
  }
  if (work.answered && !outcome.stopped) {
    const Step step = attempt(slot, stop, [&](mail::AccountSlot& s) {
      const std::uint32_t uid = work.answered->uid;
      mail::store_flag(s, work.answered->folder, {&uid, 1}, "\\Answered", true);
    });
    if (step.end == StepEnd::Left) {
      note_left("answered mark", step);
    } else {
      if (step.end == StepEnd::Refused) log_warning("answered flag: " + step.error);
      if (step.end == StepEnd::Done) outcome.answered = work.answered;
      over([](AfterSendWork& w) { w.answered.reset(); });
    }
  }
  if (work.drafts && !outcome.stopped) {
    const Step step = attempt(slot, stop, [&](mail::AccountSlot& s) {
      if (!findable) return;
      if (auto drafts = mail::folder_path_by_role(s, "drafts")) {
        delete_drafts_by_message_id(s, *drafts, work.message_id);
      }
    });
    if (step.end == StepEnd::Left) {
      note_left("draft removal", step);
    } else {
      if (step.end == StepEnd::Refused) log_warning("draft removal: " + step.error);
      over([](AfterSendWork& w) { w.drafts = false; });
    }
  }

  bool done = false;
  {
    std::lock_guard lock(entry.m_lock);
    // Claimed again by the next run: what waits holds no descriptor.
    if (outcome.stopped) {
      entry.m_claim.reset();
      entry.m_state = Entry::State::Owed;
      return outcome;
    }
    done = nothing_left(entry.m_work, entry.m_copy_on_disk);
    entry.m_state = done ? Entry::State::Done : Entry::State::Kept;
    if (!done) {
      std::string why;
      for (const std::string& one : left) why += (why.empty() ? "" : "; ") + one;
      log_warning(left_undone(work.message_id, !entry.m_file.empty(), why) +
                  "; tried again once the server answers");
      entry.m_claim.reset();
    } else {
      if (copy_tried) log_info("after send of " + work.message_id + " done");
      entry.m_claim.reset();
    }
  }
  if (!done) {
    // Only a lost link leaves a step: the account's server is tried again while the program
    // runs, and the entry stays owed by it.
    left_by_link(work.account);
    return outcome;
  }
  std::lock_guard lock(m_lock);
  std::erase_if(m_entries, [&](const auto& e) { return e.get() == &entry; });
  return outcome;
}

bool AfterSend::finish(mail::Engine& engine, std::chrono::steady_clock::time_point deadline) {
  std::map<std::string, std::vector<std::shared_ptr<Entry>>> by_account;
  std::size_t count = 0;
  for (const auto& entry : entries()) {
    std::lock_guard held(entry->m_lock);
    if (entry->m_state != Entry::State::Owed) continue;
    by_account[entry->m_work.account].push_back(entry);
    ++count;
  }
  if (count == 0) return true;
  log_info("finishing " + std::to_string(count) + " follow-up(s) of sent mail before the end");

  // Shared with the runs, which the caller may leave behind when they do not end.
  struct Runs {
    std::stop_source stop;
    std::mutex lock;
    std::condition_variable ended;
    std::size_t running = 0;
  };
  auto runs = std::make_shared<Runs>();
  runs->running = by_account.size();
  std::vector<std::thread> threads;
  for (auto& [account, entries] : by_account) {
    threads.emplace_back([this, &engine, runs, account = account, entries = entries] {
      try {
        std::shared_ptr<mail::AccountSlot> slot = engine.slot(account);
        std::lock_guard held(slot->lock);
        for (const auto& entry : entries) run(*entry, *slot, runs->stop.get_token());
      } catch (const Error& e) {
        for (const auto& entry : entries) drop(*entry, e.what());
      } catch (const std::exception& e) {
        log_error(std::string("after send at the stop: ") + e.what());
      }
      std::lock_guard lock(runs->lock);
      --runs->running;
      runs->ended.notify_all();
    });
  }
  bool ended = false;
  {
    std::unique_lock lock(runs->lock);
    if (!runs->ended.wait_until(lock, deadline, [&] { return runs->running == 0; })) {
      runs->stop.request_stop();
      runs->ended.wait_for(lock, kAfterDeadline, [&] { return runs->running == 0; });
    }
    ended = runs->running == 0;
  }
  for (std::thread& thread : threads) {
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  for (const auto& entry : entries()) {
    log_warning(left_undone(entry->message_id(), !entry->m_file.empty(), "the program's stop"));
  }
  return ended;
}

void AfterSend::on_left(std::function<void(const std::string&)> retry) {
  auto sessions = mail::listen_to_sessions([this](const std::string& account) {
    std::lock_guard lock(m_lock);
    if (!m_retrying.contains(account)) return;
    m_answered.insert(account);
    m_server.notify_all();
  });
  std::lock_guard lock(m_lock);
  m_retry = std::move(retry);
  m_sessions = std::move(sessions);
}

bool AfterSend::wait_for_server(const std::string& account, std::chrono::milliseconds pause,
                                const std::stop_token& stop) {
  std::unique_lock lock(m_lock);
  m_server.wait_for(lock, stop, pause, [&] { return m_answered.contains(account); });
  m_answered.erase(account);
  return !stop.stop_requested();
}

void AfterSend::tries_ended(const std::string& account) {
  std::lock_guard lock(m_lock);
  m_answered.erase(account);
}

void AfterSend::left_by_link(const std::string& account) {
  std::function<void(const std::string&)> retry;
  {
    std::lock_guard lock(m_lock);
    auto [place, started] = m_retrying.try_emplace(account, true);
    if (!started) {
      place->second = true;
      return;
    }
    retry = m_retry;
    if (!retry) m_retrying.erase(place);
  }
  if (retry) retry(account);
}

std::vector<std::shared_ptr<AfterSend::Entry>> AfterSend::take_left(const std::string& account) {
  for (;;) {
    {
      std::lock_guard lock(m_lock);
      m_retrying[account] = false;
    }
    std::vector<std::shared_ptr<Entry>> taken;
    for (const auto& entry : entries()) {
      std::lock_guard held(entry->m_lock);
      if (entry->m_state != Entry::State::Kept || entry->m_work.account != account) continue;
      entry->m_state = Entry::State::Owed;
      taken.push_back(entry);
    }
    if (!taken.empty()) return taken;
    std::lock_guard lock(m_lock);
    // Work left meanwhile, by a run that saw this retry still running, is looked for again.
    if (m_retrying[account]) continue;
    m_retrying.erase(account);
    m_answered.erase(account);
    return {};
  }
}

void AfterSend::retry_ended(const std::string& account) {
  std::lock_guard lock(m_lock);
  m_retrying.erase(account);
  m_answered.erase(account);
}

std::vector<std::shared_ptr<AfterSend::Entry>> AfterSend::entries() const {
  std::lock_guard lock(m_lock);
  return m_entries;
}

}  // namespace ovmail::message
