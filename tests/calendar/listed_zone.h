#pragma once

#include <date/date.h>

#include <string>

// A zone that lists its changes one by one rather than by rules: `changes` of them, two a day
// from 1 January 1900 (summer time, +0200, from 01:00 to 23:00). Nine in the morning is summer
// time on every day it covers. Listed as RDATEs of two observances, in lines of 1,000 dates, or
// as one observance for each change.
namespace ovmail::calendar::testing {

enum class Listing { Dates, Observances };

inline std::string listed_zone(const std::string& tzid, int changes,
                               Listing listing = Listing::Dates) {
  const int days = changes / 2;
  const date::sys_days first{date::year{1900} / 1 / 1};
  const auto observance = [&](const char* kind, const char* from, const char* to, const char* time,
                              int day, int last) {
    std::string out = std::string("BEGIN:") + kind +
                      "\r\nDTSTART:" + date::format("%Y%m%d", first + date::days(day)) + time +
                      "\r\nTZOFFSETFROM:" + from + "\r\nTZOFFSETTO:" + to + "\r\n";
    for (int other = day + 1; other < last; ++other) {
      out += (other % 1000 == 1 ? "RDATE:" : ",") +
             date::format("%Y%m%d", first + date::days(other)) + time;
      if (other % 1000 == 0 || other + 1 == last) out += "\r\n";
    }
    return out + "END:" + kind + "\r\n";
  };
  std::string out = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
  if (listing == Listing::Dates) {
    out += observance("DAYLIGHT", "+0100", "+0200", "T010000", 0, days);
    out += observance("STANDARD", "+0200", "+0100", "T230000", 0, days);
  } else {
    for (int day = 0; day < days; ++day) {
      out += observance("DAYLIGHT", "+0100", "+0200", "T010000", day, day + 1);
      out += observance("STANDARD", "+0200", "+0100", "T230000", day, day + 1);
    }
  }
  return out + "END:VTIMEZONE\r\n";
}

}  // namespace ovmail::calendar::testing
