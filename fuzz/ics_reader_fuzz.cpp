// Any bytes through the iCalendar reader, then the events it found through the writer, the
// reader again and the recurrence expansion: no crash, no sanitizer report, no hang; written
// lines stay within 75 octets and read back as the same number of events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "calendar/ics_reader.h"
#include "calendar/ics_writer.h"
#include "calendar/recurrence.h"

namespace {

const bool kZone = [] {
  ::setenv("TZ", "Europe/Paris", 1);
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ovmail::calendar;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ParsedCalendar parsed = parse_ics(text);
  const std::string written =
      write_ics(parsed.method.empty() ? std::nullopt : std::optional(parsed.method), parsed.events,
                FileForm::CalendarFile);
  std::size_t line_start = 0;
  while (line_start < written.size()) {
    const std::size_t end = written.find("\r\n", line_start);
    if (end == std::string::npos || end - line_start > 75) std::abort();
    line_start = end + 2;
  }
  if (parse_ics(written).events.size() != parsed.events.size()) std::abort();
  const Instant from = parse_instant("2024-01-01T00:00:00Z").value();
  const Instant to = parse_instant("2026-01-01T00:00:00Z").value();
  (void)expand_events(parsed.events, from, to, {"me@example.org"});
  return 0;
}
