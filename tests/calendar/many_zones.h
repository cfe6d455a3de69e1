#pragma once

#include <date/date.h>

#include <chrono>
#include <string>

namespace ovmail::calendar::testing {

// A zone of `rules` yearly rules of every day of the month (BYMONTHDAY=1,...,31) from 1970 on,
// one every ten minutes from midnight (every minute past 140 rules), each changing the offset:
// the even ones (midnight, 00:20...) to +0101, the odd ones back to +0100. Each yields some 365
// changes a year, 51,100 for 140 rules; with 140, five past ten in the morning (after rule 60)
// is at +0101, 09:04Z, on every day.
inline std::string daily_offsets_zone(const std::string& tzid, int rules = 140) {
  std::string days;
  for (int day = 1; day <= 31; ++day) days += (day > 1 ? "," : "") + std::to_string(day);
  std::string out = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
  const int step = rules > 140 ? 1 : 10;
  for (int rule = 0; rule < rules; ++rule) {
    const bool even = rule % 2 == 0;
    out += "BEGIN:STANDARD\r\nDTSTART:19700101T" +
           date::format("%H%M%S", std::chrono::minutes(step * rule)) +
           "\r\nTZOFFSETFROM:" + (even ? "+0100" : "+0101") +
           "\r\nTZOFFSETTO:" + (even ? "+0101" : "+0100") +
           "\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=" + days + "\r\nEND:STANDARD\r\n";
  }
  return out + "END:VTIMEZONE\r\n";
}

// Another program's calendar of `zones` zones of its own, each changing the offset on every day
// by 140 rules (daily_offsets_zone), with one daily series in each from 2 September 2024 at five
// past ten in the morning; or, `defined` false, the same series in the database's Europe/Paris
// and no zone of its own. As an invitation (METHOD:REQUEST), the series is the first zone's and
// the others are its occurrences of 3 September 2024 on, one a day, each moved to its own zone.
inline std::string many_zones_calendar(int zones, bool defined, bool invitation = false) {
  const auto tzid = [defined](int zone) {
    return defined ? "Zone de l'atelier " + std::to_string(zone) : std::string("Europe/Paris");
  };
  std::string out = "BEGIN:VCALENDAR\r\nPRODID:-//Autre programme//FR\r\nVERSION:2.0\r\n";
  if (invitation) out += "METHOD:REQUEST\r\n";
  for (int zone = 0; defined && zone < zones; ++zone) out += daily_offsets_zone(tzid(zone));
  const date::sys_days first{date::year{2024} / 9 / 2};
  for (int zone = 0; zone < zones; ++zone) {
    const bool occurrence = invitation && zone > 0;
    const std::string day = date::format("%Y%m%d", first + date::days(occurrence ? zone : 0));
    out += "BEGIN:VEVENT\r\nUID:" +
           (invitation ? std::string("atelier") : "atelier-" + std::to_string(zone)) +
           "@example.org\r\nDTSTAMP:20250101T000000Z\r\n";
    if (occurrence) out += "RECURRENCE-ID;TZID=" + tzid(0) + ":" + day + "T100500\r\n";
    out += "DTSTART;TZID=" + tzid(zone) + ":" + day + "T100500\r\nDURATION:PT1H\r\n";
    if (!occurrence) out += "RRULE:FREQ=DAILY\r\n";
    out += "SUMMARY:Atelier " + std::to_string(zone) +
           "\r\nORGANIZER:mailto:alice@example.org\r\n"
           "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:moi@example.org\r\nEND:VEVENT\r\n";
  }
  return out + "END:VCALENDAR\r\n";
}

}  // namespace ovmail::calendar::testing
