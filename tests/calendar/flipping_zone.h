#pragma once

#include <date/date.h>

#include <chrono>
#include <string>

// A zone whose offset changes on every day of the year, by `observances` yearly rules of days
// of the month, from 1970 on: at 03:00 one of the first two sets summer time (+0200) on the odd
// days of the month and winter time (+0100) on the even ones; the others, of every day
// (BYMONTHDAY=1,...,31), one a second from midnight, set winter time. From 03:00 on, a day of
// an odd date is at +0200 and one of an even date at +0100: ten in the morning is 08:00Z on
// the 1st, 09:00Z on the 2nd. Each rule yields some 365 changes a year.
namespace ovmail::calendar::testing {

inline std::string flipping_zone(const std::string& tzid, int observances = 120) {
  const auto observance = [](const std::string& start, const char* from, const char* to,
                             const std::string& days) {
    return "BEGIN:STANDARD\r\nDTSTART:19700101T" + start + "\r\nTZOFFSETFROM:" + from +
           "\r\nTZOFFSETTO:" + to + "\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=" + days +
           "\r\nEND:STANDARD\r\n";
  };
  std::string every;
  std::string odd;
  std::string even;
  for (int day = 1; day <= 31; ++day) {
    every += (day > 1 ? "," : "") + std::to_string(day);
    std::string& parity = day % 2 ? odd : even;
    parity += (parity.empty() ? "" : ",") + std::to_string(day);
  }
  std::string out = "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n";
  out += observance("030000", "+0100", "+0200", odd);
  out += observance("030000", "+0200", "+0100", even);
  for (int second = 0; second < observances - 2; ++second) {
    out +=
        observance(date::format("%H%M%S", std::chrono::seconds(second)), "+0200", "+0100", every);
  }
  return out + "END:VTIMEZONE\r\n";
}

}  // namespace ovmail::calendar::testing
