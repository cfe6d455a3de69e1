/*
 * Opens and keeps an account's IMAP session. imap_connect makes a TLS connection and logs in, and
 * it turns each kind of failure into a text that names the account. ensure_session reuses the
 * slot's live session or connects a new one. After a failure it answers from a timed back-off, and
 * after a success it tells the registered listeners. select_folder and note_selection record the
 * selected folder and its believable UIDNEXT. told_uid_bound combines that UIDNEXT with the
 * highest UID the session has seen, so that ensure_selected can decide whether a UID command needs
 * a new SELECT first.
 */
#include "mail/session.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "imap/command.h"
#include "imap/tls.h"
#include "mail/cache.h"
#include "mail/session_events.h"

namespace ovmail::mail {

AccountSlot::AccountSlot() = default;
AccountSlot::AccountSlot(settings::Account account_copy) : account(std::move(account_copy)) {}
AccountSlot::~AccountSlot() = default;

Outcome<std::unique_ptr<imap::Client>> imap_connect(const settings::Account& account,
                                                    const ConnectLimits& limits,
                                                    const std::stop_token& stop) {
  const std::string& name = account.name;
  if (!account.imapSsl) {
    return imap::fail(name + " : connexion sans SSL pas encore prise en charge par la maquette");
  }
  if (account.password.empty()) {
    return imap::fail(name + " : mot de passe illisible dans les réglages");
  }
  imap::ConnectOptions options;
  options.connect_timeout = limits.connect;
  options.handshake_timeout = limits.io;
  options.stop = stop;
  auto stream = imap::connect_tls(account.imapHost, account.imapPort, options);
  if (!stream) {
    const imap::ConnectFailure& failure = stream.error();
    switch (failure.kind) {
      case imap::ConnectFailure::Kind::TimedOut:
        return imap::fail(name + " : le serveur " + account.imapHost + " ne répond pas");
      case imap::ConnectFailure::Kind::Failed:
        return imap::fail(name + " : connexion à " + account.imapHost + " impossible (" +
                          failure.text + ")");
      case imap::ConnectFailure::Kind::InvalidName:
        return imap::fail(failure.text);
      case imap::ConnectFailure::Kind::Tls:
        return imap::fail(name + " : TLS " + failure.text);
    }
  }
  imap::ClientOptions client_options;
  client_options.io_timeout = limits.io;
  client_options.bounds.total = limits.command;
  client_options.owner = name;
  client_options.server = account.imapHost;
  auto client = std::make_unique<imap::Client>(std::move(stream.value()), client_options);
  // While the greeting and the login run, a stop shuts the client so that a blocked read ends at
  // once. The callback ends when this function returns, so later stops no longer reach the client
  // through it.
  std::stop_callback interrupt(stop, [raw = client.get()] { raw->shutdown(); });
  // A PREAUTH greeting means the server logged us in already; LOGIN would then be refused.
  // A broken greeting shows as the login's failure, but a server that goes silent refused
  // nothing: it does not respond.
  auto greeting = client->read_greeting();
  if (greeting && greeting->condition == imap::Condition::Preauth) return client;
  if (!greeting && greeting.error().kind == imap::ErrorKind::TimedOut) {
    return imap::fail(greeting.error().text());
  }
  auto login = client->login(account.username, account.password);
  // A login that timed out keeps the client's own text; any other login failure is worded as a
  // refused identification.
  if (!login && login.error().kind == imap::ErrorKind::TimedOut) {
    return imap::fail(login.error().text());
  }
  if (!login) return imap::fail(name + " : identification refusée (" + login.error().text() + ")");
  return client;
}

namespace {

bool has_live_session(const AccountSlot& slot) { return slot.session && slot.session->usable(); }

struct SessionListeners {
  std::mutex lock;
  std::vector<std::weak_ptr<SessionListener>> listeners;
};

SessionListeners& session_listeners() {
  static SessionListeners* const instance = new SessionListeners();  // workers may outlive main
  return *instance;
}

// Expired listeners are pruned and the live ones are copied under the lock, then called after it
// is released, so a listener that calls listen_to_sessions does not deadlock on the non-recursive
// mutex.
void tell_session_opened(const std::string& account) {
  std::vector<std::shared_ptr<SessionListener>> live;
  {
    SessionListeners& all = session_listeners();
    std::lock_guard lock(all.lock);
    std::erase_if(all.listeners, [](const auto& one) { return one.expired(); });
    for (const auto& one : all.listeners) {
      if (auto listener = one.lock()) live.push_back(std::move(listener));
    }
  }
  for (const auto& listener : live) (*listener)(account);
}

std::string interrupted(const AccountSlot& slot) {
  return slot.account.name + " : connexion interrompue";
}

}  // namespace

Outcome<imap::Client*> ensure_session(AccountSlot& slot, const std::stop_token& stop) {
  if (has_live_session(slot)) return slot.session.get();
  // A session that broke in the middle of a command is never used again.
  reset_session(slot);
  // For example, after a failure at time t with the default 10-second back-off, a call at t+4s
  // fails at once with the stored text, while a call at t+11s connects again.
  if (slot.unreachable && std::chrono::steady_clock::now() < slot.unreachable->until) {
    return imap::fail(slot.unreachable->text);
  }
  auto connected = imap_connect(slot.account, slot.limits, stop);
  if (!connected) {
    // A stop is no failure of the server's.
    if (!stop.stop_requested()) {
      slot.unreachable =
          Unreachable{connected.error(), std::chrono::steady_clock::now() + slot.limits.backoff};
    }
    return imap::fail(connected.error());
  }
  slot.unreachable.reset();
  {
    // The swap happens under session_lock so that a stop callback on another thread never shuts a
    // client while it is being replaced; the new session has no selected folder yet.
    std::lock_guard lock(slot.session_lock);
    slot.session = std::move(connected.value());
    slot.selected.reset();
  }
  tell_session_opened(slot.account.id);
  return slot.session.get();
}

// The registry keeps only a weak_ptr, so dropping the returned handle unregisters the listener;
// its entry is pruned at the next opening.
std::shared_ptr<void> listen_to_sessions(SessionListener listener) {
  auto held = std::make_shared<SessionListener>(std::move(listener));
  SessionListeners& all = session_listeners();
  std::lock_guard lock(all.lock);
  all.listeners.push_back(held);
  return held;
}

imap::Client& live_session(AccountSlot& slot) {
  if (!has_live_session(slot)) throw Error(interrupted(slot));
  return *slot.session;
}

Outcome<std::uint32_t> select_folder(AccountSlot& slot, const std::string& folder) {
  if (!has_live_session(slot)) return imap::fail(interrupted(slot));
  auto info = slot.session->select(folder);
  if (!info) return imap::fail("Ouverture de « " + folder + " » : " + info.error().text());
  // Selection codes come only from the SELECT answer, so a missing UIDNEXT or UIDVALIDITY stays
  // absent.
  note_selection(slot, folder, {info->uidvalidity, info->uidnext, info->exists});
  return info->exists;
}

void note_selection(AccountSlot& slot, const std::string& folder, const SelectionCodes& codes) {
  slot.selected = folder;
  slot.selected_uidnext = believable_uidnext(codes.uidnext, codes.exists);
  // The folder goes into renewed_folders only when note_folder_validity answers true.
  if (codes.uidvalidity && note_folder_validity(slot.account.id, folder, *codes.uidvalidity)) {
    slot.renewed_folders.push_back(folder);
  }
}

// The claim captures `into` by reference, so `into` must outlive the command. It answers false, so
// it never takes a response away from the client.
imap::Client::Claim watch_selection(SelectionCodes& into) {
  return [&into](imap::Response& response) {
    if (const auto* exists = std::get_if<imap::Exists>(&response)) into.exists = exists->count;
    const auto* status = std::get_if<imap::StatusResponse>(&response);
    // Only untagged statuses count: the tagged OK of the SELECT itself is ignored.
    if (status && status->tag.empty() && status->code) {
      if (status->code->kind == imap::ResponseCode::Kind::Uidvalidity) {
        into.uidvalidity = status->code->number;
      } else if (status->code->kind == imap::ResponseCode::Kind::Uidnext) {
        into.uidnext = status->code->number;
      }
    }
    return false;
  };
}

std::optional<std::uint32_t> believable_uidnext(std::optional<std::uint32_t> uidnext,
                                                std::uint32_t exists) {
  // For example, with exists 5 the five distinct UIDs reach at least 5, so UIDNEXT must be at
  // least 6; an answer of 5 is not believed.
  if (!uidnext || *uidnext == 0 || *uidnext == UINT32_MAX || *uidnext <= exists) {
    return std::nullopt;
  }
  return uidnext;
}

imap::Result<std::optional<std::uint32_t>> highest_uid(imap::Client& client, std::uint32_t exists) {
  if (exists == 0) return std::optional<std::uint32_t>();
  auto fetched = client.uid_fetch("*", "(UID)");
  if (!fetched) return imap::fail(std::move(fetched.error()));
  std::optional<std::uint32_t> highest;
  for (const auto& response : *fetched) {
    // If no response carries a UID, the answer is none even for a folder that holds mail.
    if (response.uid) highest = std::max(highest.value_or(0), *response.uid);
  }
  return highest;
}

std::optional<std::uint64_t> told_uid_bound(const AccountSlot& slot) {
  std::optional<std::uint64_t> bound = slot.selected_uidnext;
  // The 64-bit width lets seen = UINT32_MAX give a bound of 2^32 without wrapping. For example,
  // UIDNEXT 100 with 150 seen gives a bound of 151.
  const std::uint64_t seen = slot.session ? slot.session->highest_uid_seen() : 0;
  if (seen != 0) bound = std::max(bound.value_or(0), seen + 1);
  return bound;
}

Outcome<bool> ensure_selected(AccountSlot& slot, const std::string& folder,
                              std::span<const std::uint32_t> uids) {
  // The bound is recomputed on each call because highest_uid raises the session's highest_uid_seen
  // between the two checks.
  const auto told = [&slot](std::uint32_t uid) {
    const auto bound = told_uid_bound(slot);
    return bound && uid < *bound;
  };
  const auto any_told = [&] { return uids.empty() || std::any_of(uids.begin(), uids.end(), told); };
  // With no UIDs, all_of is true, so a folder that is already selected is not selected again.
  if (slot.selected && *slot.selected == folder && std::all_of(uids.begin(), uids.end(), told)) {
    return true;
  }
  auto selected = select_folder(slot, folder);
  if (!selected) return imap::fail(selected.error());
  // A fresh selection was told of every message the folder holds: a set past its UIDNEXT, or
  // any set where it gave none to believe, is checked against the folder's highest UID, which a
  // server whose UIDNEXT lags behind its UIDs still holds.
  if (any_told()) return true;
  // The answer raises the session's bound (told_uid_bound); an empty folder is not asked.
  auto highest = highest_uid(*slot.session, *selected);
  if (!highest) return imap::fail(highest.error().text());
  // A folder that holds mail and named no UID of it, with no UIDNEXT either, gives no bound to
  // refuse by: the command goes as it is.
  if (!*highest && *selected > 0 && !slot.selected_uidnext) return true;
  // For example, UIDNEXT 10 is believed and uids is {12}. If the fetched highest UID is 15, the
  // bound becomes 16 and the answer is true; if it is 11, the bound is 12 and the answer is false.
  return any_told();
}

std::string uid_set_string(std::span<const std::uint32_t> uids) { return imap::uid_set(uids); }

OwnConnection::OwnConnection(const settings::Account& account, const ConnectLimits& limits,
                             const std::stop_token& stop) {
  // On failure only the error text is kept; the client stays null and no stop callback is
  // registered.
  auto connected = imap_connect(account, limits, stop);
  if (!connected) {
    m_error = connected.error();
    return;
  }
  m_client = std::move(connected.value());
  // The callback is registered only once the client exists. Because it is declared after the
  // client, it is destroyed before the client.
  m_shut.emplace(stop, [client = m_client.get()] { client->shutdown(); });
}

void reset_session(AccountSlot& slot) {
  std::lock_guard lock(slot.session_lock);
  // The client is dropped under session_lock, so a concurrent stop callback either runs before
  // this or finds no session.
  slot.session.reset();
  slot.selected.reset();
  slot.selected_uidnext.reset();
}

// Only shuts the client and leaves it in the slot; with_session finds it unusable afterwards and
// drops it.
void break_session(AccountSlot& slot) {
  std::lock_guard lock(slot.session_lock);
  if (slot.session) slot.session->shutdown();
}

}  // namespace ovmail::mail
