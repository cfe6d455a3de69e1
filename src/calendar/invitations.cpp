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

// Puts the calendar back as it was before an answer that was not sent. The stop is often why
// it was not: the calendar's zones are worked out to its end whatever the stop says.
void take_back_answer(const std::vector<Event>& given, const std::vector<Event>& before) {
  guarded("invitation answer undone", [&] {
    const ZoneWorkStop unstopped{std::stop_token()};
    restore_events_in_store(given, before);
  });
}

std::string_view reply_word(const std::string& partstat) {
  if (partstat == "ACCEPTED") return "Accepté";
  if (partstat == "DECLINED") return "Refusé";
  return "Provisoire";
}

// The sender's address as the message reads it whole: empty for a From that does not read so
// ("a@b@c"), which names nobody.
std::string sender_of(const mime::Message& message) {
  const auto& from = message.envelope().from;
  return from.empty() ? std::string() : from.front().address;
}

// Who sent a mail that may change a stored event.
enum class Sender { Organizer, Delegate };

// A stored event may be changed or cancelled by mail only by its organizer, and an event one
// of the user's accounts organizes only from here: anyone can send a mail carrying its uid. A
// mail without a sender names nobody, not even the organizer of an event that has none. The
// organizer's delegate sends for it only when the stored event already names that address as
// its SENT-BY: a mail naming its own sender the organizer's delegate proves nothing. Stored
// addresses are read as the "mailto:" values they are (any case, percent-escapes undone).
Sender check_may_change(const mail::Engine& engine, const Event& stored,
                        const mime::Message& message) {
  const std::string organizer = uri_address(stored.organizerEmail).value_or(stored.organizerEmail);
  const auto own = own_account_emails(engine);
  if (std::any_of(own.begin(), own.end(), [&](const std::string& email) {
        return same_address(email, stored.organizerEmail) || same_address(email, organizer);
      })) {
    throw Error(
        "Cet événement est organisé par l'un de vos comptes : ce message ne peut pas le "
        "modifier");
  }
  const std::string sender = sender_of(message);
  if (!sender.empty() && same_address(sender, organizer)) return Sender::Organizer;
  const auto written = stored.organizerParameters.value("SENT-BY");
  const auto delegate = written ? uri_address(*written) : std::nullopt;
  // A mail of several senders names none of them its one author.
  const bool one_sender = message.envelope().from.size() == 1;
  if (!sender.empty() && one_sender && delegate && same_address(*delegate, sender)) {
    return Sender::Delegate;
  }
  throw Error(
      "Ce message ne vient pas de l'organisateur de l'événement : l'agenda n'est pas "
      "modifié");
}

// A mail's calendar, its text held once while it is read: the zones it defines keep their lines
// there, as the stored calendar's do. Folds are joined before decoding: one may cut a UTF-8
// sequence.
ParsedCalendar read_mail_calendar(std::string body) {
  auto text = std::make_shared<std::string>(std::move(body));
  auto lines = unfold_ics_in_place(*text);
  if (!lines.empty()) {
    const char* const first = lines.front().data();
    const std::string_view unfolded(first, lines.back().data() + lines.back().size() - first);
    if (!is_valid_utf8(unfolded)) {
      *text = make_valid_utf8(unfolded);
      lines = unfold_ics_in_place(*text);
    }
  }
  return parse_ics_lines(lines, text);
}

// The stored copy of the received event: the same occurrence when it stands for one.
std::optional<Event> stored_event(const std::vector<Event>& events, const Event& received) {
  return find_event(events, received.uid, received.recurrenceId);
}

}  // namespace

std::optional<FoundInvitation> find_invitation(const mime::Message& message) {
  const auto& parts = message.parts();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!calendar_part(parts[i])) continue;
    ParsedCalendar parsed = read_mail_calendar(message.body(i));
    if (parsed.events.empty()) continue;
    const std::string uid = parsed.events.front().uid;
    std::vector<Event> set;
    for (Event& event : parsed.events) {
      // A second copy of the series or of one occurrence would stand in the first's place.
      const bool again = std::any_of(set.begin(), set.end(), [&event](const Event& kept) {
        return kept.recurrenceId == event.recurrenceId;
      });
      if (event.uid == uid && !again) set.push_back(std::move(event));
    }
    const auto series = std::find_if(set.begin(), set.end(),
                                     [](const Event& event) { return !event.recurrenceId; });
    if (series != set.end()) std::rotate(set.begin(), series, series + 1);
    FoundInvitation found{
        parsed.method.empty() ? "PUBLISH" : parsed.method, std::move(set.front()), {}};
    found.occurrences.assign(std::make_move_iterator(set.begin() + 1),
                             std::make_move_iterator(set.end()));
    return found;
  }
  return std::nullopt;
}

Json invitation_info(const mail::Engine& engine, const std::string& account,
                     const mime::Message& message) {
  auto found = find_invitation(message);
  if (!found) return Json();
  const std::string email = engine.account(account).email;
  const auto stored = stored_event(load_calendar(), found->event);
  std::optional<std::string> mine;
  if (stored) mine = status_of(*stored, email);
  if (!mine) mine = status_of(found->event, email);
  Json out = Json::object();
  out["method"] = found->method;
  out["event"] = event_to_json(found->event);
  out["when"] = describe_when(found->event);
  out["myStatus"] = mine ? Json(*mine) : Json();
  out["inAgenda"] = stored.has_value();
  // A revision older than the stored one: answering it would be refused.
  out["outdated"] = stored && found->event.sequence < stored->sequence;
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
  const std::vector<Event> events = load_calendar();
  const auto stored = stored_event(events, found->event);
  // A single occurrence not stored yet belongs to its series' organizer all the same.
  const auto governing = stored ? stored : find_event(events, found->event.uid);
  if (governing && check_may_change(services.engine, *governing, message) == Sender::Delegate) {
    // Only the organizer's own mail says who organizes the event and who sends for it: a
    // delegate's update keeps them as stored.
    const auto keep_organizer = [&governing](Event& event) {
      event.organizerEmail = governing->organizerEmail;
      event.organizerName = governing->organizerName;
      event.organizerParameters = governing->organizerParameters;
    };
    keep_organizer(found->event);
    for (Event& occurrence : found->occurrences) keep_organizer(occurrence);
  }
  if (stored && found->event.sequence < stored->sequence) {
    throw Error(
        "Cette invitation est plus ancienne que la version de votre agenda : l'agenda n'est "
        "pas modifié");
  }
  const bool names_occurrences = found->event.recurrenceId || !found->occurrences.empty();
  // An occurrence the calendar holds in a later revision keeps it, as the event does: not
  // cancelled, and answered as it is stored.
  std::vector<Event> occurrences;
  for (Event& occurrence : found->occurrences) {
    auto kept = stored_event(events, occurrence);
    if (!kept || occurrence.sequence >= kept->sequence)
      occurrences.push_back(std::move(occurrence));
    else if (found->method != "CANCEL")
      occurrences.push_back(std::move(*kept));
  }
  found->occurrences = std::move(occurrences);
  const std::string uid = found->event.uid;
  std::vector<Event> set = std::move(found->occurrences);
  set.insert(set.begin(), std::move(found->event));

  if (found->method == "CANCEL") {
    // Occurrences named by their RECURRENCE-ID are cancelled alone, kept as cancelled
    // overrides that hide them in their series, whatever else the object holds; only an object
    // that names none takes the whole event.
    std::erase_if(set, [](const Event& event) { return !event.recurrenceId; });
    for (Event& occurrence : set) occurrence.status = "CANCELLED";
    if (!names_occurrences)
      remove_event_from_store(uid);
    else if (!set.empty())
      store_invitation_events(set);
    guarded("calendar-changed", [&] { emit_calendar_changed(services.events); });
    return Json();
  }

  // The user's own parameters, event by event, go into the reply as they came.
  std::vector<WrittenParameters> my_parameters;
  for (Event& event : set) {
    auto mine = std::find_if(event.attendees.begin(), event.attendees.end(),
                             [&account](const Attendee& attendee) {
                               return same_address(attendee.email, account.email);
                             });
    if (mine != event.attendees.end()) {
      mine->partstat = partstat;
      my_parameters.push_back(mine->parameters);
    } else {
      event.attendees.push_back({account.email, account.displayName, partstat});
      my_parameters.emplace_back();
    }
    event.accountId = account_id;
  }
  std::vector<Event> before;
  for (const Event& event : events) {
    if (event.uid == uid) before.push_back(event);
  }
  store_invitation_events(set);
  guarded("calendar-changed", [&] { emit_calendar_changed(services.events); });
  const Event& event = set.front();
  if (event.organizerEmail.empty()) return Json();

  std::vector<Event> reply = set;
  for (std::size_t i = 0; i < reply.size(); ++i)
    reply[i].attendees = {{account.email, account.displayName, partstat, my_parameters[i]}};
  const std::string who =
      trim_white_space(account.displayName).empty() ? account.email : account.displayName;
  const std::string note = who + " a répondu : " + std::string(partstat_label(partstat)) + ".";
  try {
    send_invitation_mail(services.engine, services.pool, services.stop, account_id,
                         {event.organizerEmail},
                         std::string(reply_word(partstat)) + " : " + event.summary,
                         invitation_html(event, note), "REPLY", reply);
  } catch (const Error& e) {
    // An answer the organizer never got is not given: the calendar goes back to what it was,
    // so that the user can answer again.
    take_back_answer(set, before);
    guarded("calendar-changed", [&] { emit_calendar_changed(services.events); });
    throw Error("Réponse non envoyée (vous pouvez répondre à nouveau) : " + std::string(e.what()));
  } catch (...) {
    // Stopped with the program while the answer was written: it was not sent either.
    take_back_answer(set, before);
    throw;
  }
  return Json();
}

void invitation(CalendarServices services, const std::string& account, const std::string& folder,
                std::uint32_t uid, Done<Json> done) {
  message::fetch_message(
      services.engine, services.pool, services.stop, account, folder, uid,
      [services, account, done](Settled<message::Fetched> fetched) {
        const ZoneWorkStop obeyed(services.stop);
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
        const ZoneWorkStop obeyed(services.stop);
        done(settle(
            [&] { return respond_to_invitation(services, account, fetched().message, partstat); }));
      });
}

}  // namespace ovmail::calendar
