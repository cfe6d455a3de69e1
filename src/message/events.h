#pragma once

#include <string>

#include "platform/event_sink.h"

namespace ovmail::message {

// "mail-sent", payload the account identifier: a message of that account was sent.
void emit_mail_sent(platform::EventSink& events, const std::string& account);

// "mail-sent-warning", payload {"account", "text"}: a message of that account left, and what
// should have followed failed (its Sent copy): the text tells the person so.
void emit_mail_sent_warning(platform::EventSink& events, const std::string& account,
                            const std::string& text);

// "draft-saved", payload [account, drafts folder path]: that folder's list changed.
void emit_draft_saved(platform::EventSink& events, const std::string& account,
                      const std::string& folder);

}  // namespace ovmail::message
