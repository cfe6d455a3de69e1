/*
 * Sends the composer's three events through an EventSink, each payload serialized by dump_json: a
 * bare JSON string for mail-sent, an object for the warning and a two-element array for
 * draft-saved.
 */
#include "message/events.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace ovmail::message {

void emit_mail_sent(platform::EventSink& events, const std::string& account) {
  events.emit("mail-sent", dump_json(Json(account)));
}

void emit_mail_sent_warning(platform::EventSink& events, const std::string& account,
                            const std::string& text) {
  events.emit("mail-sent-warning", dump_json(Json{{"account", account}, {"text", text}}));
}

void emit_draft_saved(platform::EventSink& events, const std::string& account,
                      const std::string& folder) {
  events.emit("draft-saved", dump_json(Json::array({account, folder})));
}

}  // namespace ovmail::message
