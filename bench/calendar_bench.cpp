// The calendar's costs the user waits for: `cal_between` over one year (it runs when the
// calendar window opens and at each change of view; goal under 10 ms) with 500 events of which
// 200 recur, file read and JSON answer included; and reading a calendar.ics of 5,000 events,
// with the peak of the memory it holds while reading; a month's view of those 500 events beside
// the same view once an accepted invitation brought a zone that lists 200,000 changes, or one
// whose 120 rules change the offset on every day, and the answer that stores such an
// invitation; the invitation banner of a mail whose zone changes every day; the month view and
// the banner of a file or an invitation of hundreds of such zones.
// Run: build/bench/calendar_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <nlohmann/json.hpp>

#include "calendar/flipping_zone.h"
#include "calendar/ics_reader.h"
#include "calendar/ics_writer.h"
#include "calendar/invitations.h"
#include "calendar/listed_zone.h"
#include "calendar/many_zones.h"
#include "calendar/recurrence.h"
#include "calendar/store.h"
#include "core/files.h"
#include "mail/engine.h"
#include "mime/message.h"

namespace fs = std::filesystem;
using namespace ovmail;
using namespace ovmail::calendar;
using namespace std::chrono;

// Bytes held by the program's allocations, now and at their peak since the last reset.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// These replace the global allocation functions; GCC takes the malloc/free pairing inside them
// for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

const Instant kYear = Instant{date::sys_days{date::year{2025} / 1 / 1}};

// 500 events over 2025 (and some series begun years before): 300 single events, 200 series of
// every frequency, with counts, ends, exclusions and attendees.
std::vector<Event> sample_events(int count, int recurring) {
  std::vector<Event> events;
  const char* rules[] = {"FREQ=DAILY",
                         "FREQ=WEEKLY;BYDAY=MO,WE,FR",
                         "FREQ=WEEKLY",
                         "FREQ=MONTHLY",
                         "FREQ=YEARLY",
                         "FREQ=DAILY;COUNT=400",
                         "FREQ=WEEKLY;INTERVAL=2;UNTIL=20251201T000000Z"};
  for (int i = 0; i < count; ++i) {
    Event event;
    event.uid = "event-" + std::to_string(i) + "@ovmail";
    event.summary = "Réunion d'équipe numéro " + std::to_string(i);
    event.location = i % 3 ? "Salle " + std::to_string(i % 12) : "";
    event.description = i % 4 ? "Ordre du jour :\n- point 1\n- point 2" : "";
    const bool recurs = i < recurring;
    // Series begin up to three years before the year shown; single events within it.
    const auto offset = recurs ? -hours(24 * (i * 5 % 1000)) : hours(24 * (i * 7 % 365));
    event.start = kYear + offset + hours(8 + i % 9);
    event.end = event.start + minutes(30 + 30 * (i % 3));
    if (recurs) {
      event.rrule = rules[i % 7];
      event.exdates = {event.start + hours(24 * 14)};
    }
    if (i % 5 == 0) {
      event.organizerEmail = "chef@example.org";
      event.attendees = {{"moi@example.org", "Moi", "ACCEPTED"},
                         {"autre@example.org", "", "NEEDS-ACTION"}};
    }
    events.push_back(std::move(event));
  }
  return events;
}

struct Home {
  Home() {
    std::string pattern = (fs::temp_directory_path() / "ovmail-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
    ::setenv("HOME", path.c_str(), 1);
    ::setenv("TZ", "Europe/Paris", 1);
  }
  ~Home() { fs::remove_all(path); }
  fs::path path;
};

void BM_CalBetweenOneYear(benchmark::State& state) {
  Home home;
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(),
                    write_ics(std::nullopt, sample_events(500, 200), FileForm::CalendarFile));
  const std::int64_t from = duration_cast<milliseconds>(kYear.time_since_epoch()).count();
  const std::int64_t to = from + 365LL * 86400 * 1000;
  std::size_t answered = 0;
  for (auto _ : state) {
    const std::string answer = cal_between(from, to, {"moi@example.org"});
    answered = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["answer_MiB"] = static_cast<double>(answered) / (1 << 20);
}
BENCHMARK(BM_CalBetweenOneYear)->Unit(benchmark::kMillisecond);

// The expansion alone, without the file and the JSON.
void BM_ExpandOneYear(benchmark::State& state) {
  ::setenv("TZ", "Europe/Paris", 1);
  const auto events = sample_events(500, 200);
  for (auto _ : state) {
    benchmark::DoNotOptimize(expand_events(events, kYear, kYear + hours(24 * 365), {}));
  }
}
BENCHMARK(BM_ExpandOneYear)->Unit(benchmark::kMillisecond);

// The answer's JSON alone, built and written.
void BM_AnswerJsonOneYear(benchmark::State& state) {
  ::setenv("TZ", "Europe/Paris", 1);
  const auto occurrences =
      expand_events(sample_events(500, 200), kYear, kYear + hours(24 * 365), {});
  for (auto _ : state) benchmark::DoNotOptimize(occurrences_json_text(occurrences));
  state.counters["occurrences"] = static_cast<double>(occurrences.size());
}
BENCHMARK(BM_AnswerJsonOneYear)->Unit(benchmark::kMillisecond);

// March 2025 as the month view asks it, file read and JSON answer included, with the peak of
// memory one view holds: the 500 events alone (0), and beside them the invitation above,
// stored as the answer stores it (1, 2, 3).
// An invitation whose zone lists 200,000 changes: as the dates of two observances (1), or as
// 200,000 observances (2), a weekly series; or whose 120 rules change the offset on every day
// (3), a daily series.
mime::Message zone_invitation_mail(std::int64_t form) {
  const auto listing = form == 1 ? testing::Listing::Dates : testing::Listing::Observances;
  const std::string tzid = "Horaire de l'atelier";
  auto message = mime::Message::parse(
      "From: alice@example.org\r\nTo: moi@example.org\r\nSubject: Atelier\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n"
      "BEGIN:VCALENDAR\r\nPRODID:-//Autre//EN\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\n" +
      (form == 3 ? testing::flipping_zone(tzid) : testing::listed_zone(tzid, 200'000, listing)) +
      "BEGIN:VEVENT\r\nUID:atelier@example.org\r\nDTSTAMP:20250101T000000Z\r\n"
      "DTSTART;TZID=" +
      tzid + ":20240902T090000\r\nDURATION:PT1H\r\nRRULE:FREQ=" + (form == 3 ? "DAILY" : "WEEKLY") +
      "\r\nSUMMARY:Atelier\r\nORGANIZER:mailto:alice@example.org\r\n"
      "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:moi@example.org\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n");
  if (!message) std::abort();
  return std::move(*message);
}

Event listed_zone_invitation(std::int64_t form) {
  const auto found = find_invitation(zone_invitation_mail(form));
  if (!found) std::abort();
  return found->event;
}

void store_sample_calendar() {
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(calendar_file_path(),
                    write_ics(std::nullopt, sample_events(500, 200), FileForm::CalendarFile));
}

void BM_MonthView(benchmark::State& state) {
  Home home;
  store_sample_calendar();
  if (state.range(0) != 0) store_invitation_events({listed_zone_invitation(state.range(0))});
  const Instant march{date::sys_days{date::year{2025} / 3 / 1}};
  const std::int64_t from = duration_cast<milliseconds>(march.time_since_epoch()).count();
  const std::int64_t to = from + 31LL * 86400 * 1000;
  std::size_t peak = 0;
  std::size_t answered = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak = before;
    const std::string answer = cal_between(from, to, {"moi@example.org"});
    answered = answer.size();
    benchmark::DoNotOptimize(answer.data());
    peak = std::max(peak, g_peak.load() - before);
  }
  std::error_code error;
  state.counters["file_MiB"] =
      static_cast<double>(fs::file_size(calendar_file_path(), error)) / (1 << 20);
  state.counters["answer_KiB"] = static_cast<double>(answered) / 1024;
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_MonthView)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// The answer that stores the invitation above beside the 500 events: its zone written into the
// file with its own observances, the file rewritten; with the peak of memory it holds.
void BM_StoreListedZoneInvitation(benchmark::State& state) {
  Home home;
  const Event event = listed_zone_invitation(state.range(0));
  std::size_t peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store_sample_calendar();
    state.ResumeTiming();
    const std::size_t before = g_live.load();
    g_peak = before;
    store_invitation_events({event});
    peak = std::max(peak, g_peak.load() - before);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_StoreListedZoneInvitation)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The banner of an invitation in a mail once fetched (the `invitation` command): the mail's
// calendar read, the stored calendar of 500 events looked at, the dates described; the zone
// of the mail changes the offset on every day (3). With the peak of memory it holds.
// Reads the banner of `message` for the account "moi@example.org" beside the stored calendar
// of 500 events, with the peak of memory it holds.
void time_banner(benchmark::State& state, const mime::Message& message) {
  store_sample_calendar();
  mail::Engine engine;
  settings::Account account;
  account.id = "a1";
  account.email = "moi@example.org";
  engine.rebuild({account}, {});
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak = before;
    const Json banner = invitation_info(engine, "a1", message);
    if (banner.is_null()) std::abort();
    peak = std::max(peak, g_peak.load() - before);
  }
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_InvitationBanner(benchmark::State& state) {
  Home home;
  time_banner(state, zone_invitation_mail(state.range(0)));
}
BENCHMARK(BM_InvitationBanner)->Arg(3)->Unit(benchmark::kMillisecond);

// A file of another program with 200 or 400 zones of its own, each changing the offset on every
// day by 140 rules, and a daily series in each: March 2025 as the month view asks it (file read
// and JSON answer included), against the same series in a zone of the database (second
// argument 0); with the peak of memory one view holds.
void BM_ManyZonesMonthView(benchmark::State& state) {
  Home home;
  create_private_dirs(calendar_file_path().parent_path());
  write_file_atomic(
      calendar_file_path(),
      testing::many_zones_calendar(static_cast<int>(state.range(0)), state.range(1) != 0));
  const Instant march{date::sys_days{date::year{2025} / 3 / 1}};
  const std::int64_t from = duration_cast<milliseconds>(march.time_since_epoch()).count();
  const std::int64_t to = from + 31LL * 86400 * 1000;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak = before;
    const std::string answer = cal_between(from, to, {"moi@example.org"});
    benchmark::DoNotOptimize(answer.data());
    peak = std::max(peak, g_peak.load() - before);
  }
  std::error_code error;
  state.counters["file_MiB"] =
      static_cast<double>(fs::file_size(calendar_file_path(), error)) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_ManyZonesMonthView)->ArgsProduct({{200, 400}, {0, 1}})->Unit(benchmark::kMillisecond);

// The banner of an invitation that carries those zones, a series and its occurrences each moved
// to its own zone, beside the stored calendar of 500 events; against the same invitation in a
// zone of the database (second argument 0). With the peak of memory it holds.
void BM_ManyZonesInvitationBanner(benchmark::State& state) {
  Home home;
  auto message = mime::Message::parse(
      "From: alice@example.org\r\nTo: moi@example.org\r\nSubject: Atelier\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n" +
      testing::many_zones_calendar(static_cast<int>(state.range(0)), state.range(1) != 0, true));
  if (!message) std::abort();
  time_banner(state, *message);
}
BENCHMARK(BM_ManyZonesInvitationBanner)
    ->ArgsProduct({{200, 400}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_Read5000Events(benchmark::State& state) {
  ::setenv("TZ", "Europe/Paris", 1);
  const std::string text =
      write_ics(std::nullopt, sample_events(5000, 2000), FileForm::CalendarFile);
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak = before;
    const ParsedCalendar parsed = parse_ics(text);
    benchmark::DoNotOptimize(parsed.events.data());
    peak = std::max(peak, g_peak.load() - before);
  }
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_Read5000Events)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
