#include "calendar/time_zones.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "calendar/event.h"
#include "core/async.h"
#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;

// Windows zone identifiers, matched whole: many contain another's name ("AUS Eastern Standard
// Time", "US Mountain Standard Time").
constexpr std::array<std::pair<std::string_view, std::string_view>, 48> kWindowsZones = {{
    {"romance standard time", "Europe/Paris"},
    {"w. europe standard time", "Europe/Berlin"},
    {"central europe standard time", "Europe/Budapest"},
    {"central european standard time", "Europe/Warsaw"},
    {"gmt standard time", "Europe/London"},
    {"greenwich standard time", "Atlantic/Reykjavik"},
    {"e. europe standard time", "Europe/Chisinau"},
    {"fle standard time", "Europe/Kiev"},
    {"gtb standard time", "Europe/Bucharest"},
    {"russian standard time", "Europe/Moscow"},
    {"turkey standard time", "Europe/Istanbul"},
    {"israel standard time", "Asia/Jerusalem"},
    {"egypt standard time", "Africa/Cairo"},
    {"morocco standard time", "Africa/Casablanca"},
    {"w. central africa standard time", "Africa/Lagos"},
    {"south africa standard time", "Africa/Johannesburg"},
    {"arabian standard time", "Asia/Dubai"},
    {"eastern standard time", "America/New_York"},
    {"us eastern standard time", "America/Indiana/Indianapolis"},
    {"central standard time", "America/Chicago"},
    {"central standard time (mexico)", "America/Mexico_City"},
    {"canada central standard time", "America/Regina"},
    {"mountain standard time", "America/Denver"},
    {"mountain standard time (mexico)", "America/Mazatlan"},
    {"us mountain standard time", "America/Phoenix"},
    {"pacific standard time", "America/Los_Angeles"},
    {"pacific standard time (mexico)", "America/Tijuana"},
    {"alaskan standard time", "America/Anchorage"},
    {"hawaiian standard time", "Pacific/Honolulu"},
    {"atlantic standard time", "America/Halifax"},
    {"newfoundland standard time", "America/St_Johns"},
    {"sa pacific standard time", "America/Bogota"},
    {"pacific sa standard time", "America/Santiago"},
    {"e. south america standard time", "America/Sao_Paulo"},
    {"china standard time", "Asia/Shanghai"},
    {"tokyo standard time", "Asia/Tokyo"},
    {"korea standard time", "Asia/Seoul"},
    {"singapore standard time", "Asia/Singapore"},
    {"india standard time", "Asia/Kolkata"},
    {"aus eastern standard time", "Australia/Sydney"},
    {"aus central standard time", "Australia/Darwin"},
    {"cen. australia standard time", "Australia/Adelaide"},
    {"e. australia standard time", "Australia/Brisbane"},
    {"w. australia standard time", "Australia/Perth"},
    {"tasmania standard time", "Australia/Hobart"},
    {"new zealand standard time", "Pacific/Auckland"},
    {"chatham islands standard time", "Pacific/Chatham"},
    {"central pacific standard time", "Pacific/Guadalcanal"},
}};

// Words of the display names that Windows programs put in a TZID ("(UTC+01:00) Amsterdam,
// Berlin, Berne, Rome, Stockholm, Vienne"), in English and French.
constexpr std::array<std::pair<std::string_view, std::string_view>, 65> kLabelWords = {{
    {"brussels", "Europe/Paris"},
    {"bruxelles", "Europe/Paris"},
    {"paris", "Europe/Paris"},
    {"amsterdam", "Europe/Berlin"},
    {"berlin", "Europe/Berlin"},
    {"belgrade", "Europe/Budapest"},
    {"budapest", "Europe/Budapest"},
    {"prague", "Europe/Budapest"},
    {"sarajevo", "Europe/Warsaw"},
    {"warsaw", "Europe/Warsaw"},
    {"varsovie", "Europe/Warsaw"},
    {"dublin", "Europe/London"},
    {"london", "Europe/London"},
    {"londres", "Europe/London"},
    {"lisbon", "Europe/London"},
    {"athens", "Europe/Bucharest"},
    {"athènes", "Europe/Bucharest"},
    {"bucharest", "Europe/Bucharest"},
    {"bucarest", "Europe/Bucharest"},
    {"helsinki", "Europe/Kiev"},
    {"moscow", "Europe/Moscow"},
    {"moscou", "Europe/Moscow"},
    {"istanbul", "Europe/Istanbul"},
    {"jerusalem", "Asia/Jerusalem"},
    {"jérusalem", "Asia/Jerusalem"},
    {"casablanca", "Africa/Casablanca"},
    {"cairo", "Africa/Cairo"},
    {"le caire", "Africa/Cairo"},
    {"reykjavik", "Atlantic/Reykjavik"},
    {"west central africa", "Africa/Lagos"},
    {"eastern time", "America/New_York"},
    {") est (", "America/New_York"},
    {"central time", "America/Chicago"},
    {") centre (", "America/Chicago"},
    {"mountain time", "America/Denver"},
    {"montagnes rocheuses", "America/Denver"},
    {"pacific time", "America/Los_Angeles"},
    {") pacifique (", "America/Los_Angeles"},
    {"arizona", "America/Phoenix"},
    {"alaska", "America/Anchorage"},
    {"hawaii", "Pacific/Honolulu"},
    {"hawaï", "Pacific/Honolulu"},
    {"atlantic time", "America/Halifax"},
    {"newfoundland", "America/St_Johns"},
    {"terre-neuve", "America/St_Johns"},
    {"santiago", "America/Santiago"},
    {"brasilia", "America/Sao_Paulo"},
    {"abu dhabi", "Asia/Dubai"},
    {"new delhi", "Asia/Kolkata"},
    {"beijing", "Asia/Shanghai"},
    {"pékin", "Asia/Shanghai"},
    {"tokyo", "Asia/Tokyo"},
    {"seoul", "Asia/Seoul"},
    {"séoul", "Asia/Seoul"},
    {"singapore", "Asia/Singapore"},
    {"singapour", "Asia/Singapore"},
    {"sydney", "Australia/Sydney"},
    {"brisbane", "Australia/Brisbane"},
    {"adelaide", "Australia/Adelaide"},
    {"hobart", "Australia/Hobart"},
    {"auckland", "Pacific/Auckland"},
    {"chatham", "Pacific/Chatham"},
    {"samoa", "Pacific/Apia"},
    {"coordinated universal time", "UTC"},
    {"temps universel coordonné", "UTC"},
}};

// Zones of the offsets that are no whole number of hours, for labels no word of which is known.
constexpr std::array<std::pair<int, std::string_view>, 8> kPartHourZones = {{
    {210, "Asia/Tehran"},
    {270, "Asia/Kabul"},
    {330, "Asia/Kolkata"},
    {345, "Asia/Kathmandu"},
    {390, "Asia/Yangon"},
    {525, "Australia/Eucla"},
    {570, "Australia/Darwin"},
    {-570, "Pacific/Marquesas"},
}};

// Zone names are short words of letters, digits and "_+-" joined by "/"; anything else (a
// ".." component, a NUL, a long text) cannot name a zone and is not looked up.
bool plausible_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '+' || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

const date::time_zone* find_zone(std::string_view name) {
  if (!plausible_zone_name(name)) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const date::time_zone* utc_zone() {
  static const date::time_zone* zone = find_zone("UTC");
  return zone;
}

const date::time_zone* system_zone() {
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return utc_zone();
  }
}

// The offset in minutes of a label "(UTC+01:00) ..." or "(GMT-05:00) ..." ("(UTC) ..." is 0).
std::optional<int> label_offset(std::string_view label) {
  if (label.starts_with('"')) label.remove_prefix(1);
  if (!label.starts_with("(utc") && !label.starts_with("(gmt")) return std::nullopt;
  label.remove_prefix(4);
  if (label.starts_with(')')) return 0;
  int hours = 0;
  int minutes = 0;
  if (label.size() < 7 || (label[0] != '+' && label[0] != '-') ||
      !read_fixed_digits(label, 1, 2, hours) || label[3] != ':' ||
      !read_fixed_digits(label, 4, 2, minutes) || label[6] != ')' || hours > 14 || minutes > 59) {
    return std::nullopt;
  }
  return (hours * 60 + minutes) * (label[0] == '-' ? -1 : 1);
}

// The zone a label names by one of its words, when that zone has the label's offset in winter
// or in summer; else a zone of that fixed offset.
const date::time_zone* zone_of_label(std::string_view label, int offset_minutes) {
  const auto has_offset = [offset_minutes](const date::time_zone* zone) {
    for (unsigned month : {1u, 7u}) {
      const date::sys_days day{date::year{2025} / month / 1};
      if (zone->get_info(day).offset == minutes(offset_minutes)) return true;
    }
    return false;
  };
  for (const auto& [word, iana] : kLabelWords) {
    if (label.find(word) == std::string_view::npos) continue;
    const date::time_zone* zone = find_zone(iana);
    if (zone != nullptr && has_offset(zone)) return zone;
  }
  if (offset_minutes % 60 == 0) {
    // The Etc zones count their offsets the other way round: Etc/GMT-1 is one hour ahead.
    const int hours = offset_minutes / 60;
    if (hours == 0) return find_zone("UTC");
    return find_zone(std::string("Etc/GMT") + (hours > 0 ? "-" : "+") +
                     std::to_string(hours > 0 ? hours : -hours));
  }
  for (const auto& [minutes, iana] : kPartHourZones) {
    if (minutes == offset_minutes) return find_zone(iana);
  }
  return nullptr;
}

}  // namespace

const date::time_zone* local_zone() {
  // Looked up again only when TZ changes, which tests do.
  thread_local std::string cached_tz = "\x01";
  thread_local const date::time_zone* cached = nullptr;
  const char* tz = std::getenv("TZ");
  const std::string_view value = tz == nullptr ? std::string_view("\x02") : std::string_view(tz);
  if (cached != nullptr && value == cached_tz) return cached;
  const date::time_zone* zone = nullptr;
  if (tz != nullptr) zone = find_zone(value.starts_with(':') ? value.substr(1) : value);
  if (zone == nullptr) zone = system_zone();
  if (zone == nullptr) zone = utc_zone();
  cached_tz = std::string(value);
  cached = zone;
  return zone;
}

const date::time_zone* database_zone(std::string_view tzid) {
  std::string_view name = trim_white_space(tzid);
  while (name.starts_with('/')) name.remove_prefix(1);
  return find_zone(name);
}

const date::time_zone* zone_for_tzid(std::string_view tzid) {
  if (const date::time_zone* zone = database_zone(tzid)) return zone;
  std::string_view name = trim_white_space(tzid);
  while (name.starts_with('/')) name.remove_prefix(1);
  const std::string lower = ascii_lower(name);
  if (auto minutes = label_offset(lower)) return zone_of_label(lower, *minutes);
  for (const auto& [windows, iana] : kWindowsZones) {
    if (lower == windows) return find_zone(iana);
  }
  // Older programs name Paris alone, or among other cities without an offset.
  if (lower.find("paris") != std::string::npos) return find_zone("Europe/Paris");
  return nullptr;
}

std::optional<Instant> zone_to_utc(const Zone& zone, LocalTime local) {
  if (!zone) return std::nullopt;
  const LocalInfo info = zone.get_info(local);
  if (info.result == LocalInfo::nonexistent) return std::nullopt;
  return Instant{local.time_since_epoch() - info.first.offset};
}

Instant local_to_utc(LocalTime local) {
  const date::time_zone* zone = local_zone();
  if (zone != nullptr && zone->get_info(local).result == date::local_info::nonexistent) {
    return Instant{local.time_since_epoch()};
  }
  return LocalToUtc(zone)(local);
}

LocalToUtc::LocalToUtc() : m_zone(local_zone()) {}

LocalToUtc::LocalToUtc(Zone zone) : m_zone(std::move(zone)) {}

Instant LocalToUtc::operator()(LocalTime local) {
  const date::sys_seconds guess{local.time_since_epoch() - m_offset};
  if (guess >= m_safe_begin && guess < m_safe_end) return Instant{guess};
  if (!m_zone) return Instant{local.time_since_epoch()};
  const LocalInfo info = m_zone.get_info(local);
  // A skipped time (info.first is the span before the gap) takes the offset before it.
  // UTC offsets lie within 26 hours of each other, so a time two days inside a span can be
  // neither repeated nor skipped, nor belong to another span.
  constexpr auto kMargin = date::days(2);
  m_offset = info.first.offset;
  m_safe_begin = m_safe_end = {};
  if (info.result == LocalInfo::unique && info.first.end - info.first.begin > 2 * kMargin) {
    m_safe_begin = info.first.begin + kMargin;
    m_safe_end = info.first.end - kMargin;
  }
  return Instant{local.time_since_epoch() - info.first.offset};
}

namespace {

// The bounds of a zone's first and last spans, far outside the instants' years.
constexpr date::sys_seconds kSpanStart{date::sys_days{date::year{1000} / 1 / 1}};
constexpr date::sys_seconds kSpanEnd{date::sys_days{date::year{3000} / 1 / 1}};

// A digest of the lines, the TZID's left out: FNV-1a, 64 bits, in hex.
std::string lines_fingerprint(const std::vector<std::string>& lines) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const std::string& line : lines) {
    const std::string head = ascii_lower(line.substr(0, 5));
    if (head == "tzid:" || head == "tzid;") continue;
    for (unsigned char c : line) hash = (hash ^ c) * 0x100000001b3u;
    hash = (hash ^ '\n') * 0x100000001b3u;
  }
  char buffer[20];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

// A change of a wall-clock year (or week) falls within a day of it, offsets being less than a
// day: its neighbours hold changes only within this of its bounds.
constexpr date::days kYearEdge{2};
// The changes of an instant's day and of the days either side of it hold every change within
// a day of that instant.
constexpr date::days kDayEdge{1};

// The stop of the work under way on this thread; none outside a ZoneWorkStop.
thread_local std::stop_token t_work_stop;

int year_of(date::sys_seconds instant) {
  return static_cast<int>(date::year_month_day{floor<date::days>(instant)}.year());
}

date::sys_seconds start_of(int year) { return date::sys_days{date::year{year} / 1 / 1}; }

// The day an instant falls on, and back, as wall-clock days are reckoned against instants.
date::local_days day_of(date::sys_seconds instant) {
  return date::local_days{floor<date::days>(instant).time_since_epoch()};
}
date::sys_seconds sys_of(date::local_days day) { return date::sys_days{day.time_since_epoch()}; }

bool by_time(const DefinedZone::Change& a, const DefinedZone::Change& b) { return a.at < b.at; }

}  // namespace

DefinedZone::DefinedZone(std::string tzid, std::shared_ptr<const std::string> text,
                         std::string_view lines, seconds before, std::vector<Change> listed,
                         Rules rules, std::shared_ptr<ZoneYears> years)
    : m_tzid(std::move(tzid)),
      m_text(std::move(text)),
      m_lines(lines),
      m_before(before),
      m_lowest(before),
      m_highest(before),
      m_listed(std::move(listed)),
      m_rules(std::move(rules)),
      m_years(std::move(years)) {
  // Of two changes at one instant the larger offset holds. Zones list them mostly in order.
  if (!std::is_sorted(m_listed.begin(), m_listed.end()))
    std::sort(m_listed.begin(), m_listed.end());
  const auto last = std::unique(m_listed.rbegin(), m_listed.rend(),
                                [](const Change& a, const Change& b) { return a.at == b.at; });
  m_listed.erase(m_listed.begin(), last.base());
  m_listed.shrink_to_fit();
  for (const Change& change : m_listed) {
    m_lowest = std::min(m_lowest, change.offset);
    m_highest = std::max(m_highest, change.offset);
  }
  if (!m_rules.days) m_rules.last_year = m_rules.first_year - 1;
  if (!has_rules()) {
    m_years.reset();
    return;
  }
  m_lowest = std::min(m_lowest, m_rules.lowest);
  m_highest = std::max(m_highest, m_rules.highest);
  if (!m_years) m_years = std::make_shared<ZoneYears>();
  const std::lock_guard lock(m_years->m_mutex);
  m_id = ++m_years->m_zones;
}

DefinedZone::~DefinedZone() {
  if (!m_years) return;
  const std::lock_guard lock(m_years->m_mutex);
  auto& index = m_years->m_index;
  constexpr int kLeast = std::numeric_limits<int>::min();
  for (auto it = index.lower_bound({m_id, kLeast, kLeast});
       it != index.end() && std::get<0>(it->first) == m_id;) {
    m_years->m_kept -= ZoneYears::weight(it->second->changes);
    m_years->m_order.erase(it->second);
    it = index.erase(it);
  }
}

const std::string& DefinedZone::fingerprint() const {
  std::call_once(m_fingerprinted, [this] { m_fingerprint = lines_fingerprint(lines()); });
  return m_fingerprint;
}

std::vector<std::string> DefinedZone::lines() const {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < m_lines.size()) {
    std::size_t end = m_lines.find('\n', start);
    if (end == std::string_view::npos) end = m_lines.size();
    out.emplace_back(m_lines.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

ZoneWorkStop::ZoneWorkStop(std::stop_token stop)
    : m_outer(std::exchange(t_work_stop, std::move(stop))) {}

ZoneWorkStop::~ZoneWorkStop() { t_work_stop = std::move(m_outer); }

void ZoneWorkStop::check() { throw_if_stopped(t_work_stop); }

ZoneYears::Held ZoneYears::held() const {
  const std::lock_guard lock(m_mutex);
  Held out;
  out.entries = m_order.size();
  for (const Year& year : m_order) out.changes += year.changes.size();
  return out;
}

const std::vector<DefinedZone::Change>& DefinedZone::rule_changes(int year, int week) const {
  ZoneYears& years = *m_years;
  const auto found = years.m_index.find({m_id, year, week});
  if (found != years.m_index.end()) {
    found->second->used = years.m_lookup;
    years.m_order.splice(years.m_order.begin(), years.m_order, found->second);
    return found->second->changes;
  }
  const date::local_days january_1{date::year{year} / 1 / 1};
  const date::local_days december_31{date::year{year} / 12 / 31};
  std::vector<Change> changes =
      week == kWholeYear
          ? m_rules.days(january_1, december_31)
          : m_rules.days(january_1 + date::days(7 * week),
                         std::min(january_1 + date::days(7 * week + 6), december_31));
  keep_changes_read(changes);
  // The least recently used years of any zone go first; those of this lookup never.
  while (!years.m_order.empty() && years.m_kept + ZoneYears::weight(changes) > years.m_budget &&
         years.m_order.back().used != years.m_lookup) {
    const ZoneYears::Year& oldest = years.m_order.back();
    years.m_kept -= ZoneYears::weight(oldest.changes);
    years.m_index.erase({oldest.zone, oldest.year, oldest.week});
    years.m_order.pop_back();
  }
  years.m_kept += ZoneYears::weight(changes);
  years.m_order.push_front({m_id, year, week, std::move(changes), years.m_lookup});
  years.m_index.emplace(std::tuple{m_id, year, week}, years.m_order.begin());
  return years.m_order.front().changes;
}

std::pair<date::local_days, date::local_days> DefinedZone::near_changes(
    date::local_days first, date::local_days last,
    std::vector<const std::vector<Change>*>& out) const {
  const auto week_of = [](date::local_days day, date::local_days january_1) {
    return static_cast<int>((day - january_1).count() / 7);
  };
  const int first_year = static_cast<int>(date::year_month_day{first}.year());
  const int last_year = static_cast<int>(date::year_month_day{last}.year());
  for (int year = first_year; year <= last_year; ++year) {
    if (year < m_rules.first_year || year > m_rules.last_year) continue;
    const date::local_days january_1{date::year{year} / 1 / 1};
    const auto whole = m_years->m_index.find({m_id, year, kWholeYear});
    if (whole != m_years->m_index.end()) {
      out.push_back(&rule_year(year));
      continue;
    }
    const int last_week =
        week_of(std::min(last, date::local_days{date::year{year} / 12 / 31}), january_1);
    for (int week = week_of(std::max(first, january_1), january_1); week <= last_week; ++week)
      out.push_back(&rule_changes(year, week));
  }
  const date::local_days first_january_1{date::year{first_year} / 1 / 1};
  const date::local_days last_january_1{date::year{last_year} / 1 / 1};
  return {first_january_1 + date::days(7 * week_of(first, first_january_1)),
          std::min(last_january_1 + date::days(7 * week_of(last, last_january_1) + 6),
                   date::local_days{date::year{last_year} / 12 / 31})};
}

void DefinedZone::keep_changes_read(std::vector<Change>& changes) const {
  // One listed at the first's instant counts: its offset may be the larger, which holds there.
  const auto listed_between = [this](const Change& a, const Change& b) {
    const auto after = std::lower_bound(m_listed.begin(), m_listed.end(), a, by_time);
    return after != m_listed.end() && after->at <= b.at;
  };
  // In one pass, in place: the changes come sorted by instant, then offset.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i + 1 < changes.size() && changes[i + 1].at == changes[i].at) continue;
    // The larger offset of an instant holds; a change to the offset in effect is none, unless
    // a listed change comes between.
    const Change change = changes[i];
    if (kept > 0 && changes[kept - 1].offset == change.offset &&
        !listed_between(changes[kept - 1], change))
      continue;
    changes[kept++] = change;
  }
  changes.resize(kept);
  if (changes.capacity() > 2 * kept) changes.shrink_to_fit();
}

ZoneSpan DefinedZone::get_info(date::sys_seconds instant) const {
  if (!has_rules()) return span_at(instant);
  const std::lock_guard lock(m_years->m_mutex);
  if (instant >= m_last.begin && instant < m_last.end) return m_last;
  ++m_years->m_lookup;
  m_last = span_at(instant);
  return m_last;
}

ZoneSpan DefinedZone::span_at(date::sys_seconds instant) const {
  const auto after =
      std::upper_bound(m_listed.begin(), m_listed.end(), Change{instant, {}}, by_time);
  std::optional<Change> previous;
  if (after != m_listed.begin()) previous = *std::prev(after);
  std::optional<date::sys_seconds> next;
  if (after != m_listed.end()) next = after->at;
  bool previous_sure = false;
  bool next_sure = false;
  if (has_rules()) {
    // The weeks around the instant first: a zone that changes often has both its changes
    // there, and works out no more. A change found there is the one, when it lies a day inside
    // those weeks: offsets being less than a day, every change of that stretch is among them.
    std::vector<const std::vector<Change>*> near;
    const auto [first, last] =
        near_changes(day_of(instant - kYearEdge), day_of(instant + kYearEdge), near);
    for (const std::vector<Change>* changes : near) {
      const auto found =
          std::upper_bound(changes->begin(), changes->end(), Change{instant, {}}, by_time);
      if (found != changes->begin()) {
        const Change& change = *std::prev(found);
        if (!previous || change.at > previous->at ||
            (change.at == previous->at && change.offset > previous->offset)) {
          previous = change;
        }
      }
      if (found != changes->end() && (!next || found->at < *next)) next = found->at;
    }
    previous_sure = previous && previous->at >= sys_of(first) + date::days(1);
    next_sure = next && *next <= sys_of(last);
  }
  if (has_rules() && !(previous_sure && next_sure)) {
    // The instant's year is looked at; the next one only near its end, and the one before a
    // change found only near that change's year's start.
    const int year = year_of(instant);
    const auto latest_in = [&](int y) -> std::optional<date::sys_seconds> {
      const auto& changes = rule_year(y);
      const auto found =
          std::upper_bound(changes.begin(), changes.end(), Change{instant, {}}, by_time);
      if (found == changes.begin()) return std::nullopt;
      const Change& change = *std::prev(found);
      if (!previous || change.at > previous->at ||
          (change.at == previous->at && change.offset > previous->offset)) {
        previous = change;
      }
      return change.at;
    };
    int y =
        std::min(instant >= start_of(year + 1) - kYearEdge ? year + 1 : year, m_rules.last_year);
    for (; !previous_sure && y >= m_rules.first_year; --y) {
      if (previous && y < year_of(previous->at) - 1) break;
      if (const auto at = latest_in(y)) {
        if (y > m_rules.first_year && *at < start_of(y) + kYearEdge) latest_in(y - 1);
        break;
      }
    }
    const auto earliest_in = [&](int y) -> std::optional<date::sys_seconds> {
      const auto& changes = rule_year(y);
      const auto found =
          std::upper_bound(changes.begin(), changes.end(), Change{instant, {}}, by_time);
      if (found == changes.end()) return std::nullopt;
      if (!next || found->at < *next) next = found->at;
      return found->at;
    };
    y = std::max(instant < start_of(year) + kYearEdge ? year - 1 : year, m_rules.first_year);
    for (; !next_sure && y <= m_rules.last_year; ++y) {
      if (next && y > year_of(*next) + 1) break;
      if (const auto at = earliest_in(y)) {
        if (y < m_rules.last_year && *at >= start_of(y + 1) - kYearEdge) earliest_in(y + 1);
        break;
      }
    }
  }
  ZoneSpan info{};
  info.begin = previous ? previous->at : kSpanStart;
  info.end = next ? *next : kSpanEnd;
  info.offset = previous ? previous->offset : m_before;
  return info;
}

std::vector<ZoneSpan> DefinedZone::spans_between(date::sys_seconds from,
                                                 date::sys_seconds to) const {
  std::vector<ZoneSpan> spans{span_at(from)};
  if (spans.front().end > to) return spans;
  std::vector<Change> changes;
  const auto add = [&](const std::vector<Change>& source) {
    auto it = std::upper_bound(source.begin(), source.end(), Change{from, {}}, by_time);
    for (; it != source.end() && it->at <= to; ++it) changes.push_back(*it);
  };
  add(m_listed);
  if (has_rules()) {
    std::vector<const std::vector<Change>*> near;
    near_changes(day_of(from - kDayEdge), day_of(to + kDayEdge), near);
    for (const std::vector<Change>* changes : near) add(*changes);
  }
  std::sort(changes.begin(), changes.end());
  for (const Change& change : changes) {
    // Of two changes at one instant the larger offset holds, as span_at reads them.
    if (change.at == spans.back().begin) {
      spans.back().offset = std::max(spans.back().offset, change.offset);
      continue;
    }
    spans.back().end = change.at;
    spans.push_back({change.at, change.at, change.offset});
  }
  spans.back().end = span_at(spans.back().begin).end;
  return spans;
}

namespace {

// How a wall-clock time falls into the spans around it (those of the instants it may be, at
// the zone's highest offset to its lowest).
LocalInfo local_info(const std::vector<ZoneSpan>& spans, LocalTime local) {
  LocalInfo out{};
  int found = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const date::sys_seconds at{local.time_since_epoch() - spans[i].offset};
    if (at >= spans[i].begin && at < spans[i].end) {
      (found == 0 ? out.first : out.second) = spans[i];
      if (++found == 2) break;
    } else if (found == 0 && at >= spans[i].end && i + 1 < spans.size() &&
               local.time_since_epoch() - spans[i + 1].offset <
                   spans[i + 1].begin.time_since_epoch()) {
      out.result = LocalInfo::nonexistent;
      out.first = spans[i];
      out.second = spans[i + 1];
      return out;
    }
  }
  if (found == 0) {
    out.first = spans.back();
    return out;
  }
  out.result = found == 2 ? LocalInfo::ambiguous : LocalInfo::unique;
  return out;
}

}  // namespace

LocalInfo DefinedZone::get_info(LocalTime local) const {
  // The spans of the instants the time may be: a skipped time lies at a change between them.
  const date::sys_seconds from{local.time_since_epoch() - m_highest};
  const date::sys_seconds to{local.time_since_epoch() - m_lowest};
  if (!has_rules()) return local_info(spans_between(from, to), local);
  // One lookup: the years it reads stay kept until it ends.
  const std::lock_guard lock(m_years->m_mutex);
  ++m_years->m_lookup;
  const LocalInfo out = local_info(spans_between(from, to), local);
  // Its instant is most often read again: a series' start, read with its calendar, then viewed.
  if (out.result == LocalInfo::unique) m_last = out.first;
  return out;
}

bool OwnZone::operator==(const OwnZone& other) const {
  if (definition == nullptr || other.definition == nullptr) return definition == other.definition;
  return definition->tzid() == other.definition->tzid() &&
         definition->fingerprint() == other.definition->fingerprint();
}

std::string Zone::name() const {
  if (m_defined) return m_defined->tzid();
  return m_database != nullptr ? m_database->name() : std::string();
}

LocalInfo Zone::get_info(LocalTime local) const {
  if (m_defined) return m_defined->get_info(local);
  LocalInfo out;
  if (m_database == nullptr) {
    out.first = {kSpanStart, kSpanEnd, seconds::zero()};
    return out;
  }
  const date::local_info info = m_database->get_info(local);
  out.result = info.result == date::local_info::unique        ? LocalInfo::unique
               : info.result == date::local_info::nonexistent ? LocalInfo::nonexistent
                                                              : LocalInfo::ambiguous;
  out.first = {info.first.begin, info.first.end, info.first.offset};
  out.second = {info.second.begin, info.second.end, info.second.offset};
  return out;
}

LocalTime Zone::to_local(date::sys_seconds instant) const {
  if (m_defined) return LocalTime{instant.time_since_epoch() + m_defined->get_info(instant).offset};
  if (m_database == nullptr) return LocalTime{instant.time_since_epoch()};
  return m_database->to_local(instant);
}

LocalTime to_local(Instant instant) {
  const auto seconds = floor<std::chrono::seconds>(instant);
  const date::time_zone* zone = local_zone();
  if (zone == nullptr) return LocalTime{seconds.time_since_epoch()};
  return zone->to_local(seconds);
}

}  // namespace ovmail::calendar
