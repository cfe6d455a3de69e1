/*
 * Builds the JSON payload of a mail-changed event and emits it, merging the changed folder with
 * the other folders the change touched.
 */
#include "mail/events.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace ovmail::mail {

void emit_mail_changed(platform::EventSink& events, MailChanged change) {
  // The folder leads and later repeats are dropped: folder "INBOX" with folders {"INBOX","Junk"}
  // gives ["INBOX","Junk"], which is sent; folders {"INBOX"} alone leaves one entry and no
  // "folders" key.
  std::vector<std::string> folders{change.folder};
  for (auto& folder : change.folders) {
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
  Json payload = Json::object();
  payload["account"] = std::move(change.account);
  payload["folder"] = std::move(change.folder);
  payload["newMessages"] = change.newMessages;
  if (folders.size() > 1) payload["folders"] = std::move(folders);
  events.emit("mail-changed", dump_json(payload));
}

}  // namespace ovmail::mail
