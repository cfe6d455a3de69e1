#include "mail/sender_actions.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "imap/command.h"
#include "mail/account_queue.h"
#include "mail/cache.h"
#include "mail/changes.h"
#include "mail/events.h"
#include "mail/folder_commands.h"
#include "mail/list_commands.h"
#include "mail/rules_log.h"
#include "mail/session.h"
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

void sort_sender(Engine& engine, WorkerPool& pool, std::stop_token stop,
                 platform::EventSink& events, const std::string& account,
                 const std::string& address, const std::string& folder_name, Done<Json> done) {
  std::string sender = sender_address(address);
  std::string folder(trim_white_space(folder_name));
  if (folder.empty()) throw Error("Donnez un nom au dossier");
  // An empty address would search, and file, every message.
  if (sender.empty()) throw Error("Adresse de l'expéditeur invalide");
  refuse_unsendable(sender);
  run_on_account<std::size_t>(
      engine, pool, account, std::move(stop),
      [sender, folder](AccountSlot& slot, std::stop_token stop) {
        auto uids = with_session(slot, stop, [&](AccountSlot& s) {
          std::string path = ensure_folder_exists(s, folder);
          auto found = uids_from_sender(s, "INBOX", sender);
          move_uids(s, "INBOX", found, path);
          return found;
        });
        if (!uids.empty()) remove_cached_uids(slot.account.id, "INBOX", uids);
        return uids.size();
      },
      // The slot is free again: the rule, the log line and the events.
      [&events, account, sender, folder, done = std::move(done)](Settled<std::size_t> moved) {
        done(settle([&] {
          std::size_t count = moved();
          settings::Rule rule;
          rule.id = "range-" + now_millis();
          rule.name = "Ranger : " + folder;
          rule.accountId = account;
          rule.conditions = {{"FROM", "EQUALS", sender}};
          rule.action = "MOVE";
          rule.targetFolder = folder;
          add_rule(std::move(rule));
          append_rules_log("rangement : " + sender + " -> « " + folder + " » · " +
                           std::to_string(count) + " message(s)");
          announce(events, account);
          return Json(count);
        }));
      });
}

void block_sender(Engine& engine, WorkerPool& pool, std::stop_token stop,
                  platform::EventSink& events, const std::string& account,
                  const std::string& address, bool domain, Done<Json> done) {
  std::string sender = sender_address(address);
  std::string sender_domain = after_last_at(sender);
  // An empty address, or a domain rule without a domain, would block every sender.
  if (sender.empty() ||
      (domain && (sender.find('@') == std::string::npos || sender_domain.empty()))) {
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
  // The rule is stored before the account is looked up, and off the caller's thread (the main
  // loop, for the command).
  pool.submit([&engine, &pool, stop = std::move(stop), &events, account, sender, search_text,
               domain, rule = std::move(rule), done = std::move(done)]() mutable {
    try {
      add_rule(std::move(rule));
      run_on_account<std::size_t>(
          engine, pool, account, stop,
          [sender, search_text, domain](AccountSlot& slot, std::stop_token stop) {
            auto found = with_session(slot, stop, [&](AccountSlot& s) {
              return uids_from_sender(s, "INBOX", search_text);
            });
            if (domain) {
              std::vector<Summary> recent;
              try {
                // A step of its own: a fetch that breaks the connection drops that session,
                // and the trashing below goes through a new one (or says why it could not).
                recent = with_session(slot, stop, [](AccountSlot& s) {
                  return fetch_recent_summaries(s, "INBOX", kDomainCheckLimit);
                });
              } catch (const Stopped&) {
                throw;
              } catch (const Error& e) {
                // Without the summaries every message the server found is taken.
                log_info(std::string("block sender: INBOX summaries not read: ") + e.what());
              }
              std::erase_if(
                  found, [&](std::uint32_t uid) { return !sender_matches(recent, sender, uid); });
            }
            auto uids = with_session(slot, stop, [&](AccountSlot& s) {
              if (!found.empty()) move_to_trash(s, "INBOX", found);
              return found;
            });
            if (!uids.empty()) remove_cached_uids(slot.account.id, "INBOX", uids);
            return uids.size();
          },
          [&events, account, sender, done](Settled<std::size_t> trashed) {
            done(settle([&] {
              std::size_t count = trashed();
              append_rules_log("expéditeur bloqué : " + sender + " · " + std::to_string(count) +
                               " message(s) mis à la corbeille");
              announce(events, account);
              return Json(count);
            }));
          });
    } catch (...) {
      done([error = std::current_exception()]() -> Json { std::rethrow_exception(error); });
    }
  });
}

}  // namespace ovmail::mail
