/*
 * Writes the two events the back-end sends to every page, each payload as JSON text through the
 * host.
 */
#include "app/events.h"

#include "core/json.h"
#include "host/host.h"

namespace ovmail::app {

void emit_settings_changed(host::Host& host, std::string_view section) {
  host.emit("settings-changed", dump_json(Json(std::string(section))));
}

void emit_mail_changed(host::Host& host, MailChanged change) {
  Json payload = Json::object();
  payload["account"] = std::move(change.account);
  payload["folder"] = std::move(change.folder);
  // The count goes out as a JSON number under the page's camel-case key; the account and folder
  // are moved from `change`.
  payload["newMessages"] = change.newMessages;
  host.emit("mail-changed", dump_json(payload));
}

}  // namespace ovmail::app
