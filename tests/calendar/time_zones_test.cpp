#include "calendar/time_zones.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "calendar/ics_reader.h"
#include "calendar/instants.h"
#include "calendar/paris_zone.h"

namespace ovmail::calendar {
namespace {

using testing::utc;

// The TZIDs that other programs write: IANA names, Windows identifiers and the display labels
// of Windows programs, which name their zone by its cities (their offset as a fallback).
TEST(TimeZonesTest, TzidsMapToTheirZones) {
  struct Case {
    const char* tzid;
    const char* zone;  // nullptr: none
  };
  const Case cases[] = {
      {"Europe/Paris", "Europe/Paris"},
      {"/America/New_York", "America/New_York"},
      {"Romance Standard Time", "Europe/Paris"},
      {"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna", "Europe/Berlin"},
      {"(UTC+01:00) Amsterdam, Berlin, Berne, Rome, Stockholm, Vienne", "Europe/Berlin"},
      {"(UTC+01:00) Bruxelles, Copenhague, Madrid, Paris", "Europe/Paris"},
      {"(UTC-05:00) Eastern Time (US & Canada)", "America/New_York"},
      {"(UTC-05:00) Est (États-Unis et Canada)", "America/New_York"},
      {"(UTC-08:00) Pacific Time (US & Canada)", "America/Los_Angeles"},
      {"(UTC+13:00) Samoa", "Pacific/Apia"},
      {"(UTC) Dublin, Edinburgh, Lisbon, London", "Europe/London"},
      {"(UTC) Coordinated Universal Time", "UTC"},
      // Unknown cities: the label's offset, as a zone without changes of hour.
      {"(UTC+03:00) Nulle part", "Etc/GMT-3"},
      {"(UTC-07:00) Quelque part", "Etc/GMT+7"},
      {"(UTC+05:30) Ailleurs", "Asia/Kolkata"},
      // A city whose zone never has the label's offset is not trusted: the offset is.
      {"(UTC+04:00) Paris", "Etc/GMT-4"},
      {"(UTC+99:00) Nulle part", nullptr},
      {"Zone inconnue", nullptr},
      {"../../etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tzid);
    const date::time_zone* zone = zone_for_tzid(c.tzid);
    if (c.zone == nullptr) {
      EXPECT_EQ(zone, nullptr);
    } else {
      ASSERT_NE(zone, nullptr);
      EXPECT_EQ(zone->name(), date::locate_zone(c.zone)->name());
    }
  }
  // An invitation for 14:00 Berlin time is 13:00 UTC, not 14:00.
  EXPECT_EQ(parse_ics_datetime("20250314T140000",
                               "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna")
                ->instant,
            utc("2025-03-14T13:00:00Z"));
}

}  // namespace
}  // namespace ovmail::calendar
