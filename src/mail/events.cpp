#include "mail/events.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace ovmail::mail {

void emit_mail_changed(platform::EventSink& events, MailChanged change) {
  Json payload = Json::object();
  payload["account"] = std::move(change.account);
  payload["folder"] = std::move(change.folder);
  payload["newMessages"] = change.newMessages;
  events.emit("mail-changed", dump_json(payload));
}

}  // namespace ovmail::mail
