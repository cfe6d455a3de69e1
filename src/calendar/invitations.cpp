#include "calendar/invitations.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "calendar/ics_reader.h"
#include "calendar/invitation_mail.h"
#include "calendar/recurrence.h"
#include "calendar/store.h"
#include "core/error.h"
#include "core/guard.h"
#include "core/utf8.h"
#include "mail/engine.h"
#include "message/commands.h"
#include "mime/message.h"

namespace ovmail::calendar {
namespace {

bool calendar_part(const mime::Part& part) {
  const mime::MediaType& type = part.effective_type;
  if (type.is("text", "calendar") || type.is("application", "ics")) return true;
  return part.name && ascii_lower(*part.name).ends_with(".ics");
}

std::optional<std::string> status_of(const Event& event, const std::string& email) {
  for (const Attendee& attendee : event.attendees) {
    if (same_address(attendee.email, email)) return attendee.partstat;
  }
  return std::nullopt;
}

std::string_view reply_word(const std::string& partstat) {
  if (partstat == "ACCEPTED") return "Accepté";
  if (partstat == "DECLINED") return "Refusé";
  return "Provisoire";
}

std::string sender_of(const mime::Message& message) {
  const auto& from = message.envelope().from;
  return from.empty() ? std::string() : from.front().address;
}

// A stored event may be changed or cancelled by mail only by its organizer, and an event one
// of the user's accounts organizes only from here: anyone can send a mail carrying its uid.
void check_may_change(const mail::Engine& engine, const Event& stored,
                      const mime::Message& message) {
  const auto own = own_account_emails(engine);
  if (std::any_of(own.begin(), own.end(), [&stored](const std::string& email) {
        return same_address(email, stored.organizerEmail);
      })) {
    throw Error(
        "Cet événement est organisé par l'un de vos comptes : ce message ne peut pas le "
        "modifier");
  }
  if (!same_address(sender_of(message), stored.organizerEmail)) {
    throw Error(
        "Ce message ne vient pas de l'organisateur de l'événement : l'agenda n'est pas "
        "modifié");
  }
}

std::optional<Event> stored_event(const std::string& uid) {
  for (Event& event : load_calendar()) {
    if (event.uid == uid) return std::move(event);
  }
  return std::nullopt;
}

}  // namespace

std::optional<FoundInvitation> find_invitation(const mime::Message& message) {
  const auto& parts = message.parts();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!calendar_part(parts[i])) continue;
    ParsedCalendar parsed = parse_ics(make_valid_utf8(message.body(i)));
    if (parsed.events.empty()) continue;
    return FoundInvitation{parsed.method.empty() ? "PUBLISH" : parsed.method,
                           std::move(parsed.events.front())};
  }
  return std::nullopt;
}

Json invitation_info(const mail::Engine& engine, const std::string& account,
                     const mime::Message& message) {
  auto found = find_invitation(message);
  if (!found) return Json();
  const std::string email = engine.account(account).email;
  const auto stored = stored_event(found->event.uid);
  std::optional<std::string> mine;
  if (stored) mine = status_of(*stored, email);
  if (!mine) mine = status_of(found->event, email);
  Json out = Json::object();
  out["method"] = found->method;
  out["event"] = event_to_json(found->event);
  out["when"] = describe_when(found->event);
  out["myStatus"] = mine ? Json(*mine) : Json();
  out["inAgenda"] = stored.has_value();
  return out;
}

void check_partstat(const std::string& partstat) {
  if (partstat != "ACCEPTED" && partstat != "DECLINED" && partstat != "TENTATIVE") {
    throw Error("Réponse inconnue");
  }
}

Json respond_to_invitation(CalendarServices& services, const std::string& account_id,
                           const mime::Message& message, const std::string& partstat) {
  check_partstat(partstat);
  const settings::Account account = services.engine.account(account_id);
  auto found = find_invitation(message);
  if (!found) throw Error("Pas d'invitation dans ce message");
  const auto stored = stored_event(found->event.uid);
  if (stored) check_may_change(services.engine, *stored, message);

  if (found->method == "CANCEL") {
    remove_event_from_store(found->event.uid);
    guarded("calendar-changed", [&] { emit_calendar_changed(services.events); });
    return Json();
  }

  Event event = std::move(found->event);
  auto mine = std::find_if(
      event.attendees.begin(), event.attendees.end(),
      [&account](const Attendee& attendee) { return same_address(attendee.email, account.email); });
  if (mine != event.attendees.end()) {
    mine->partstat = partstat;
  } else {
    event.attendees.push_back({account.email, account.displayName, partstat});
  }
  event.accountId = account_id;
  upsert_event_in_store(event);
  guarded("calendar-changed", [&] { emit_calendar_changed(services.events); });
  if (event.organizerEmail.empty()) return Json();

  Event reply = event;
  reply.attendees = {{account.email, account.displayName, partstat}};
  const std::string who =
      trim_white_space(account.displayName).empty() ? account.email : account.displayName;
  const std::string note = who + " a répondu : " + std::string(partstat_label(partstat)) + ".";
  send_invitation_mail(services.engine, services.pool, services.stop, account_id,
                       {event.organizerEmail},
                       std::string(reply_word(partstat)) + " : " + event.summary,
                       invitation_html(event, note), "REPLY", reply);
  return Json();
}

void invitation(CalendarServices services, const std::string& account, const std::string& folder,
                std::uint32_t uid, Done<Json> done) {
  message::fetch_message(
      services.engine, services.pool, services.stop, account, folder, uid,
      [services, account, done](Settled<message::Fetched> fetched) {
        done(settle([&] { return invitation_info(services.engine, account, fetched().message); }));
      });
}

void respond_invitation(CalendarServices services, const std::string& account,
                        const std::string& folder, std::uint32_t uid, const std::string& partstat,
                        Done<Json> done) {
  check_partstat(partstat);
  services.engine.account(account);
  message::fetch_message(
      services.engine, services.pool, services.stop, account, folder, uid,
      [services, account, partstat, done](Settled<message::Fetched> fetched) mutable {
        done(settle(
            [&] { return respond_to_invitation(services, account, fetched().message, partstat); }));
      });
}

}  // namespace ovmail::calendar
