#pragma once

// "Sort this sender" and "block this sender": one step on the INBOX, a rule that keeps doing
// it, a line in the rules log and the two events.

#include <string>
#include <vector>

#include "core/json.h"
#include "mail/summary.h"

namespace ovmail::platform {
class EventSink;
}

namespace ovmail::mail {

class Engine;

// Whether the message `uid` comes from the sender's domain (ends with it, sub-domains too);
// true when it is not among the summaries.
bool sender_matches(const std::vector<Summary>& summaries, const std::string& address,
                    std::uint32_t uid);

Json sort_sender(Engine& engine, platform::EventSink& events, const std::string& account,
                 const std::string& address, const std::string& folder_name);
Json block_sender(Engine& engine, platform::EventSink& events, const std::string& account,
                  const std::string& address, bool domain);

}  // namespace ovmail::mail
