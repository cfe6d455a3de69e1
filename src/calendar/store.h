#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "calendar/event.h"
#include "calendar/ics_reader.h"
#include "calendar/series_move.h"
#include "platform/event_sink.h"

// The calendar file, `calendar.ics` in the data folder. Every change loads, changes and
// rewrites the whole file under the file's lock, so that two changes never lose one; readers
// see the old or the new file.
namespace ovmail::calendar {

// Event "calendar-changed", payload null: the stored events changed.
inline constexpr std::string_view kCalendarChanged = "calendar-changed";

std::filesystem::path calendar_file_path();

// The stored events in file order; a missing or unreadable file gives none.
std::vector<Event> load_calendar();

// The event of the uid and recurrence id among `events`: without a recurrence id, the series
// (or single event) itself, never one of its overrides.
std::optional<Event> find_event(const std::vector<Event>& events, const std::string& uid,
                                const std::optional<Instant>& recurrence_id = std::nullopt);

// Replaces every stored event of the event's uid and recurrence id with it, at the end of the
// list; the overrides of a series stay when the series is saved. What the file holds besides
// (other components, other programs' properties of the replaced event) is kept as it was.
// Throws ovmail::Error: the folder's creation failure, or "Agenda non enregistré : {}"; a file
// that exists but cannot be read is left as it is and the change fails.
void upsert_event_in_store(Event event);
// Saves a series whose start moved, as upsert_event_in_store does, and moves its stored RDATE
// values and the RECURRENCE-ID of each of its stored overrides with it, so that each still
// stands for the same occurrence of the series.
void upsert_series_in_store(Event series, const DateMove& move);
// Stores the events in one change, each as upsert_event_in_store does (a series and an override
// of it, say).
void upsert_events_in_store(const std::vector<Event>& events);
// Removes the one override of the uid that names the occurrence `recurrence_id`.
void remove_override_from_store(const std::string& uid, Instant recurrence_id);
// Removes every stored event of the uid, overrides included (rewriting the file also when none
// matched).
void remove_event_from_store(const std::string& uid);
// Stores the events of one received invitation in one change: each replaces the stored event
// of its uid and recurrence id. When they hold the series, they are the whole of it: a stored
// override they do not hold goes.
void store_invitation_events(const std::vector<Event>& events);
// Puts back `before`, every event of a uid as it was stored, in place of `changed`.
void restore_events_in_store(const std::vector<Event>& changed, const std::vector<Event>& before);

void emit_calendar_changed(platform::EventSink& events);

}  // namespace ovmail::calendar
