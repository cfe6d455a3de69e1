#include "calendar/ics_document.h"

#include <algorithm>
#include <array>

#include "calendar/ics_reader.h"
#include "calendar/ics_writer.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

// The properties of an event that the calendar edits: a save writes them afresh and drops what
// the file held of them. Everything else of the event is kept.
constexpr std::array<std::string_view, 16> kEditedProperties = {
    "UID",
    "DTSTAMP",
    "DTSTART",
    "DTEND",
    "DURATION",
    "SUMMARY",
    "LOCATION",
    "DESCRIPTION",
    "ORGANIZER",
    "ATTENDEE",
    "RRULE",
    "EXDATE",
    "SEQUENCE",
    "STATUS",
    "X-OVMAIL-ACCOUNT",
    "X-OVMAIL-NO-REMINDER",
};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Line {
  std::size_t begin = 0;  // the line's bytes, its continuations and line ends included
  std::size_t end = 0;
  std::string_view content;  // unfolded
  std::string name;          // upper-case property name
  std::string value;         // BEGIN and END only: the component's upper-case name
};

// Calls `visit` with each logical line of the text, unfolded as the reader unfolds it.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::string logical;
  std::size_t begin = 0;
  bool open = false;
  const auto flush = [&](std::size_t end) {
    Line line{begin, end, logical, {}, {}};
    const std::size_t stop = logical.find_first_of(";:");
    line.name = upper(trim_white_space(std::string_view(logical).substr(0, stop)));
    if ((line.name == "BEGIN" || line.name == "END") && stop != std::string::npos &&
        logical[stop] == ':') {
      line.value = upper(trim_white_space(std::string_view(logical).substr(stop + 1)));
    }
    visit(line);
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    ZoneWorkStop::check();
    const std::size_t newline = text.find('\n', pos);
    const std::size_t stop = newline == std::string_view::npos ? text.size() : newline;
    std::string_view content = text.substr(pos, stop - pos);
    while (content.ends_with('\r')) content.remove_suffix(1);
    // A byte-order mark stays in the file's bytes but is no part of the first line's name.
    if (pos == 0 && content.starts_with(kByteOrderMark))
      content.remove_prefix(kByteOrderMark.size());
    if (open && !content.empty() && (content.front() == ' ' || content.front() == '\t')) {
      logical.append(content.substr(1));
    } else {
      if (open) flush(pos);
      logical.assign(content);
      begin = pos;
      open = true;
    }
    pos = newline == std::string_view::npos ? text.size() : newline + 1;
  }
  if (open) flush(text.size());
}

// The TZID of a VTIMEZONE component.
std::optional<std::string> zone_id(std::string_view component) {
  std::optional<std::string> found;
  int depth = 0;
  for_each_line(component, [&](const Line& line) {
    if (line.name == "BEGIN") {
      ++depth;
    } else if (line.name == "END") {
      --depth;
    } else if (depth == 1 && line.name == "TZID" && !found) {
      const std::size_t colon = line.content.find(':');
      if (colon != std::string_view::npos) {
        found = std::string(trim_white_space(line.content.substr(colon + 1)));
      }
    }
  });
  return found;
}

// The text of a property line after its name and parameters, split as the reader splits it.
std::string_view property_value(std::string_view content) {
  const std::size_t colon = value_colon(content);
  return colon == std::string_view::npos ? std::string_view() : content.substr(colon + 1);
}

// The reminder as written, in place of the replaced event's first alarm: that alarm's own lines
// stay (its text, its sound, its repetitions, other programs' properties), the trigger is the
// reminder's, and a text that only repeated the event's summary follows the summary.
std::string merged_alarm(std::string_view written, std::string_view old,
                         std::string_view old_summary) {
  std::vector<std::string> kept_names;
  std::string out;
  std::string closing;
  int depth = 0;
  for_each_line(old, [&](const Line& line) {
    const std::string_view text = old.substr(line.begin, line.end - line.begin);
    if (line.name == "BEGIN") ++depth;
    if (line.name == "END" && --depth == 0) {
      closing = text;
      return;
    }
    const bool own = depth == 1 && line.name != "BEGIN" && line.name != "END";
    if (own && (line.name == "TRIGGER" ||
                (line.name == "DESCRIPTION" && property_value(line.content) == old_summary)))
      return;
    if (own) kept_names.push_back(line.name);
    // Another action than a display (a sound, a mail) takes none of the displayed text.
    if (own && line.name == "ACTION" &&
        upper(trim_white_space(property_value(line.content))) != "DISPLAY")
      kept_names.push_back("DESCRIPTION");
    out.append(text);
  });
  depth = 0;
  for_each_line(written, [&](const Line& line) {
    if (line.name == "BEGIN") ++depth;
    if (line.name == "END") --depth;
    if (depth == 1 && line.name != "BEGIN" &&
        std::find(kept_names.begin(), kept_names.end(), line.name) == kept_names.end())
      out.append(written.substr(line.begin, line.end - line.begin));
  });
  return out + closing;
}

// The text a SUMMARY, LOCATION or DESCRIPTION line gives, as the reader reads it.
std::string property_text(std::string_view content) {
  std::string decoded;
  return unescape_ics_text(property_value(line_text(content, decoded)));
}

// The VEVENT as written, but each text (SUMMARY, LOCATION, DESCRIPTION) that the replaced one
// gives alike stays as it was written there, with its parameters (ALTREP, LANGUAGE).
std::string unedited_texts_kept(std::string_view written, std::string_view old) {
  const auto text_line = [](const Line& line) {
    return line.name == "SUMMARY" || line.name == "LOCATION" || line.name == "DESCRIPTION";
  };
  struct Text {
    std::string name;
    std::string_view bytes;
    std::string text;
  };
  std::vector<Text> texts;
  int depth = 0;
  for_each_line(old, [&](const Line& line) {
    if (line.name == "BEGIN") ++depth;
    if (line.name == "END") --depth;
    if (depth == 1 && text_line(line)) {
      texts.push_back(
          {line.name, old.substr(line.begin, line.end - line.begin), property_text(line.content)});
    }
  });
  std::string out;
  depth = 0;
  for_each_line(written, [&](const Line& line) {
    if (line.name == "BEGIN") ++depth;
    if (line.name == "END") --depth;
    auto same = texts.end();
    if (depth == 1 && text_line(line)) {
      const std::string text = property_text(line.content);
      same = std::find_if(texts.begin(), texts.end(), [&](const Text& old_text) {
        return old_text.name == line.name && old_text.text == text;
      });
    }
    out.append(same != texts.end() ? same->bytes
                                   : written.substr(line.begin, line.end - line.begin));
  });
  return out;
}

// The VEVENT as written, with what the replaced one held that the writer does not write: its
// other properties, its nested components, its first alarm's own lines (the reminder), and its
// texts' lines that the edit left alike.
std::string merge(std::string_view written_event, std::string_view old) {
  const std::string kept_texts = unedited_texts_kept(written_event, old);
  const std::string_view written = kept_texts;
  std::vector<std::string> edited(kEditedProperties.begin(), kEditedProperties.end());
  int depth = 0;
  for_each_line(written, [&](const Line& line) {
    if (line.name == "BEGIN") {
      ++depth;
    } else if (line.name == "END") {
      --depth;
    } else if (depth == 1) {
      edited.push_back(line.name);
    }
  });
  std::string kept;
  depth = 0;
  std::size_t nested_begin = 0;
  std::string_view first_alarm;
  std::string summary;
  std::string nested;
  for_each_line(old, [&](const Line& line) {
    if (line.name == "BEGIN") {
      if (++depth == 2) {
        nested_begin = line.begin;
        nested = line.value;
      }
    } else if (line.name == "END") {
      if (depth-- == 2) {
        const std::string_view component = old.substr(nested_begin, line.end - nested_begin);
        if (nested == "VALARM" && first_alarm.empty()) {
          first_alarm = component;
        } else {
          kept.append(component);
        }
      }
    } else if (depth == 1 && line.name == "SUMMARY") {
      summary = std::string(property_value(line.content));
    } else if (depth == 1 && std::find(edited.begin(), edited.end(), line.name) == edited.end()) {
      kept.append(old.substr(line.begin, line.end - line.begin));
    }
  });
  std::string out(written);
  // The writer writes the reminder as one VALARM, each line ending with CR LF.
  constexpr std::string_view kAlarmEnd = "END:VALARM\r\n";
  const std::size_t alarm = out.find("BEGIN:VALARM\r\n");
  const std::size_t alarm_end = out.find(kAlarmEnd, alarm);
  if (!first_alarm.empty() && alarm != std::string::npos && alarm_end != std::string::npos) {
    const std::size_t length = alarm_end + kAlarmEnd.size() - alarm;
    out.replace(alarm, length, merged_alarm(out.substr(alarm, length), first_alarm, summary));
  }
  // The writer ends the component with "END:VEVENT" and CR LF.
  const std::size_t end = out.rfind("END:VEVENT");
  if (end == std::string::npos) return out;
  out.insert(end, kept);
  return out;
}

bool same_key(const Event& stored, const std::string& uid,
              const std::optional<Instant>& recurrence_id) {
  return stored.uid == uid && stored.recurrenceId == recurrence_id;
}

}  // namespace

IcsDocument::IcsDocument(std::string_view text) {
  // Each event reads in the whole calendar's context: its maker and its zones.
  std::string unfolded(text);
  const auto lines = unfold_ics_in_place(unfolded);
  CalendarContext context(lines);
  std::vector<std::string> stack;
  std::optional<std::size_t> level;  // the stack index of the open top-level component
  std::size_t begin = 0;             // where that component begins
  std::size_t chunk = 0;             // the start of the text not yet in a piece
  for_each_line(text, [&](const Line& line) {
    if (line.name == "BEGIN") {
      if (!level && line.value != "VCALENDAR") {
        add_text(text.substr(chunk, line.begin - chunk));
        chunk = begin = line.begin;
        level = stack.size();
      }
      stack.push_back(line.value);
      return;
    }
    if (line.name != "END") return;
    const auto found = std::find(stack.rbegin(), stack.rend(), line.value);
    if (found == stack.rend()) return;
    const auto index = static_cast<std::size_t>(stack.rend() - found) - 1;
    stack.resize(index);
    if (level && index == *level) {
      add_component(line.value, text.substr(begin, line.end - begin), context);
      chunk = line.end;
      level.reset();
      return;
    }
    // An END that closes what encloses an unfinished component: the component stays text.
    if (level && index < *level) level.reset();
    if (!level && line.value == "VCALENDAR") {
      add_text(text.substr(chunk, line.begin - chunk));
      chunk = line.begin;
      m_insert_at = m_pieces.size();
    }
  });
  add_text(text.substr(chunk));
  // Events without UID get distinct ids, as when the whole calendar is read.
  std::vector<Event*> events;
  std::vector<std::size_t> derived;
  for (Piece& piece : m_pieces) {
    if (!piece.event) continue;
    if (piece.derived_uid) derived.push_back(events.size());
    events.push_back(&*piece.event);
  }
  distinguish_derived_uids(events, derived);
}

void IcsDocument::add_text(std::string_view text) {
  if (!text.empty()) m_pieces.push_back({std::string(text), {}, std::nullopt, false, std::nullopt});
}

void IcsDocument::add_component(std::string_view name, std::string_view text,
                                CalendarContext& context) {
  Piece piece{std::string(text), std::string(name), std::nullopt, false, std::nullopt};
  if (name == "VEVENT") {
    ParsedCalendar parsed = parse_ics(text, context);
    if (parsed.events.size() == 1) {
      piece.event = std::move(parsed.events.front());
      piece.derived_uid = !parsed.derived.empty();
    }
  } else if (name == "VTIMEZONE") {
    piece.tzid = zone_id(text);
  }
  m_pieces.push_back(std::move(piece));
}

std::vector<Event> IcsDocument::events() const {
  std::vector<Event> out;
  for (const Piece& piece : m_pieces) {
    if (piece.event) out.push_back(*piece.event);
  }
  return out;
}

void IcsDocument::upsert(const Event& event, std::string_view written) {
  const bool blank = std::all_of(m_pieces.begin(), m_pieces.end(), [this](const Piece& piece) {
    std::string_view text = piece.text;
    if (&piece == &m_pieces.front() && text.starts_with(kByteOrderMark)) {
      text.remove_prefix(kByteOrderMark.size());
    }
    return trim_white_space(text).empty();
  });
  if (blank) {
    *this = IcsDocument(written);
    return;
  }
  const IcsDocument fresh(written);
  std::vector<Piece> added;
  for (const Piece& piece : fresh.m_pieces) {
    if (!piece.tzid) continue;
    const bool known = std::any_of(m_pieces.begin(), m_pieces.end(),
                                   [&piece](const Piece& own) { return own.tzid == piece.tzid; });
    if (!known) added.push_back(piece);
  }
  const auto written_event = std::find_if(fresh.m_pieces.begin(), fresh.m_pieces.end(),
                                          [](const Piece& piece) { return piece.event; });
  if (written_event == fresh.m_pieces.end()) return;
  Piece piece = *written_event;
  const auto old = std::find_if(m_pieces.begin(), m_pieces.end(), [&event](const Piece& own) {
    return own.event && same_key(*own.event, event.uid, event.recurrenceId);
  });
  if (old != m_pieces.end()) piece.text = merge(piece.text, old->text);
  added.push_back(std::move(piece));
  remove_exact(event.uid, event.recurrenceId);

  std::size_t at = m_insert_at.value_or(m_pieces.size());
  if (!m_insert_at && !m_pieces.empty() && !m_pieces.back().text.ends_with('\n')) {
    m_pieces.back().text += "\r\n";
  }
  m_pieces.insert(m_pieces.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  if (m_insert_at) *m_insert_at += added.size();
}

void IcsDocument::move_series_dates(const std::string& uid, const DateMove& move) {
  // The values are read as the events were: in the whole calendar's context, its zones.
  std::string all = text();
  const auto lines = unfold_ics_in_place(all);
  CalendarContext context(lines);
  for (Piece& own : m_pieces) {
    if (!own.event || own.event->uid != uid) continue;
    const bool override = own.event->recurrenceId.has_value();
    const std::string_view name = override ? "RECURRENCE-ID" : "RDATE";
    std::string moved;
    int depth = 0;
    for_each_line(own.text, [&](const Line& line) {
      const std::string_view bytes =
          std::string_view(own.text).substr(line.begin, line.end - line.begin);
      if (line.name == "BEGIN") ++depth;
      if (line.name == "END") --depth;
      if (depth == 1 && line.name == name) {
        const std::string changed = moved_date_line(
            line.content, context, move, override ? DateLine::Exception : DateLine::Occurrences);
        if (changed != line.content) {
          moved += fold_ics_lines(changed);
          return;
        }
      }
      moved.append(bytes);
    });
    ParsedCalendar parsed = parse_ics(moved, context);
    if (parsed.events.size() != 1) continue;
    own.text = std::move(moved);
    // An event without UID keeps the id it was found by, though its lines changed.
    parsed.events.front().uid = uid;
    own.event = std::move(parsed.events.front());
  }
}

void IcsDocument::remove(const std::string& uid) {
  remove_events([&uid](const Event& event) { return event.uid == uid; });
}

void IcsDocument::remove_exact(const std::string& uid,
                               const std::optional<Instant>& recurrence_id) {
  remove_events([&](const Event& event) { return same_key(event, uid, recurrence_id); });
}

void IcsDocument::remove_events(const std::function<bool(const Event&)>& which) {
  for (std::size_t i = m_pieces.size(); i-- > 0;) {
    if (m_pieces[i].event && which(*m_pieces[i].event)) {
      m_pieces.erase(m_pieces.begin() + static_cast<std::ptrdiff_t>(i));
      if (m_insert_at && *m_insert_at > i) --*m_insert_at;
    }
  }
}

std::string IcsDocument::text() const {
  std::string out;
  for (const Piece& piece : m_pieces) out += piece.text;
  return out;
}

}  // namespace ovmail::calendar
