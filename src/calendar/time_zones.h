#pragma once

#include <date/date.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "calendar/event.h"

namespace date {
class time_zone;
}

// Wall-clock times and the zones that turn them into instants. The machine's zone is the one
// TZ names when it names a known zone, else the system's; it is used only at the edges
// (all-day dates, values without a zone, recurrence steps, French texts).
namespace ovmail::calendar {

using LocalTime = date::local_seconds;

// A span of time with one offset, and how a wall-clock time falls into a zone's spans: once,
// twice (the clocks went back: `first` is the earlier) or never (skipped: `first` is the span
// before the gap), as the zone database answers.
struct ZoneSpan {
  date::sys_seconds begin{};
  date::sys_seconds end{};
  std::chrono::seconds offset{};
};
struct LocalInfo {
  enum Result { unique, nonexistent, ambiguous };
  Result result = unique;
  ZoneSpan first;
  ZoneSpan second;
};

// While one lives, the zones worked out on its thread, and the series expanded there, obey
// `stop`: once it is requested they throw Stopped between two steps. A view, an invitation or
// a reminder pass sets its job's stop so; elsewhere nothing stops them.
class ZoneWorkStop {
 public:
  explicit ZoneWorkStop(std::stop_token stop);
  ~ZoneWorkStop();
  ZoneWorkStop(const ZoneWorkStop&) = delete;
  ZoneWorkStop& operator=(const ZoneWorkStop&) = delete;
  // Throws Stopped when the stop set on this thread was requested.
  static void check();

 private:
  std::stop_token m_outer;
};

class ZoneYears;

// A zone that a calendar defines for itself in a VTIMEZONE (RFC 5545 section 3.6.5), under a
// TZID that names no zone of the database: its offsets from one change to the next. The
// changes it lists are known at once; those its rules give are worked out for the weeks around
// a lookup, or for whole years when the change before or after it lies further, and kept with
// those of the other zones of the same reading (ZoneYears).
class DefinedZone {
 public:
  struct Change {
    date::sys_seconds at;
    std::chrono::seconds offset;  // from `at` on
    auto operator<=>(const Change&) const = default;
  };
  // The changes a zone's rules give on the days from `first` to `last`, both of one year (the
  // day of a change is that of its wall-clock time), sorted; `first_year` and `last_year` bound
  // the years they may fall in; the offsets they change to lie from `lowest` to `highest`.
  struct Rules {
    std::function<std::vector<Change>(date::local_days first, date::local_days last)> days;
    int first_year = 0;
    int last_year = -1;
    std::chrono::seconds lowest = -std::chrono::hours(30);
    std::chrono::seconds highest = std::chrono::hours(30);
  };
  // `lines` are the component's content lines, one after the other with an LF between them,
  // within the bytes `text` holds (the calendar's own, or a copy); `listed` holds changes in
  // any order; `before` holds until the first change. `years` keeps the worked-out years of
  // every zone of one reading; none: the zone's own.
  DefinedZone(std::string tzid, std::shared_ptr<const std::string> text, std::string_view lines,
              std::chrono::seconds before, std::vector<Change> listed, Rules rules,
              std::shared_ptr<ZoneYears> years = {});
  ~DefinedZone();
  DefinedZone(const DefinedZone&) = delete;
  DefinedZone& operator=(const DefinedZone&) = delete;

  const std::string& tzid() const { return m_tzid; }
  std::vector<std::string> lines() const;
  // Tells this definition apart from others of the same TZID: a digest of its lines but the
  // TZID's, made when first asked (views never ask).
  const std::string& fingerprint() const;
  ZoneSpan get_info(date::sys_seconds instant) const;
  // As the database's zones answer it: unique, repeated (the clocks went back) or skipped.
  LocalInfo get_info(LocalTime local) const;

 private:
  // The span of the instant; the years' lock held.
  ZoneSpan span_at(date::sys_seconds instant) const;
  // Every span from the one of `from` to the one of `to`, in order; the years' lock held.
  std::vector<ZoneSpan> spans_between(date::sys_seconds from, date::sys_seconds to) const;
  // The rules' changes of a year, or of its week `week` (0 to 52, from 1 January), worked out
  // once while kept; the years' lock held.
  const std::vector<Change>& rule_changes(int year, int week) const;
  const std::vector<Change>& rule_year(int year) const { return rule_changes(year, kWholeYear); }
  // The rules' changes of the days from `first` to `last` (of their wall-clock time): of the
  // years kept whole, else of the weeks that hold those days; the years' lock held. Returns
  // the first and last days of those weeks.
  std::pair<date::local_days, date::local_days> near_changes(
      date::local_days first, date::local_days last,
      std::vector<const std::vector<Change>*>& out) const;
  static constexpr int kWholeYear = -1;
  // Of sorted rule changes, what a lookup reads: each instant once (the larger offset holds)
  // and no change to the offset already in effect, unless a listed change comes between.
  void keep_changes_read(std::vector<Change>& changes) const;
  bool has_rules() const { return m_rules.first_year <= m_rules.last_year; }

  std::string m_tzid;
  std::shared_ptr<const std::string> m_text;
  std::string_view m_lines;
  mutable std::once_flag m_fingerprinted;
  mutable std::string m_fingerprint;
  std::chrono::seconds m_before;
  // The offsets the zone takes lie within these: a wall-clock time is the instant of one of
  // its spans between them.
  std::chrono::seconds m_lowest;
  std::chrono::seconds m_highest;
  std::vector<Change> m_listed;
  Rules m_rules;
  std::shared_ptr<ZoneYears> m_years;
  std::uint64_t m_id = 0;  // among the zones of m_years
  // The span last read, whatever years are kept since; the years' lock held.
  mutable ZoneSpan m_last;
};

// The years (or weeks) of rule changes that the zones of one reading (a calendar, an
// invitation) keep worked out, within one budget of changes for all of them: past it the least
// recently used year or week of any of them goes, and is worked out again when asked. Those
// that the lookup under way reads stay, even past the budget. One lookup runs at a time.
class ZoneYears {
 public:
  // Some 1.6 MB of changes, whatever the number of zones; a year or week without change
  // counting one, some 14 MB when none has any.
  static constexpr std::size_t kBudget = 100'000;
  explicit ZoneYears(std::size_t budget = kBudget) : m_budget(budget) {}
  ZoneYears(const ZoneYears&) = delete;
  ZoneYears& operator=(const ZoneYears&) = delete;

  // What is kept: the years and weeks, and the changes they hold. Both stay within the budget
  // but for what one lookup alone reads past it.
  struct Held {
    std::size_t entries = 0;
    std::size_t changes = 0;
  };
  Held held() const;

 private:
  friend class DefinedZone;
  struct Year {
    std::uint64_t zone;
    int year;
    int week;  // DefinedZone::kWholeYear for the whole year
    std::vector<DefinedZone::Change> changes;
    std::uint64_t used;  // the last lookup that read it
  };

  mutable std::mutex m_mutex;
  std::size_t m_budget;
  // A year or week counts its changes, and one when it has none: those without change are
  // kept too.
  static std::size_t weight(const std::vector<DefinedZone::Change>& changes) {
    return changes.empty() ? 1 : changes.size();
  }

  std::size_t m_kept = 0;      // the weight of the years in m_order
  std::uint64_t m_lookup = 0;  // the lookup under way, counted from the first
  std::uint64_t m_zones = 0;   // ids given to zones
  std::list<Year> m_order;     // the most recently used first
  std::map<std::tuple<std::uint64_t, int, int>, std::list<Year>::iterator> m_index;
};

// A zone of the database or one a calendar defines; empty: none.
class Zone {
 public:
  Zone() = default;
  Zone(const date::time_zone* zone) : m_database(zone) {}  // NOLINT: a zone of the database
  explicit Zone(std::shared_ptr<const DefinedZone> zone) : m_defined(std::move(zone)) {}

  explicit operator bool() const { return m_database != nullptr || m_defined != nullptr; }
  const date::time_zone* database() const { return m_database; }
  const std::shared_ptr<const DefinedZone>& defined() const { return m_defined; }
  // The zone's name, or the TZID of a defined zone.
  std::string name() const;
  LocalInfo get_info(LocalTime local) const;
  LocalTime to_local(date::sys_seconds instant) const;

  bool operator==(const Zone& other) const {
    return m_database == other.m_database && m_defined == other.m_defined;
  }

 private:
  const date::time_zone* m_database = nullptr;
  std::shared_ptr<const DefinedZone> m_defined;
};

// The machine's local zone; UTC when none can be found.
const date::time_zone* local_zone();

// The zone of the database that a TZID names exactly (leading "/" dropped), or nothing. The
// name is only looked up among the zones the database lists, never opened as a path.
const date::time_zone* database_zone(std::string_view tzid);

// The zone an iCalendar TZID names: an IANA name, else a known Windows name (whole) or the
// display label of a Windows program; nothing otherwise.
const date::time_zone* zone_for_tzid(std::string_view tzid);

// The instant of a wall-clock time in `zone`: a repeated time gives the earlier instant, a
// skipped one gives nothing.
std::optional<Instant> zone_to_utc(const Zone& zone, LocalTime local);

// The same in the local zone, a skipped time being read as if it were UTC.
Instant local_to_utc(LocalTime local);

// Many wall-clock times in a row, in the local zone or a given one, as a series steps them: a
// skipped time takes the offset before the gap (02:30 on the day of the spring change is 03:30
// summer time), as RFC 5545 reads it. A time that lies well inside the span of the previous
// one's offset takes that offset without a look-up.
class LocalToUtc {
 public:
  LocalToUtc();
  explicit LocalToUtc(Zone zone);
  Instant operator()(LocalTime local);

 private:
  Zone m_zone;
  // The span in which m_offset holds with no change of offset within two days of the time;
  // empty at first.
  date::sys_seconds m_safe_begin{};
  date::sys_seconds m_safe_end{};
  std::chrono::seconds m_offset{};
};

// The wall-clock time of an instant in the local zone (whole seconds, rounded down).
LocalTime to_local(Instant instant);

}  // namespace ovmail::calendar
