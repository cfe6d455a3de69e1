#include "calendar/store.h"

#include <algorithm>
#include <system_error>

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

// The stored events for a change. Unlike load_calendar, a file that is there but cannot be
// read fails: writing the change would replace every event the user has with this one.
std::vector<Event> load_for_change(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  std::string reason;
  std::optional<std::string> text;
  if (!error)
    text = read_file(path, &reason);
  else
    reason = error.message();
  if (text && !is_valid_utf8(*text)) reason = "texte UTF-8 invalide";
  if (!text || !is_valid_utf8(*text)) {
    throw Error(std::string(kNotSaved) + "le fichier « calendar.ics » est illisible (" + reason +
                ") ; il est laissé tel quel");
  }
  return parse_ics(*text).events;
}

void save(const std::filesystem::path& path, const std::vector<Event>& events) {
  create_private_dirs(path.parent_path());
  try {
    write_file_atomic(path, write_ics(std::nullopt, events, FileForm::CalendarFile));
  } catch (const Error& e) {
    throw Error(std::string(kNotSaved) + e.what());
  }
}

void remove_uid(std::vector<Event>& events, const std::string& uid) {
  std::erase_if(events, [&uid](const Event& event) { return event.uid == uid; });
}

}  // namespace

std::filesystem::path calendar_file_path() { return data_dir() / "calendar.ics"; }

std::vector<Event> load_calendar() {
  auto text = read_file(calendar_file_path());
  if (!text || !is_valid_utf8(*text)) return {};
  return parse_ics(*text).events;
}

void upsert_event_in_store(Event event) {
  const std::filesystem::path path = calendar_file_path();
  const FileLock lock(path);
  std::vector<Event> events = load_for_change(path);
  remove_uid(events, event.uid);
  events.push_back(std::move(event));
  save(path, events);
}

void remove_event_from_store(const std::string& uid) {
  const std::filesystem::path path = calendar_file_path();
  const FileLock lock(path);
  std::vector<Event> events = load_for_change(path);
  remove_uid(events, uid);
  save(path, events);
}

void emit_calendar_changed(platform::EventSink& events) { events.emit(kCalendarChanged, "null"); }

}  // namespace ovmail::calendar
