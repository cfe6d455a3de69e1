/*
 * Turns calendar events into invitation mails and sends them. `describe_when` and `french_date`
 * give the French wording of an event's time, and `invitation_html` builds the HTML body from it.
 * `build_invitation_mail` wraps that body and the iCalendar text from `write_ics` (mail form) in
 * one MIME message. `send_invitation_mail` sends that message over SMTP, then, unless the server
 * keeps its own sent copy, queues an IMAP append of the same text on the account's worker;
 * failures of that copy are only logged. The single-event overloads wrap their event in a
 * one-element vector.
 */
#include "calendar/invitation_mail.h"

#include <chrono>

#include "calendar/ics_writer.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "mail/account_queue.h"
#include "mail/engine.h"
#include "mail/folder_commands.h"
#include "mail/session.h"
#include "message/builder.h"
#include "message/html.h"
#include "message/send.h"
#include "message/transport.h"
#include "mime/html_text.h"
#include "mime/writer.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;

// Indexed by the ISO weekday minus one, so Monday comes first.
constexpr std::string_view kWeekdays[] = {"lundi",    "mardi",  "mercredi", "jeudi",
                                          "vendredi", "samedi", "dimanche"};
// Indexed by the month number minus one.
constexpr std::string_view kMonths[] = {"janvier",   "février", "mars",     "avril",
                                        "mai",       "juin",    "juillet",  "août",
                                        "septembre", "octobre", "novembre", "décembre"};

std::string hour_minute(LocalTime local) { return date::format("%H:%M", local); }

// The display name as it goes between the quotes.
mime::OutPart leaf(std::string type, std::string subtype,
                   std::vector<std::pair<std::string, std::string>> params, std::string body) {
  mime::OutPart part;
  part.type = std::move(type);
  part.subtype = std::move(subtype);
  part.params = std::move(params);
  part.body = std::move(body);
  return part;
}

}  // namespace

// Gives the day without a leading zero: 17 March 2025, a Monday, reads "lundi 17 mars 2025".
std::string french_date(LocalTime local) {
  const date::local_days day = floor<date::days>(local);
  const date::year_month_day ymd{day};
  // `iso_encoding` runs from 1 for Monday to 7 for Sunday, so subtracting one always lands inside
  // `kWeekdays`.
  const unsigned weekday = date::weekday{day}.iso_encoding() - 1;
  return std::string(kWeekdays[weekday]) + " " + std::to_string(static_cast<unsigned>(ymd.day())) +
         " " + std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]) + " " +
         std::to_string(static_cast<int>(ymd.year()));
}

// An all-day event is counted by its end's local day minus its start's. From the 17th to the 18th
// is 1 day and reads "…, journée entière"; from the 17th to the 20th reads "… (3 jours)". A count
// of zero or less also falls into the one-day wording.
std::string describe_when(const Event& event) {
  const LocalTime start = to_local(event.start);
  if (event.allDay) {
    // Counted in local days: a change of hour makes a day 23 or 25 hours long.
    const auto days = (floor<date::days>(to_local(event.end)) - floor<date::days>(start)).count();
    if (days < 2) return french_date(start) + ", journée entière";
    return french_date(start) + " (" + std::to_string(days) + " jours)";
  }
  const LocalTime end = to_local(event.end);
  // Compares local days, so a timed event ending exactly at midnight the next day takes the
  // two-date form "… 23:00 au … 00:00".
  if (floor<date::days>(start) == floor<date::days>(end)) {
    return french_date(start) + ", " + hour_minute(start) + " à " + hour_minute(end);
  }
  return french_date(start) + " " + hour_minute(start) + " au " + french_date(end) + " " +
         hour_minute(end);
}

// Any other value, including an empty one, reads as having no answer.
std::string_view partstat_label(std::string_view partstat) {
  if (partstat == "ACCEPTED") return "accepté";
  if (partstat == "DECLINED") return "refusé";
  if (partstat == "TENTATIVE") return "peut-être";
  return "sans réponse";
}

// The optional note opens the body in its own paragraph. The location and description appear only
// when they are not blank. Attendees are listed in the event's order.
std::string invitation_html(const Event& event, const std::optional<std::string>& note) {
  using message::escape_html;
  std::string out;
  if (note) out += "<p>" + escape_html(*note) + "</p>";
  out += "<p><b>" + escape_html(event.summary) + "</b><br>" + escape_html(describe_when(event));
  if (!trim_white_space(event.location).empty()) {
    out += "<br>Lieu : " + escape_html(event.location);
  }
  out += "</p>";
  if (!event.attendees.empty()) {
    std::string names;
    for (const Attendee& attendee : event.attendees) {
      if (!names.empty()) names += ", ";
      // An attendee without a display name is shown by address.
      names += attendee.name.empty() ? attendee.email : attendee.name;
    }
    out += "<p>Participants : " + escape_html(names) + "</p>";
  }
  if (!trim_white_space(event.description).empty()) {
    // Escaping comes first, so the `<br>` tags inserted for line breaks are the only markup added
    // to the description.
    std::string text = escape_html(event.description);
    std::string with_breaks;
    for (char c : text) {
      if (c == '\n')
        with_breaks += "<br>";
      else
        with_breaks += c;
    }
    out += "<p>" + with_breaks + "</p>";
  }
  return out;
}

message::OutgoingMessage build_invitation_mail(const settings::Account& account,
                                               const std::vector<std::string>& recipients,
                                               const std::string& subject,
                                               const std::string& body_html,
                                               const std::string& method, const Event& event) {
  return build_invitation_mail(account, recipients, subject, body_html, method,
                               std::vector<Event>{event});
}

// The message is multipart/mixed. Its first child is multipart/alternative with a plain-text part
// derived from the HTML page, the HTML part, and a text/calendar part whose `method` parameter
// repeats `method`. Its second child is the same iCalendar text attached as "invitation.ics".
message::OutgoingMessage build_invitation_mail(const settings::Account& account,
                                               const std::vector<std::string>& recipients,
                                               const std::string& subject,
                                               const std::string& body_html,
                                               const std::string& method,
                                               const std::vector<Event>& events) {
  // `ics` is copied into the calendar part at 587 and only then moved into the attachment at 589;
  // swapping those two lines would leave the calendar part empty.
  std::string ics = write_ics(method, events, FileForm::Mail);
  mime::OutMessage mail;
  mail.from = message::sender_mailbox(account);
  mail.subject = subject;
  mail.to = message::parse_mailboxes(recipients);
  mail.date = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();

  message::OutgoingMessage outgoing;
  outgoing.from = mail.from.address;
  for (const mime::Mailbox& mailbox : mail.to) outgoing.recipients.push_back(mailbox.address);
  // The envelope needs at least one recipient that parses as a mailbox; without one, an `Error` is
  // thrown before any part is built.
  if (outgoing.recipients.empty()) throw Error("missing destination address, invalid envelope");

  std::string page = message::html_page(body_html);
  mime::OutPart alternative;
  alternative.type = "multipart";
  alternative.subtype = "alternative";
  alternative.children.push_back(leaf("text", "plain", {{"charset", "utf-8"}},
                                      mime::html_to_text(page, mime::HtmlBreaks::Alternative)));
  alternative.children.push_back(leaf("text", "html", {{"charset", "utf-8"}}, std::move(page)));
  alternative.children.push_back(
      leaf("text", "calendar", {{"charset", "UTF-8"}, {"method", method}}, ics));
  mime::OutPart attachment = leaf("application", "ics", {}, std::move(ics));
  attachment.attachment_name = "invitation.ics";
  mail.body.type = "multipart";
  mail.body.subtype = "mixed";
  mail.body.children.push_back(std::move(alternative));
  mail.body.children.push_back(std::move(attachment));
  outgoing.text = mime::write_message(std::move(mail));
  return outgoing;
}

void send_invitation_mail(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                          const std::string& account_id, const std::vector<std::string>& recipients,
                          const std::string& subject, const std::string& body_html,
                          const std::string& method, const Event& event) {
  send_invitation_mail(engine, pool, std::move(stop), account_id, recipients, subject, body_html,
                       method, std::vector<Event>{event});
}

// The sent copy is attempted only after `smtp_send` has returned.
void send_invitation_mail(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                          const std::string& account_id, const std::vector<std::string>& recipients,
                          const std::string& subject, const std::string& body_html,
                          const std::string& method, const std::vector<Event>& events) {
  const settings::Account account = engine.account(account_id);
  // The message is held by a shared pointer so that the queued copy task keeps it alive after this
  // function returns.
  auto outgoing = std::make_shared<const message::OutgoingMessage>(
      build_invitation_mail(account, recipients, subject, body_html, method, events));
  message::smtp_send(account, *outgoing, stop);
  if (message::server_keeps_sent_copy(account.smtpHost)) return;
  // Runs on the account's worker with an IMAP session and appends the exact text that was sent,
  // marked as seen.
  auto copy = [outgoing](mail::AccountSlot& slot, std::stop_token stop) {
    mail::with_session(slot, stop, [&](mail::AccountSlot& s) {
      // The rule of every Sent copy; a failed lookup still tries "Sent".
      std::string folder = "Sent";
      try {
        folder = mail::sent_copy_folder(s);
      } catch (const Error& e) {
        log_warning(std::string("sent folder lookup: ") + e.what());
      }
      message::imap_append(s, folder, "(\\Seen)", outgoing->text);
      return true;
    });
    return true;
  };
  // Calling the settled result rethrows any error raised by the copy task; the error is logged
  // rather than passed on, because the mail itself is already sent.
  auto logged = [](Settled<bool> result) {
    try {
      result();
    } catch (const std::exception& e) {
      log_warning(std::string("calendar sent copy: ") + e.what());
    }
  };
  try {
    mail::run_on_account<bool>(engine, pool, account_id, std::move(stop), copy, logged);
  } catch (const std::exception& e) {
    // The account went while the mail was leaving: sent all the same, only not copied.
    log_warning(std::string("calendar sent copy: ") + e.what());
  }
}

}  // namespace ovmail::calendar
