#pragma once

// "Sort this sender" and "block this sender": one step on the INBOX, a rule that keeps doing
// it, a line in the rules log and the two events.

#include <stop_token>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "mail/summary.h"

namespace ovmail {
class WorkerPool;
}

namespace ovmail::platform {
class EventSink;
}

namespace ovmail::mail {

class Engine;

// Whether the message `uid` comes from the sender's domain (ends with it, sub-domains too);
// true when it is not among the summaries.
bool sender_matches(const std::vector<Summary>& summaries, const std::string& address,
                    std::uint32_t uid);

// The commands. Their input is checked at once (a refusal throws before anything is done);
// the work on the INBOX runs on the account's queue, and the settings, the log line and the
// events come after it (sort_sender) or before it (block_sender), never holding the slot.
// `done` gets the number of messages moved or trashed.
void sort_sender(Engine& engine, WorkerPool& pool, std::stop_token stop,
                 platform::EventSink& events, const std::string& account,
                 const std::string& address, const std::string& folder_name, Done<Json> done);
void block_sender(Engine& engine, WorkerPool& pool, std::stop_token stop,
                  platform::EventSink& events, const std::string& account,
                  const std::string& address, bool domain, Done<Json> done);

}  // namespace ovmail::mail
