#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.h"
#include "calendar/ics_values.h"
#include "calendar/time_zones.h"

// Reading iCalendar text (RFC 5545) leniently: what cannot be read is skipped, what is missing
// gets defaults. Any input gives a result, in time linear in its length. The reading obeys the
// thread's ZoneWorkStop at every line, as the zones it reads do: a stop ends it within a line,
// whatever the calendar's size.
namespace ovmail::calendar {

struct ParsedCalendar {
  std::string method;  // upper-case; empty without METHOD
  std::vector<Event> events;
  // The events (their indexes) written without UID, whose uid was made from their lines.
  std::vector<std::size_t> derived;
};

// Makes the uids made from the lines of events without UID (`derived`, indexes into `events`,
// which are in file order) distinct within the calendar: the first keeps its own, and one equal
// to an earlier one or to any UID written in the calendar takes "-2", "-3"... before "@ovmail".
void distinguish_derived_uids(const std::vector<Event*>& events,
                              const std::vector<std::size_t>& derived);

// What a calendar says beside its events that reading them needs: whether this program wrote
// it (its PRODID), and the zones it defines (VTIMEZONE), each read when an event first names
// it. Another program's rules and UTC starts read as RFC 5545 says; ours as we always did.
class CalendarContext {
 public:
  // From the calendar's unfolded lines, which the zones are read from: they outlive it. When
  // `text` holds them (unfold_ics_in_place), the zones keep their lines there.
  explicit CalendarContext(const std::vector<std::string_view>& lines,
                           std::shared_ptr<const std::string> text = {});
  // The lines are kept by reference: a temporary would be gone before the zones are read.
  explicit CalendarContext(std::vector<std::string_view>&& lines,
                           std::shared_ptr<const std::string> text = {}) = delete;
  bool own() const { return m_own; }
  // Whether it is a cancellation (METHOD:CANCEL), whose events may name theirs by UID alone.
  bool cancel() const { return m_cancel; }
  // The zone of a TZID: a zone of the database, else the calendar's own definition, else a
  // known Windows name or label; empty for the machine's zone.
  Zone zone(std::optional<std::string_view> tzid);
  // The calendar's zones, BEGIN to END, in their order, but those holding a line that reads as
  // the start of an event or as the calendar's METHOD: reading the events skips their lines.
  const std::vector<std::pair<std::size_t, std::size_t>>& plain_zones() const {
    return m_plain_zones;
  }

 private:
  bool m_own = false;
  bool m_cancel = false;
  const std::vector<std::string_view>& m_lines;
  std::shared_ptr<const std::string> m_text;
  // Each zone's lines among them, BEGIN to END.
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> m_zone_lines;
  std::map<std::string, std::shared_ptr<const DefinedZone>, std::less<>> m_defined;
  // The years its zones work out, kept within one budget for them all.
  std::shared_ptr<ZoneYears> m_years = std::make_shared<ZoneYears>();
  std::vector<std::pair<std::size_t, std::size_t>> m_plain_zones;
};

ParsedCalendar parse_ics(std::string_view text);
// The events of a part of a calendar (one of its components), read in the whole's context.
ParsedCalendar parse_ics(std::string_view text, CalendarContext& context);
// Where a content line's value begins: its first colon outside quotes, but the colon of an
// address parameter's unquoted "mailto:" (SENT-BY, DELEGATED-TO, DELEGATED-FROM, MEMBER) when
// another one follows. npos when the line has no value.
std::size_t value_colon(std::string_view line);
// The name of a content line as written (parameters not split), when it has a value; else
// empty.
std::string_view line_name(std::string_view line);
// A line as text: a line that is not UTF-8 (another program's Latin-1) reads as Windows-1252,
// decoded into `decoded`; else the line itself.
std::string_view line_text(std::string_view line, std::string& decoded);
// Whether a name is `word` but for the case of its letters.
inline bool is_named(std::string_view name, std::string_view word) {
  if (name.size() != word.size()) return false;
  // Names are nearly always written as the words are given, in capitals.
  if (std::memcmp(name.data(), word.data(), word.size()) == 0) return true;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char lower = static_cast<char>(word[i] | 0x20);
    const bool letter = lower >= 'a' && lower <= 'z';
    if (letter ? static_cast<char>(name[i] | 0x20) != lower : name[i] != word[i]) return false;
  }
  return true;
}
// The same over the text's logical lines (unfold_ics_in_place).
ParsedCalendar parse_ics_lines(const std::vector<std::string_view>& lines,
                               std::shared_ptr<const std::string> text = {});

// Calls `visit` with each piece of a comma-separated value, untrimmed.
template <class Visit>
void for_each_value(std::string_view value, Visit visit) {
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    visit(value.substr(start, end - start));
    start = end + 1;
  }
}

// The logical lines of the text: split at LF, trailing CRs dropped, folds joined as bytes (a
// fold may cut a UTF-8 sequence, so text is checked or decoded only after this). A byte-order
// mark that opens the text is no part of its first line. Found within the text's own bytes,
// which it changes: views into `text`, one after the other with an LF between them, so that a
// large calendar is held once while it is read.
std::vector<std::string_view> unfold_ics_in_place(std::string& text);
// The UTF-8 byte-order mark some programs write before a calendar.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// The same lines, each ended by CR LF.
std::string unfold_ics(std::string_view text);

// A date line (RDATE, EXDATE, RECURRENCE-ID) cut where its values begin: its name and
// parameters as written, its values, the zone they are read in (its TZID's) and whether they
// are periods. Nothing when the line has no value. A line that is not UTF-8 is decoded into
// `decoded`, which the parts then view.
struct DateLineParts {
  std::string_view head;
  std::string_view values;
  Zone zone;
  bool period = false;
};
std::optional<DateLineParts> read_date_line(std::string_view line, CalendarContext& context,
                                            std::string& decoded);

// Unique to this moment and process: the time in nanoseconds then the process id, in hex.
std::string unique_id_part();

}  // namespace ovmail::calendar
