#include "message/send.h"

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/files.h"
#include "core/guard.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/utf8.h"
#include "imap/client.h"
#include "imap/command.h"
#include "mail/account_queue.h"
#include "mail/changes.h"
#include "mail/engine.h"
#include "mail/folder_commands.h"
#include "mail/folders.h"
#include "mail/session.h"
#include "message/address_lists.h"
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

// Runs one step of the follow-up of a send on the account's session; its failure is only
// logged, the message having left already.
template <class Step>
void follow_up(mail::AccountSlot& slot, const std::stop_token& stop, std::string_view what,
               Step step) {
  try {
    mail::with_session(slot, stop, [&](mail::AccountSlot& s) {
      step(s);
      return true;
    });
  } catch (const std::exception& e) {
    log_warning(std::string(what) + ": " + e.what());
  }
}

}  // namespace

void load_draft_attachments(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                            const std::string& account, std::vector<AttachSrc> sources,
                            Done<std::vector<LoadedAttachment>> done) {
  auto state = std::make_shared<Loading>(
      Loading{engine, pool, std::move(stop), account, std::move(sources), std::move(done), {}, 0});
  load_next(state);
}

std::vector<std::uint32_t> find_drafts(mail::AccountSlot& slot, const std::string& folder,
                                       const std::string& message_id) {
  const std::string key = remove_quotes(message_id);
  if (trim_white_space(key).empty()) return {};
  auto selected = mail::select_folder(slot, folder);
  if (!selected) throw Error(selected.error());
  auto found =
      slot.session->uid_search(imap::Arguments().atom("HEADER").atom("Message-ID").string(key));
  if (!found) throw Error(found.error().text());
  return std::move(found.value());
}

void delete_drafts_by_message_id(mail::AccountSlot& slot, const std::string& folder,
                                 const std::string& message_id) {
  const auto uids = find_drafts(slot, folder, message_id);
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
            const auto older = find_drafts(s, *folder, draft->messageId);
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

// What follows an accepted send on the account's mailbox: the Sent copy, the answered mark and
// the removal of the saved drafts, back to back on the account's turn. Answers the warning of
// a failed Sent copy, or none.
std::optional<std::string> after_send(mail::AccountSlot& slot, const std::stop_token& stop,
                                      const Draft& draft, const OutgoingMessage& message) {
  std::optional<std::string> warning;
  if (!server_keeps_sent_copy(slot.account.smtpHost)) {
    try {
      mail::with_session(slot, stop, [&](mail::AccountSlot& s) {
        std::string folder = "Sent";
        try {
          folder = mail::sent_copy_folder(s);
        } catch (const Error& e) {
          log_warning(std::string("sent folder lookup: ") + e.what());
        }
        imap_append(s, folder, "(\\Seen)", message.text);
        return true;
      });
    } catch (const Error& e) {
      warning = std::string(kSentCopyWarning) + e.what();
    } catch (const std::exception& e) {
      log_error(std::string("sent copy: ") + e.what());
      warning = std::string(kSentCopyWarning) + "erreur interne";
    }
  }
  if (draft.replyOf) {
    follow_up(slot, stop, "answered flag", [&](mail::AccountSlot& s) {
      const std::uint32_t uid = draft.replyOf->uid;
      mail::store_flag(s, draft.replyOf->folder, {&uid, 1}, "\\Answered", true);
    });
  }
  follow_up(slot, stop, "draft removal", [&](mail::AccountSlot& s) {
    if (auto drafts = mail::folder_path_by_role(s, "drafts")) {
      delete_drafts_by_message_id(s, *drafts, draft.messageId);
    }
  });
  return warning;
}

// "mail-sent" once the follow-up is over, then the warning of a failed Sent copy, which the
// page shows over the plain notice.
void announce_sent(platform::EventSink& events, const std::string& account,
                   const std::optional<std::string>& warning) {
  guarded("mail-sent", [&] { emit_mail_sent(events, account); });
  if (warning)
    guarded("mail-sent-warning", [&] { emit_mail_sent_warning(events, account, *warning); });
}

}  // namespace

void send_mail(mail::Engine& engine, WorkerPool& pool, platform::EventSink& events,
               std::stop_token stop, Draft draft_record, Done<Json> done, SendLimits limits) {
  const settings::Account account = engine.account(draft_record.account);
  auto draft = std::make_shared<const Draft>(std::move(draft_record));
  prepare(engine, pool, stop, account, draft, BuiltFor::Sending, done,
          [&engine, &pool, &events, stop, account, draft, done,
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
            // twice. The address lists first (local files), then the mailbox's follow-up goes
            // on the account's queue, ahead of what the page asks once answered; a failed Sent
            // copy reaches the page as the warning event.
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
            try {
              mail::run_on_account<std::optional<std::string>>(
                  engine, pool, id, stop,
                  [draft, message](mail::AccountSlot& slot, std::stop_token stop) {
                    return after_send(slot, stop, *draft, *message);
                  },
                  [&events, id](Settled<std::optional<std::string>> result) {
                    std::optional<std::string> warning;
                    try {
                      warning = result();
                    } catch (const Stopped&) {
                      return;  // the program ends: nobody is left to tell
                    } catch (const std::exception& e) {
                      log_error(std::string("after send: ") + e.what());
                      warning = std::string(kSentCopyWarning) + "erreur interne";
                    }
                    announce_sent(events, id, warning);
                  });
            } catch (const Error& e) {
              // The account went while the message was leaving: nothing was kept, and why.
              announce_sent(events, id, std::string(kSentCopyWarning) + e.what());
            }
            done([] { return Json(); });
          });
}

}  // namespace ovmail::message
