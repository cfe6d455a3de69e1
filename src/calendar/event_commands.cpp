#include "calendar/event_commands.h"

#include <date/tz.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "calendar/ics_reader.h"
#include "calendar/ics_writer.h"
#include "calendar/invitation_mail.h"
#include "calendar/recurrence.h"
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

bool recurs(const Event& event) { return event.rrule && !trim_white_space(*event.rrule).empty(); }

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

// Where the dates of a moved series go: an occurrence takes the same wall-clock step in the
// series' zone as its start took (whole days for an all-day series, whose zone is the
// machine's), read as the series' own stepping reads it, so that occurrences past a change of
// clocks follow it; a date takes the days its start moved. A time the step would take out of
// the years an instant holds stays where it was.
DateMove series_move(const Event& before, const Event& after) {
  const Zone zone = series_zone(after);
  const LocalTime from = series_local_start(before);
  const LocalTime to = series_local_start(after);
  const auto step = to - from;
  const auto plain = after.start - before.start;
  DateMove move;
  move.days = floor<date::days>(to) - floor<date::days>(from);
  move.time = [=, to_utc = LocalToUtc(zone)](Instant at) mutable {
    if (!zone) return at + plain;
    const LocalTime moved = zone.to_local(floor<std::chrono::seconds>(at)) + step;
    const bool within = within_instant_years(date::sys_seconds{moved.time_since_epoch()});
    return within ? to_utc(moved) : at;
  };
  return move;
}

// The value of the rule's UNTIL part (the last one, as the rule reads), where it lies.
std::optional<std::pair<std::size_t, std::size_t>> until_span(std::string_view rule) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  std::size_t pos = 0;
  while (pos <= rule.size()) {
    const std::size_t end = std::min(rule.find(';', pos), rule.size());
    const std::string_view part = rule.substr(pos, end - pos);
    const std::size_t equals = part.find('=');
    if (equals != std::string_view::npos) {
      if (ascii_lower(trim_white_space(part.substr(0, equals))) == "until")
        found = std::pair(pos + equals + 1, end - pos - equals - 1);
    }
    pos = end + 1;
  }
  return found;
}

// An UNTIL moved with its series, in the form it was written: a date by the days the series'
// dates moved, a UTC time as its occurrences, a time without zone by the wall-clock step.
std::optional<std::string> moved_until(std::string_view value, const Event& before,
                                       const Event& after, const DateMove& move) {
  value = trim_white_space(value);
  int year = 0, month = 0, day = 0;
  if (value.size() == 8 && read_fixed_digits(value, 0, 4, year) &&
      read_fixed_digits(value, 4, 2, month) && read_fixed_digits(value, 6, 2, day)) {
    const date::year_month_day date{date::year{year} / month / day};
    if (!date.ok()) return std::nullopt;
    return date::format("%Y%m%d", date::local_days{date} + move.days);
  }
  if (value.ends_with('Z') || value.ends_with('z')) {
    if (auto until = parse_ics_local_datetime(value.substr(0, value.size() - 1)))
      return format_ics_utc(move.time(Instant{until->time_since_epoch()}));
    return std::nullopt;
  }
  if (auto until = parse_ics_local_datetime(value))
    return date::format("%Y%m%dT%H%M%S",
                        *until + (series_local_start(after) - series_local_start(before)));
  return std::nullopt;
}

// A series whose start moved: the exceptions it had and the end its rule had move with it, so
// that each still takes out, and ends on, the occurrence it did. An exception the save adds,
// or an end it changes, is taken as sent.
void move_series_bounds(Event& series, const Event& stored, const DateMove& move) {
  for (Instant& exdate : series.exdates) {
    if (std::find(stored.exdates.begin(), stored.exdates.end(), exdate) != stored.exdates.end())
      exdate = move.time(exdate);
  }
  if (!recurs(series) || !recurs(stored)) return;
  const std::string_view rule = *series.rrule;
  const auto sent = until_span(rule);
  const auto had = until_span(*stored.rrule);
  if (!sent || !had ||
      rule.substr(sent->first, sent->second) != stored.rrule->substr(had->first, had->second))
    return;
  if (auto until = moved_until(rule.substr(sent->first, sent->second), stored, series, move))
    series.rrule->replace(sent->first, sent->second, *until);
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

Json cal_save(CalendarServices& services, Event event, bool notify) {
  const ZoneWorkStop obeyed(services.stop);
  if (event.uid.empty()) event.uid = unique_id_part() + "@ovmail";
  const std::optional<Event> stored_event =
      find_event(load_calendar(), event.uid, event.recurrenceId);
  const bool stored = stored_event.has_value();
  // The page does not carry a series' zone: a changed series keeps the zone it recurs in.
  if (stored && event.zone.empty()) {
    event.zone = stored_event->zone;
    event.ownZone = stored_event->ownZone;
  }
  if (stored) keep_written_parameters(event, *stored_event);
  // Nor a length in days: kept while the event keeps its length.
  if (stored && event.end - event.start == stored_event->end - stored_event->start)
    event.dayLength = stored_event->dayLength;
  const bool sending = notify && !event.attendees.empty();
  if (sending) {
    if (!event.accountId) throw Error("Choisissez le compte qui envoie l'invitation");
    const settings::Account account = services.engine.account(*event.accountId);
    if (!same_address(account.email, event.organizerEmail)) event.organizerParameters = {};
    event.organizerEmail = account.email;
    event.organizerName = account.displayName;
    if (stored) ++event.sequence;
  }
  // A series moved whole: its dates and overrides stand for the same occurrences, moved with
  // it. Dates of its own (RDATE) make a series even without a rule.
  const bool dated = stored && !stored_event->rdates.empty();
  if (stored && !event.recurrenceId && (recurs(event) || dated) &&
      (recurs(*stored_event) || dated) && event.start != stored_event->start) {
    const DateMove move = series_move(*stored_event, event);
    move_series_bounds(event, *stored_event, move);
    upsert_series_in_store(event, move);
  } else {
    upsert_event_in_store(event);
  }
  if (sending) {
    const std::string subject =
        (event.sequence > 0 ? "Mise à jour : " : "Invitation : ") + event.summary;
    send_invitation_mail(services.engine, services.pool, services.stop, *event.accountId,
                         attendee_emails(event), subject, invitation_html(event, std::nullopt),
                         "REQUEST", event);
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
