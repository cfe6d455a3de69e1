#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "message/builder.h"
#include "message/draft_record.h"
#include "message/transport.h"

namespace ovmail {
class Jobs;
class WorkerPool;
}  // namespace ovmail
namespace ovmail::mail {
class Engine;
struct AccountSlot;
}  // namespace ovmail::mail
namespace ovmail::platform {
class EventSink;
}
namespace ovmail::message {
class AfterSend;
}

// Saving drafts and sending mail. Attachments are read and the message built before the
// account's queue is joined; SMTP holds no slot; the IMAP follow-up runs on the account's queue.
namespace ovmail::message {

// A draft may be saved without recipients; sending one is refused with this text.
inline constexpr std::string_view kNoRecipient = "missing destination address, invalid envelope";

inline constexpr std::string_view kSentCopyWarning =
    "Message envoyé, mais pas copié dans « Envoyés » : ";

// Reads the sources one after the other, in order, on workers; the first failure ends it with
// "Lecture de « {} » impossible : {}" or the stored attachment's error.
void load_draft_attachments(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                            const std::string& account, std::vector<AttachSrc> sources,
                            Done<std::vector<LoadedAttachment>> done);

// The UIDs of the messages of `folder` whose Message-ID holds `message_id` (double quotes left
// out). An empty identifier finds nothing and sends nothing: it would match every message.
// The caller holds the slot, inside with_session.
std::vector<std::uint32_t> find_by_message_id(mail::AccountSlot& slot, const std::string& folder,
                                              const std::string& message_id);

// Deletes for good the drafts that carry the identifier; nothing for an empty one.
void delete_drafts_by_message_id(mail::AccountSlot& slot, const std::string& folder,
                                 const std::string& message_id);

// Whether the Sent copy is left to the server (Google's mail keeps its own).
bool server_keeps_sent_copy(const std::string& smtp_host);

// The commands. Each throws ovmail::Error("Compte inconnu") at once for an unknown account;
// afterwards it answers through `done` with null. send_mail answers as soon as the SMTP server
// has accepted the message, its follow-up kept by `after_send` first; the Sent copy, the
// answered mark and the draft removal then run on the account's queue, and end with
// "mail-sent" and, when the Sent copy failed, "mail-sent-warning" carrying the warning text.
void save_draft(mail::Engine& engine, WorkerPool& pool, platform::EventSink& events,
                std::stop_token stop, Draft draft, Done<Json> done);
void send_mail(mail::Engine& engine, WorkerPool& pool, platform::EventSink& events,
               AfterSend& after_send, std::stop_token stop, Draft draft, Done<Json> done,
               SendLimits limits = {});

// At the start, once the Engine has the accounts: the follow-ups that earlier runs left go on
// their accounts' queues; those of an account that is gone are given up. From then on, what a
// lost link leaves of a follow-up is tried again by a job of its account's, as soon as a session
// of the account logs in, else after a pause of 1 s doubling up to 5 s, until the server has
// taken it or the program stops. An answered mark set reaches the cached list and the pages
// ("mail-changed").
void resume_after_send(mail::Engine& engine, WorkerPool& pool, platform::EventSink& events,
                       Jobs& jobs, AfterSend& after_send, std::stop_token stop);

}  // namespace ovmail::message
