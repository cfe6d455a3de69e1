#include "message/send.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/files.h"
#include "core/guard.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/utf8.h"
#include "imap/client.h"
#include "imap/command.h"
#include "mail/account_queue.h"
#include "mail/cache.h"
#include "mail/changes.h"
#include "mail/engine.h"
#include "mail/events.h"
#include "mail/folder_commands.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "mail/summary.h"
#include "message/address_lists.h"
#include "message/after_send.h"
#include "message/attachments.h"
#include "message/commands.h"
#include "message/events.h"
#include "message/transport.h"
#include "mime/unicode.h"

namespace ovmail::message {
namespace {

struct Loading {
  mail::Engine& engine;
  WorkerPool& pool;
  std::stop_token stop;
  std::string account;
  std::vector<AttachSrc> sources;
  Done<std::vector<LoadedAttachment>> done;
  std::vector<LoadedAttachment> loaded;
  std::size_t next = 0;
};

// The name a file attachment carries: the path's last component.
std::string file_attachment_name(const std::string& path) {
  const std::filesystem::path name = std::filesystem::path(path).filename();
  if (name.empty() || name == "." || name == "..") return "fichier";
  return make_valid_utf8(name.native());
}

void fail(const std::shared_ptr<Loading>& state, std::exception_ptr error) {
  state->done([error]() -> std::vector<LoadedAttachment> { std::rethrow_exception(error); });
}

// Reads sources until one needs the server, which continues the loading when it answers.
void load_next(const std::shared_ptr<Loading>& state) {
  while (state->next < state->sources.size()) {
    const AttachSrc& source = state->sources[state->next];
    if (source.kind == AttachSrc::Kind::Message) {
      const std::uint64_t index = source.index;
      fetch_message(state->engine, state->pool, state->stop, state->account, source.folder,
                    source.uid, [state, index](Settled<Fetched> fetched) {
                      try {
                        AttachmentBytes bytes = attachment_of(fetched().message, index);
                        // A forwarded part goes as it came: its type, and its name if any.
                        state->loaded.push_back({bytes.named ? std::move(bytes.name) : "",
                                                 std::move(bytes.bytes), std::move(bytes.type),
                                                 std::move(bytes.charset)});
                      } catch (...) {
                        fail(state, std::current_exception());
                        return;
                      }
                      ++state->next;
                      load_next(state);
                    });
      return;
    }
    const std::string name = file_attachment_name(source.path);
    std::string error;
    auto bytes = read_file(source.path, &error);
    if (!bytes) {
      fail(state,
           std::make_exception_ptr(Error("Lecture de « " + name + " » impossible : " + error)));
      return;
    }
    state->loaded.push_back({name, std::move(*bytes)});
    ++state->next;
  }
  state->done([state]() { return std::move(state->loaded); });
}

std::string remove_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '"') out += c;
  }
  return out;
}

// Loads the draft's attachments and builds its message on a worker, then hands it on; any
// failure answers `done`.
void prepare(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
             const settings::Account& account, std::shared_ptr<const Draft> draft, BuiltFor purpose,
             Done<Json> done, std::function<void(std::shared_ptr<const OutgoingMessage>)> next) {
  pool.submit([&engine, &pool, stop, account, draft, purpose, done, next = std::move(next)] {
    load_draft_attachments(
        engine, pool, stop, draft->account, draft->attachments,
        [account, draft, purpose, done, next](Settled<std::vector<LoadedAttachment>> loaded) {
          std::shared_ptr<const OutgoingMessage> message;
          try {
            message = std::make_shared<const OutgoingMessage>(
                build_message(account, *draft, loaded(), purpose));
          } catch (...) {
            const auto error = std::current_exception();
            done([error]() -> Json { std::rethrow_exception(error); });
            return;
          }
          next(std::move(message));
        });
  });
}

}  // namespace

void load_draft_attachments(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                            const std::string& account, std::vector<AttachSrc> sources,
                            Done<std::vector<LoadedAttachment>> done) {
  auto state = std::make_shared<Loading>(
      Loading{engine, pool, std::move(stop), account, std::move(sources), std::move(done), {}, 0});
  load_next(state);
}

namespace {

// The identifier a Message-ID field names, as read: its blanks and comments left out.
std::string identifier_of(std::string_view field) {
  std::string out;
  int depth = 0;
  bool escaped = false;
  bool bracketed = false;
  for (const char c : field) {
    if (depth > 0) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
      continue;
    }
    if (c == '(' && !bracketed) {
      depth = 1;
      continue;
    }
    if (c == '<') bracketed = true;
    if (c == '>') bracketed = false;
    out += c;
  }
  return std::string(trim_white_space(out));
}

}  // namespace

std::vector<std::uint32_t> find_by_message_id(mail::AccountSlot& slot, const std::string& folder,
                                              const std::string& message_id) {
  const std::string key = remove_quotes(message_id);
  if (trim_white_space(key).empty()) return {};
  auto selected = mail::select_folder(slot, folder);
  if (!selected) throw Error(selected.error());
  auto found =
      slot.session->uid_search(imap::Arguments().atom("HEADER").atom("Message-ID").string(key));
  if (!found) throw Error(found.error().text());
  // The search takes every Message-ID that contains the text, in any case: only those equal to
  // it are this message's.
  const std::string wanted(trim_white_space(message_id));
  std::vector<std::uint32_t> searched = std::move(found.value());
  std::vector<std::uint32_t> same;
  for (std::size_t start = 0; start < searched.size(); start += mail::kChunk) {
    const std::size_t end = std::min(searched.size(), start + mail::kChunk);
    const std::span<const std::uint32_t> chunk(searched.data() + start, end - start);
    auto fetched = slot.session->uid_fetch(mail::uid_set_string(chunk),
                                           "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
    if (!fetched) throw Error(fetched.error().text());
    for (const imap::FetchData& message : *fetched) {
      if (!message.uid || std::find(chunk.begin(), chunk.end(), *message.uid) == chunk.end()) {
        continue;
      }
      for (const imap::BodySection& section : message.sections) {
        if (!section.data) continue;
        const auto headers = mail::parse_header_map(*section.data);
        const auto id = headers.find("message-id");
        if (id != headers.end() && identifier_of(id->second) == wanted) {
          same.push_back(*message.uid);
        }
      }
    }
  }
  std::sort(same.begin(), same.end());
  same.erase(std::unique(same.begin(), same.end()), same.end());
  return same;
}

void delete_drafts_by_message_id(mail::AccountSlot& slot, const std::string& folder,
                                 const std::string& message_id) {
  const auto uids = find_by_message_id(slot, folder, message_id);
  if (!uids.empty()) mail::delete_permanently(slot, mail::uid_set_string(uids));
}

bool server_keeps_sent_copy(const std::string& smtp_host) {
  const std::string host = mime::lower_case(smtp_host);
  return host.find("gmail.com") != std::string::npos ||
         host.find("googlemail.com") != std::string::npos;
}

void save_draft(mail::Engine& engine, WorkerPool& pool, platform::EventSink& events,
                std::stop_token stop, Draft draft_record, Done<Json> done) {
  const settings::Account account = engine.account(draft_record.account);
  auto draft = std::make_shared<const Draft>(std::move(draft_record));
  prepare(
      engine, pool, stop, account, draft, BuiltFor::Draft, done,
      [&engine, &pool, &events, stop, draft, done](std::shared_ptr<const OutgoingMessage> message) {
        auto work = [draft, message](mail::AccountSlot& slot, std::stop_token stop) {
          return mail::with_session(slot, stop, [&](mail::AccountSlot& s) {
            const auto folder = mail::folder_path_by_role(s, "drafts");
            if (!folder) throw Error("Aucun dossier Brouillons sur ce compte");
            // The new copy is stored before the older ones go, so that a failure between
            // the two never leaves the composition without a stored copy.
            const auto older = find_by_message_id(s, *folder, draft->messageId);
            imap_append(s, *folder, "(\\Seen \\Draft)", message->text);
            if (!older.empty()) mail::delete_permanently(s, mail::uid_set_string(older));
            return *folder;
          });
        };
        try {
          mail::run_on_account<std::string>(
              engine, pool, draft->account, stop, work,
              [&events, draft, done](Settled<std::string> saved) {
                done(settle([&]() -> Json {
                  const std::string folder = saved();
                  guarded("draft-saved", [&] { emit_draft_saved(events, draft->account, folder); });
                  return Json();
                }));
              });
        } catch (...) {
          const auto error = std::current_exception();
          done([error]() -> Json { std::rethrow_exception(error); });
        }
      });
}

namespace {

// "mail-sent" once the follow-up is over, then the warning of a failed Sent copy, which the
// page shows over the plain notice.
void announce_sent(platform::EventSink& events, const std::string& account,
                   const std::optional<std::string>& warning) {
  guarded("mail-sent", [&] { emit_mail_sent(events, account); });
  if (warning)
    guarded("mail-sent-warning", [&] { emit_mail_sent_warning(events, account, *warning); });
}

// The answered mark set: the cached row shows it, and the pages read the folder again.
void show_answered(platform::EventSink& events, const std::string& account, const Origin& origin) {
  guarded("answered mark", [&] {
    mail::flag_cached_uids(account, origin.folder, {origin.uid}, "\\Answered");
    mail::emit_mail_changed(events, {account, origin.folder, 0});
  });
}

// Runs the follow-up of an accepted mail on its account's queue, then tells `told` the warning
// of its Sent copy, or none. The program's stop tells nothing: the follow-up is owed, and the
// stop finishes it. The account's removal gives it up and tells why.
void follow_up_on_account(mail::Engine& engine, WorkerPool& pool, platform::EventSink& events,
                          AfterSend& after_send, std::shared_ptr<AfterSend::Entry> entry,
                          std::stop_token stop,
                          std::function<void(std::optional<std::string>)> told) {
  try {
    mail::run_on_account<AfterSendRun>(
        engine, pool, entry->account(), stop,
        [&after_send, entry, program = stop](mail::AccountSlot& slot, std::stop_token either) {
          AfterSendRun run = after_send.run(*entry, slot, either);
          if (run.stopped && slot.removed.stop_requested() && !program.stop_requested()) {
            throw Error("Compte inconnu");
          }
          return run;
        },
        [&events, &after_send, entry, told](Settled<AfterSendRun> result) {
          try {
            const AfterSendRun run = result();
            if (run.answered) show_answered(events, entry->account(), *run.answered);
            if (!run.stopped) told(run.warning);
          } catch (const Stopped&) {
            // The program ends: its stop does what is owed.
          } catch (const Error& e) {
            after_send.drop(*entry, e.what());
            told(std::string(kSentCopyWarning) + e.what());
          } catch (const std::exception& e) {
            log_error(std::string("after send: ") + e.what());
            told(std::string(kSentCopyWarning) + "erreur interne");
          }
        });
  } catch (const Error& e) {
    // The account went while the message was leaving, or before the program's last end.
    after_send.drop(*entry, e.what());
    told(std::string(kSentCopyWarning) + e.what());
  }
}

}  // namespace

namespace {

// Tries the account's work that a lost link left again, after a pause or as soon as a command
// of the account has logged in again, until nothing is left or the program stops; each try waits
// for the account's turn as any command does.
void retry_account(mail::Engine& engine, WorkerPool& pool, platform::EventSink& events,
                   AfterSend& after_send, const std::string& account, std::stop_token stop) {
  // The account's own back-off answers most tries without a connection.
  std::chrono::milliseconds pause = after_send.retry_pauses.first;
  for (;;) {
    if (!after_send.wait_for_server(account, pause, stop)) {
      after_send.retry_ended(account);
      return;
    }
    const auto left = after_send.take_left(account);
    if (left.empty()) return;
    struct Tries {
      std::mutex lock;
      std::condition_variable ended;
      std::size_t running = 0;
    };
    auto tries = std::make_shared<Tries>();
    tries->running = left.size();
    for (const auto& entry : left) {
      follow_up_on_account(engine, pool, events, after_send, entry, stop,
                           [tries](const std::optional<std::string>&) {
                             std::lock_guard lock(tries->lock);
                             --tries->running;
                             tries->ended.notify_all();
                           });
    }
    {
      // A stopped pool may never run them: the stop ends the wait, and the program's stop
      // finishes what they owe.
      std::unique_lock lock(tries->lock);
      std::stop_callback wake(stop, [tries] {
        std::lock_guard held(tries->lock);
        tries->ended.notify_all();
      });
      tries->ended.wait(lock, [&] { return tries->running == 0 || stop.stop_requested(); });
    }
    after_send.tries_ended(account);
    pause = std::min(pause * 2, after_send.retry_pauses.last);
  }
}

}  // namespace

void resume_after_send(mail::Engine& engine, WorkerPool& pool, platform::EventSink& events,
                       Jobs& jobs, AfterSend& after_send, std::stop_token stop) {
  after_send.on_left([&engine, &pool, &events, &jobs, &after_send](const std::string& account) {
    const JobHandle job = jobs.start("after-send " + account, [&engine, &pool, &events, &after_send,
                                                               account](std::stop_token stop) {
      retry_account(engine, pool, events, after_send, account, stop);
    });
    // Refused once the program stops: its stop finishes what is owed.
    if (job.ended()) after_send.retry_ended(account);
  });
  for (auto& entry : after_send.resume()) {
    follow_up_on_account(engine, pool, events, after_send, std::move(entry), stop,
                         [](const std::optional<std::string>&) {});
  }
}

void send_mail(mail::Engine& engine, WorkerPool& pool, platform::EventSink& events,
               AfterSend& after_send, std::stop_token stop, Draft draft_record, Done<Json> done,
               SendLimits limits) {
  const settings::Account account = engine.account(draft_record.account);
  auto draft = std::make_shared<const Draft>(std::move(draft_record));
  prepare(engine, pool, stop, account, draft, BuiltFor::Sending, done,
          [&engine, &pool, &events, &after_send, stop, account, draft, done,
           limits](std::shared_ptr<const OutgoingMessage> message) {
            try {
              if (message->recipients.empty()) throw Error(std::string(kNoRecipient));
              smtp_send(account, *message, stop, limits);
            } catch (...) {
              const auto error = std::current_exception();
              done([error]() -> Json { std::rethrow_exception(error); });
              return;
            }
            // Accepted by the server: from here on nothing is an error, so that nobody sends it
            // twice. The follow-up goes to the disk first, before the answer, so that a stop
            // right after the answer neither loses the Sent copy nor leaves the draft. Then the
            // address lists (local files), and the mailbox's follow-up goes on the account's
            // queue, ahead of what the page asks once answered; a failed Sent copy reaches the
            // page as the warning event.
            AfterSendWork work{draft->account, draft->messageId, nullptr, draft->replyOf, true};
            if (!server_keeps_sent_copy(account.smtpHost)) {
              work.sent_copy = std::shared_ptr<const std::string>(message, &message->text);
            }
            auto follow_up = after_send.keep(std::move(work));
            std::vector<std::string> recipients = draft->to;
            recipients.insert(recipients.end(), draft->cc.begin(), draft->cc.end());
            recipients.insert(recipients.end(), draft->bcc.begin(), draft->bcc.end());
            guarded("record_written", [&] { record_written(recipients); });
            std::vector<ContactPair> pairs;
            for (const std::string& recipient : recipients) {
              if (auto pair = recipient_pair(recipient)) pairs.push_back(std::move(*pair));
            }
            guarded("add_contacts", [&] { add_contacts(pairs); });

            const std::string id = draft->account;
            follow_up_on_account(engine, pool, events, after_send, std::move(follow_up), stop,
                                 [&events, id](const std::optional<std::string>& warning) {
                                   announce_sent(events, id, warning);
                                 });
            done([] { return Json(); });
          });
}

}  // namespace ovmail::message
