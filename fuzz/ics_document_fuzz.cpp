// Any bytes as a calendar file, then its first event saved back changed and removed: no crash,
// no sanitizer report, no hang, and a file that nothing changed is written back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "calendar/ics_document.h"
#include "calendar/ics_writer.h"

namespace {

const bool kZone = [] {
  ::setenv("TZ", "Europe/Paris", 1);
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovmail::calendar;
  const std::string text(reinterpret_cast<const char*>(data), size);
  IcsDocument document(text);
  if (document.text() != text) std::abort();
  const auto events = document.events();
  Event event = events.empty() ? Event{} : events.front();
  if (events.empty()) event.uid = "new@ovmail";
  event.summary = "changé";
  document.upsert(event, write_ics(std::nullopt, {event}, FileForm::CalendarFile));
  const IcsDocument again(document.text());
  (void)again.events();
  document.remove(event.uid);
  (void)document.text();
  return 0;
}
