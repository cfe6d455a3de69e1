#pragma once

#include <string>

#include "platform/event_sink.h"

namespace ovmail::message {

// "mail-sent", payload the account identifier: a message of that account was sent.
void emit_mail_sent(platform::EventSink& events, const std::string& account);

// "draft-saved", payload [account, drafts folder path]: that folder's list changed.
void emit_draft_saved(platform::EventSink& events, const std::string& account,
                      const std::string& folder);

}  // namespace ovmail::message
