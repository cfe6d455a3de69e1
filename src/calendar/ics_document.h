#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.h"
#include "calendar/ics_reader.h"
#include "calendar/series_move.h"

// A calendar file as its own bytes, cut into its top-level components, so that a change
// rewrites only the events it changes: to-dos, time zones, other programs' properties and
// components, and every other event stay exactly as they were read.
namespace ovmail::calendar {

class IcsDocument {
 public:
  explicit IcsDocument(std::string_view text);

  // The events of the VEVENT components, in file order, each read on its own.
  std::vector<Event> events() const;

  // Puts the event in place of every event of its uid and recurrence id (the series itself
  // when it has none), after the other components. `written` is the event as the writer
  // writes it, a whole VCALENDAR: its VEVENT goes in, with what the replaced component held
  // that the writer does not write (unknown properties, alarms but the first), and its time
  // zones when the file defines none of that name.
  void upsert(const Event& event, std::string_view written);
  // Moves, in place, the dates of the uid's series that the writer does not write: the
  // series' RDATE values, and each override's RECURRENCE-ID, the override's one changed line.
  void move_series_dates(const std::string& uid, const DateMove& move);
  // Removes every event of the uid, overrides of single occurrences included.
  void remove(const std::string& uid);
  // Removes the event of the uid and recurrence id only.
  void remove_exact(const std::string& uid, const std::optional<Instant>& recurrence_id);

  std::string text() const;

 private:
  struct Piece {
    std::string text;
    std::string component;            // upper-case name of a top-level component; empty for text
    std::optional<Event> event;       // a VEVENT's event
    bool derived_uid = false;         // the event has no UID: its uid was made from its lines
    std::optional<std::string> tzid;  // a VTIMEZONE's TZID
  };

  void add_text(std::string_view text);
  void remove_events(const std::function<bool(const Event&)>& which);
  void add_component(std::string_view name, std::string_view text, CalendarContext& context);

  std::vector<Piece> m_pieces;
  // Where new components go: the piece that begins with the last END:VCALENDAR; none when the
  // text holds no calendar.
  std::optional<std::size_t> m_insert_at;
};

}  // namespace ovmail::calendar
