#include "mail/sender_actions.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log.h"
#include "imap/command.h"
#include "mail/account_work.h"
#include "mail/cache.h"
#include "mail/changes.h"
#include "mail/events.h"
#include "mail/folder_commands.h"
#include "mail/list_commands.h"
#include "mail/rules_log.h"
#include "core/utf8.h"
#include "mime/unicode.h"
#include "settings/events.h"
#include "settings/store.h"

namespace ovmail::mail {
namespace {

constexpr std::uint32_t kDomainCheckLimit = 500;

std::string sender_address(const std::string& typed) {
  return mime::lower_case(trim_white_space(typed));
}

std::string after_last_at(const std::string& address) {
  auto at = address.rfind('@');
  return at == std::string::npos ? address : address.substr(at + 1);
}

std::string now_millis() {
  using namespace std::chrono;
  return std::to_string(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Through the store's serialised change, so that a rule saved meanwhile elsewhere survives.
void add_rule(settings::Rule rule) {
  settings::update_settings([&](settings::Settings& s) { s.rules.push_back(std::move(rule)); });
}

// An address the server could not be sent (a line break) is refused before any rule is stored
// or any command sent.
void refuse_unsendable(const std::string& search_text) {
  if (auto quoted = imap::quote(search_text); !quoted) throw Error(quoted.error().text());
}

void announce(platform::EventSink& events, const std::string& account) {
  settings::emit_settings_changed(events, "rules");
  emit_mail_changed(events, {account, "INBOX", 0});
}

}  // namespace

bool sender_matches(const std::vector<Summary>& summaries, const std::string& address,
                    std::uint32_t uid) {
  auto found = std::find_if(summaries.begin(), summaries.end(),
                            [&](const Summary& s) { return s.uid == uid; });
  if (found == summaries.end()) return true;
  return mime::lower_case(found->fromAddress).ends_with(after_last_at(address));
}

Json sort_sender(Engine& engine, platform::EventSink& events, const std::string& account,
                 const std::string& address, const std::string& folder_name) {
  std::string sender = sender_address(address);
  std::string folder(trim_white_space(folder_name));
  if (folder.empty()) throw Error("Donnez un nom au dossier");
  // An empty address would search, and file, every message.
  if (sender.empty()) throw Error("Adresse de l'expéditeur invalide");
  refuse_unsendable(sender);
  std::size_t moved = with_account(engine, account, [&](AccountSlot& slot) {
    std::string path = ensure_folder_exists(slot, folder);
    auto uids = uids_from_sender(slot, "INBOX", sender);
    if (!uids.empty()) {
      move_uids(slot, "INBOX", uids, path);
      remove_cached_uids(account, "INBOX", uids);
    }
    return uids.size();
  });
  settings::Rule rule;
  rule.id = "range-" + now_millis();
  rule.name = "Ranger : " + folder;
  rule.accountId = account;
  rule.conditions = {{"FROM", "EQUALS", sender}};
  rule.action = "MOVE";
  rule.targetFolder = folder;
  add_rule(std::move(rule));
  append_rules_log("rangement : " + sender + " -> « " + folder + " » · " + std::to_string(moved) +
                   " message(s)");
  announce(events, account);
  return Json(moved);
}

Json block_sender(Engine& engine, platform::EventSink& events, const std::string& account,
                  const std::string& address, bool domain) {
  std::string sender = sender_address(address);
  std::string sender_domain = after_last_at(sender);
  // An empty address, or a domain rule without a domain, would block every sender.
  if (sender.empty() || (domain && (sender.find('@') == std::string::npos || sender_domain.empty()))) {
    throw Error("Adresse de l'expéditeur invalide");
  }
  std::string search_text = domain ? "@" + sender_domain : sender;
  refuse_unsendable(search_text);
  settings::Rule rule;
  rule.id = "bloque-" + now_millis();
  rule.name = "Bloqué : " + search_text;
  rule.accountId = "";
  rule.conditions = {{"FROM", domain ? "DOMAIN" : "EQUALS", domain ? sender_domain : sender}};
  rule.action = "DELETE";
  add_rule(std::move(rule));
  std::size_t trashed = with_account(engine, account, [&](AccountSlot& slot) {
    auto uids = uids_from_sender(slot, "INBOX", search_text);
    if (domain) {
      std::vector<Summary> recent;
      try {
        recent = fetch_recent_summaries(slot, "INBOX", kDomainCheckLimit);
      } catch (const Error& e) {
        // Without the summaries every message the server found is taken.
        log_info(std::string("block sender: INBOX summaries not read: ") + e.what());
      }
      std::erase_if(uids, [&](std::uint32_t uid) { return !sender_matches(recent, sender, uid); });
    }
    if (!uids.empty()) {
      move_to_trash(slot, "INBOX", uids);
      remove_cached_uids(account, "INBOX", uids);
    }
    return uids.size();
  });
  append_rules_log("expéditeur bloqué : " + sender + " · " + std::to_string(trashed) +
                   " message(s) mis à la corbeille");
  announce(events, account);
  return Json(trashed);
}

}  // namespace ovmail::mail
