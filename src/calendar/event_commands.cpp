#include "calendar/event_commands.h"

#include <date/tz.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "calendar/ics_reader.h"
#include "calendar/ics_writer.h"
#include "calendar/invitation_mail.h"
#include "calendar/recurrence.h"
#include "calendar/series_move.h"
#include "calendar/store.h"
#include "core/error.h"
#include "core/guard.h"
#include "core/utf8.h"
#include "mail/engine.h"

namespace ovmail::calendar {
namespace {

std::vector<std::string> attendee_emails(const Event& event) {
  std::vector<std::string> emails;
  for (const Attendee& attendee : event.attendees) {
    if (!attendee.email.empty()) emails.push_back(attendee.email);
  }
  return emails;
}

// The parameters another program wrote for the organizer and each attendee, which the page
// does not carry: kept for those still there (the name and answer are the page's).
void keep_written_parameters(Event& event, const Event& stored) {
  if (same_address(event.organizerEmail, stored.organizerEmail))
    event.organizerParameters = stored.organizerParameters;
  for (Attendee& attendee : event.attendees) {
    const auto before = std::find_if(
        stored.attendees.begin(), stored.attendees.end(),
        [&attendee](const Attendee& known) { return same_address(known.email, attendee.email); });
    if (before != stored.attendees.end()) attendee.parameters = before->parameters;
  }
}

// Whether the series shows an occurrence starting at `at` where it puts it (its rule's or its own
// dates', not cancelled).
bool shows_occurrence(const Event& series, Instant at) {
  constexpr std::chrono::nanoseconds kTick(1);
  const std::vector<Occurrence> found = expand_events({series}, at - kTick, at + kTick, {});
  return std::any_of(found.begin(), found.end(),
                     [at](const Occurrence& occurrence) { return occurrence.start == at; });
}

}  // namespace

std::vector<std::string> own_account_emails(const mail::Engine& engine) {
  std::vector<std::string> emails;
  for (const settings::Account& account : engine.accounts()) emails.push_back(account.email);
  return emails;
}

std::string cal_event(const std::string& uid, const std::optional<std::string>& recurrence_id,
                      std::stop_token stop) {
  // Reading a calendar of heavy zones takes seconds, as a view does.
  const ZoneWorkStop obeyed(std::move(stop));
  std::optional<Instant> id;
  if (recurrence_id) {
    id = parse_instant(*recurrence_id);
    if (!id) return "null";
  }
  const std::optional<Event> event = find_event(load_calendar(), uid, id);
  if (!event) return "null";
  std::string text;
  append_event_json(text, *event);
  return text;
}

Json cal_save(CalendarServices& services, Event event, bool notify,
              std::optional<Instant> occurrence) {
  const ZoneWorkStop obeyed(services.stop);
  if (event.uid.empty()) event.uid = unique_id_part() + "@ovmail";
  const std::vector<Event> events = load_calendar();
  const std::optional<Event> stored_event = find_event(events, event.uid, event.recurrenceId);
  const bool stored = stored_event.has_value();
  // The page does not carry a series' zone: a changed series keeps the zone it recurs in.
  if (stored && event.zone.empty()) {
    event.zone = stored_event->zone;
    event.ownZone = stored_event->ownZone;
  }
  if (stored) keep_written_parameters(event, *stored_event);
  const bool sending = notify && !event.attendees.empty();
  if (sending) {
    if (!event.accountId) throw Error("Choisissez le compte qui envoie l'invitation");
    const settings::Account account = services.engine.account(*event.accountId);
    if (!same_address(account.email, event.organizerEmail)) event.organizerParameters = {};
    event.organizerEmail = account.email;
    event.organizerName = account.displayName;
    if (stored) ++event.sequence;
  }
  // A save of a stored series from the editor changes the occurrence the editor was opened at
  // (its first when the page names none): every occurrence, or that one alone. Dates of its own
  // (RDATE) make a series even without a rule.
  const bool dated = stored && !stored_event->rdates.empty();
  std::optional<SeriesSave> series;
  if (stored && !event.recurrenceId && (has_rule(event) || dated) && is_series(*stored_event)) {
    // An occurrence named that the series no longer shows (cancelled or moved since the editor
    // opened, or none of its dates) would come back as a meeting of its own.
    if (occurrence && !shows_occurrence(*stored_event, *occurrence))
      throw Error("Cette occurrence n'est plus dans la série : rouvrez-la depuis le calendrier");
    series = save_series(event, *stored_event, occurrence.value_or(stored_event->start));
  }
  if (series) event = series->series;
  // Nor a length in days: kept while the event keeps its length.
  if (stored && !event.dayLength &&
      event.end - event.start == stored_event->end - stored_event->start)
    event.dayLength = stored_event->dayLength;
  // An override put back where its series puts it, as it is there, is the series again.
  std::optional<Event> parent;
  if (event.recurrenceId) parent = find_event(events, event.uid);
  if (series && series->move) {
    upsert_series_in_store(event, *series->move);
  } else if (series && series->alone) {
    upsert_events_in_store({event, *series->alone});
  } else if (parent && stored && override_adds_nothing(event, *parent)) {
    remove_override_from_store(event.uid, *event.recurrenceId);
  } else {
    upsert_event_in_store(event);
  }
  if (sending) {
    // The occurrence moved alone is what the attendees are told of.
    const Event& told = series && series->alone ? *series->alone : event;
    const std::string subject =
        (told.sequence > 0 ? "Mise à jour : " : "Invitation : ") + told.summary;
    send_invitation_mail(services.engine, services.pool, services.stop, *told.accountId,
                         attendee_emails(told), subject, invitation_html(told, std::nullopt),
                         "REQUEST", told);
  }
  guarded("calendar-changed", [&] { emit_calendar_changed(services.events); });
  return Json();
}

Json cal_delete(CalendarServices& services, const std::string& uid, bool notify) {
  const std::vector<std::string> own = own_account_emails(services.engine);
  const std::vector<Event> events = load_calendar();
  const std::optional<Event> event = find_event(events, uid);
  const bool organized_here =
      event && std::any_of(own.begin(), own.end(), [&event](const std::string& email) {
        return same_address(event->organizerEmail, email);
      });
  if (organized_here && notify && !event->attendees.empty()) {
    std::string account_id;
    for (const settings::Account& account : services.engine.accounts()) {
      if (same_address(account.email, event->organizerEmail)) {
        account_id = account.id;
        break;
      }
    }
    Event cancelled = *event;
    cancelled.status = "CANCELLED";
    ++cancelled.sequence;
    send_invitation_mail(services.engine, services.pool, services.stop, account_id,
                         attendee_emails(cancelled), "Annulé : " + cancelled.summary,
                         invitation_html(cancelled, std::string("Cette réunion est annulée.")),
                         "CANCEL", cancelled);
  }
  remove_event_from_store(uid);
  guarded("calendar-changed", [&] { emit_calendar_changed(services.events); });
  return Json();
}

}  // namespace ovmail::calendar
