#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.h"
#include "calendar/time_zones.h"
#include "message/outgoing.h"
#include "settings/account.h"

namespace ovmail {
class WorkerPool;
}
namespace ovmail::mail {
class Engine;
}

// The mails of the calendar (invitations, updates, cancellations, answers): a French
// description for people and the iCalendar object for calendar programs, sent over SMTP with a
// Sent copy; and the French texts that describe an event.
namespace ovmail::calendar {

// "lundi 3 mars 2025".
std::string french_date(LocalTime local);
// The date and time of an event in French, in the local zone.
std::string describe_when(const Event& event);
// "accepté", "refusé", "peut-être", else "sans réponse".
std::string_view partstat_label(std::string_view partstat);
// Paragraphs describing the event, every value escaped.
std::string invitation_html(const Event& event, const std::optional<std::string>& note);

// The whole mail: multipart/mixed of the alternative (text, HTML, text/calendar with the
// method) and the attached "invitation.ics". Throws ovmail::Error: "Adresse de l'expéditeur
// invalide : {}", "Adresse invalide : {}", or the builder's text when no recipient is left.
message::OutgoingMessage build_invitation_mail(const settings::Account& account,
                                               const std::vector<std::string>& recipients,
                                               const std::string& subject,
                                               const std::string& body_html,
                                               const std::string& method, const Event& event);
void send_invitation_mail(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                          const std::string& account_id, const std::vector<std::string>& recipients,
                          const std::string& subject, const std::string& body_html,
                          const std::string& method, const std::vector<Event>& events);
// The same for a series sent with its changed occurrences, all in one calendar object.
message::OutgoingMessage build_invitation_mail(const settings::Account& account,
                                               const std::vector<std::string>& recipients,
                                               const std::string& subject,
                                               const std::string& body_html,
                                               const std::string& method,
                                               const std::vector<Event>& events);

// Builds and sends the mail from the account, then has its Sent copy stored on the account's
// queue after the answer (a failed copy is only logged). Runs on a worker: SMTP blocks. Throws
// ovmail::Error before the server accepted the mail ("Compte inconnu", the building's and
// sending's texts); once accepted, nothing fails any more, so that nobody sends it twice.
void send_invitation_mail(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                          const std::string& account_id, const std::vector<std::string>& recipients,
                          const std::string& subject, const std::string& body_html,
                          const std::string& method, const Event& event);
void send_invitation_mail(mail::Engine& engine, WorkerPool& pool, std::stop_token stop,
                          const std::string& account_id, const std::vector<std::string>& recipients,
                          const std::string& subject, const std::string& body_html,
                          const std::string& method, const std::vector<Event>& events);

}  // namespace ovmail::calendar
