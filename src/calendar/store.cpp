#include "calendar/store.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "calendar/ics_document.h"
#include "calendar/ics_reader.h"
#include "calendar/ics_writer.h"
#include "core/error.h"
#include "core/file_locks.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

constexpr std::string_view kNotSaved = "Agenda non enregistré : ";

// The calendar file for a change. Unlike load_calendar, a file that is there but cannot be
// read fails: writing the change would replace every event the user has with this one.
IcsDocument load_for_change(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return IcsDocument("");
  std::string reason;
  std::optional<std::string> text;
  if (!error)
    text = read_file(path, &reason, ZoneWorkStop::check);
  else
    reason = error.message();
  if (!text) {
    throw Error(std::string(kNotSaved) + "le fichier « calendar.ics » est illisible (" + reason +
                ") ; il est laissé tel quel");
  }
  return IcsDocument(*text);
}

void save(const std::filesystem::path& path, const IcsDocument& document) {
  create_private_dirs(path.parent_path());
  try {
    write_file_atomic(path, document.text());
  } catch (const Error& e) {
    throw Error(std::string(kNotSaved) + e.what());
  }
}

// Loads the file, changes it and writes it back, under the file's lock.
void change_file(const std::function<void(IcsDocument&)>& change) {
  const std::filesystem::path path = calendar_file_path();
  const FileLock lock(path);
  IcsDocument document = load_for_change(path);
  change(document);
  save(path, document);
}

}  // namespace

std::filesystem::path calendar_file_path() { return data_dir() / "calendar.ics"; }

std::vector<Event> load_calendar() {
  // The lines are unfolded within the file's own bytes: a calendar of megabytes is held twice
  // at most while it is read, its bytes and its events. The zones it defines keep their lines
  // there. The file is read, like its lines, under the thread's ZoneWorkStop.
  auto read = read_file(calendar_file_path(), nullptr, ZoneWorkStop::check);
  if (!read) return {};
  const auto text = std::make_shared<std::string>(std::move(*read));
  const auto lines = unfold_ics_in_place(*text);
  return parse_ics_lines(lines, text).events;
}

std::optional<Event> find_event(const std::vector<Event>& events, const std::string& uid,
                                const std::optional<Instant>& recurrence_id) {
  for (const Event& event : events) {
    if (event.uid == uid && event.recurrenceId == recurrence_id) return event;
  }
  return std::nullopt;
}

void upsert_event_in_store(Event event) {
  const std::string written = write_ics(std::nullopt, {event}, FileForm::CalendarFile);
  change_file([&](IcsDocument& document) { document.upsert(event, written); });
}

void upsert_series_in_store(Event series, const DateMove& move) {
  const std::string written = write_ics(std::nullopt, {series}, FileForm::CalendarFile);
  change_file([&](IcsDocument& document) {
    // The stored dates move first; the save then keeps the moved ones as it keeps any line.
    document.move_series_dates(series.uid, move);
    document.upsert(series, written);
  });
}

namespace {

// Each event with its text as the writer writes it, made before the file's lock is taken.
std::vector<std::pair<const Event*, std::string>> written_events(const std::vector<Event>& events) {
  std::vector<std::pair<const Event*, std::string>> out;
  for (const Event& event : events) {
    out.emplace_back(&event, write_ics(std::nullopt, {event}, FileForm::CalendarFile));
  }
  return out;
}

bool holds_key(const std::vector<Event>& events, const Event& event) {
  return std::any_of(events.begin(), events.end(), [&event](const Event& other) {
    return other.uid == event.uid && other.recurrenceId == event.recurrenceId;
  });
}

}  // namespace

void store_invitation_events(const std::vector<Event>& events) {
  const auto written = written_events(events);
  change_file([&](IcsDocument& document) {
    for (const Event& event : events) {
      if (event.recurrenceId) continue;
      for (const Event& stored : document.events()) {
        if (stored.uid == event.uid && stored.recurrenceId && !holds_key(events, stored)) {
          document.remove_exact(stored.uid, stored.recurrenceId);
        }
      }
    }
    for (const auto& [event, text] : written) document.upsert(*event, text);
  });
}

void upsert_events_in_store(const std::vector<Event>& events) {
  const auto written = written_events(events);
  change_file([&](IcsDocument& document) {
    for (const auto& [event, text] : written) document.upsert(*event, text);
  });
}

void remove_override_from_store(const std::string& uid, Instant recurrence_id) {
  change_file([&](IcsDocument& document) { document.remove_exact(uid, recurrence_id); });
}

void restore_events_in_store(const std::vector<Event>& changed, const std::vector<Event>& before) {
  const auto written = written_events(before);
  change_file([&](IcsDocument& document) {
    for (const Event& event : changed) {
      if (!holds_key(before, event)) document.remove_exact(event.uid, event.recurrenceId);
    }
    for (const auto& [event, text] : written) document.upsert(*event, text);
  });
}

void remove_event_from_store(const std::string& uid) {
  change_file([&](IcsDocument& document) { document.remove(uid); });
}

void emit_calendar_changed(platform::EventSink& events) { events.emit(kCalendarChanged, "null"); }

}  // namespace ovmail::calendar
