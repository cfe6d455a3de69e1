#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.h"
#include "calendar/event_commands.h"
#include "core/async.h"
#include "core/json.h"

namespace ovmail::mime {
class Message;
}

// Invitations received by mail: what a message holds, and the user's answer to it.
namespace ovmail::calendar {

struct FoundInvitation {
  std::string method;  // "PUBLISH" when the object names none
  Event event;         // the series (or single event), else the first occurrence sent
  // The other events of its uid, in the order sent: occurrences moved or changed
  // (RECURRENCE-ID), each once.
  std::vector<Event> occurrences;
};

// The first calendar part of the message (text/calendar, application/ics, or a file whose name
// ends with ".ics") that holds an event, with every event of the first event's uid: other
// programs send a series with its changed occurrences as one calendar object, in any order.
std::optional<FoundInvitation> find_invitation(const mime::Message& message);

// The InvitationInfo of the message for the account, or null when it holds no invitation.
// Throws ovmail::Error ("Compte inconnu").
Json invitation_info(const mail::Engine& engine, const std::string& account,
                     const mime::Message& message);

// Records the answer ("ACCEPTED", "DECLINED", "TENTATIVE") and sends it to the organizer; a
// cancellation removes the stored copy instead. Only the organizer of a stored event, or the
// delegate (SENT-BY) the stored event names, can change or cancel it, and never for an event one
// of the user's accounts organizes. Answers null; throws ovmail::Error.
Json respond_to_invitation(CalendarServices& services, const std::string& account,
                           const mime::Message& message, const std::string& partstat);

// "Réponse inconnue" unless the answer is one of the three.
void check_partstat(const std::string& partstat);

// The commands: fetch the message, then answer on a worker.
void invitation(CalendarServices services, const std::string& account, const std::string& folder,
                std::uint32_t uid, Done<Json> done);
void respond_invitation(CalendarServices services, const std::string& account,
                        const std::string& folder, std::uint32_t uid, const std::string& partstat,
                        Done<Json> done);

}  // namespace ovmail::calendar
