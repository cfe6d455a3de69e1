#include "calendar/time_zones.h"

#include <date/tz.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "core/utf8.h"

namespace ovmail::calendar {
namespace {

using namespace std::chrono;

constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kWindowsZones = {{
    {"romance standard time", "Europe/Paris"},
    {"w. europe standard time", "Europe/Berlin"},
    {"central europe standard time", "Europe/Budapest"},
    {"central european standard time", "Europe/Warsaw"},
    {"gmt standard time", "Europe/London"},
    {"greenwich standard time", "Atlantic/Reykjavik"},
    {"utc", "UTC"},
    {"e. europe standard time", "Europe/Chisinau"},
    {"fle standard time", "Europe/Kiev"},
    {"gtb standard time", "Europe/Bucharest"},
    {"morocco standard time", "Africa/Casablanca"},
    {"w. central africa standard time", "Africa/Lagos"},
    {"arabian standard time", "Asia/Dubai"},
    {"eastern standard time", "America/New_York"},
    {"central standard time", "America/Chicago"},
    {"mountain standard time", "America/Denver"},
    {"pacific standard time", "America/Los_Angeles"},
    {"china standard time", "Asia/Shanghai"},
    {"tokyo standard time", "Asia/Tokyo"},
    {"india standard time", "Asia/Kolkata"},
    {"paris", "Europe/Paris"},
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

const date::time_zone* zone_for_tzid(std::string_view tzid) {
  std::string_view name = trim_white_space(tzid);
  while (name.starts_with('/')) name.remove_prefix(1);
  if (const date::time_zone* zone = find_zone(name)) return zone;
  const std::string lower = ascii_lower(name);
  for (const auto& [windows, iana] : kWindowsZones) {
    if (lower.find(windows) != std::string::npos) return find_zone(iana);
  }
  return nullptr;
}

std::optional<Instant> zone_to_utc(const date::time_zone* zone, LocalTime local) {
  if (zone == nullptr) return std::nullopt;
  const date::local_info info = zone->get_info(local);
  if (info.result == date::local_info::nonexistent) return std::nullopt;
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

LocalToUtc::LocalToUtc(const date::time_zone* zone) : m_zone(zone) {}

Instant LocalToUtc::operator()(LocalTime local) {
  const date::sys_seconds guess{local.time_since_epoch() - m_offset};
  if (guess >= m_safe_begin && guess < m_safe_end) return Instant{guess};
  if (m_zone == nullptr) return Instant{local.time_since_epoch()};
  const date::local_info info = m_zone->get_info(local);
  // A skipped time (info.first is the span before the gap) takes the offset before it.
  // UTC offsets lie within 26 hours of each other, so a time two days inside a span can be
  // neither repeated nor skipped, nor belong to another span.
  constexpr auto kMargin = date::days(2);
  m_offset = info.first.offset;
  m_safe_begin = m_safe_end = {};
  if (info.result == date::local_info::unique && info.first.end - info.first.begin > 2 * kMargin) {
    m_safe_begin = info.first.begin + kMargin;
    m_safe_end = info.first.end - kMargin;
  }
  return Instant{local.time_since_epoch() - info.first.offset};
}

LocalTime to_local(Instant instant) {
  const auto seconds = floor<std::chrono::seconds>(instant);
  const date::time_zone* zone = local_zone();
  if (zone == nullptr) return LocalTime{seconds.time_since_epoch()};
  return zone->to_local(seconds);
}

}  // namespace ovmail::calendar
