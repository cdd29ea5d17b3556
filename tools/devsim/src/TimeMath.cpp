/*
 * Converts between calendar dates and a zone-free count of seconds since 1970-01-01, packs a date
 * into a 32-bit header word, and reads the local wall clock. ToSeconds and FromSeconds are inverse
 * conversions. Both work in 400-year eras of 146097 days, with each year counted from 1 March so
 * that the leap day falls at the end of the year.
 */
#include "TimeMath.h"

#include <ctime>

namespace devsim {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as part of the previous year, so every computed year starts on 1
  // March; for 2024-02-10, y becomes 2023.
  y -= m <= 2;
  // This floors the division for negative years as well; y = -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, where month index 0 is March and 11 is February; (153*mp+2)/5
  // gives the days before each month, so 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

int64_t ToSeconds(const DateTime& t) {
  const int64_t days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  // Fields are not range-checked, so an hour of 24 or a second of 60 simply carries into the next
  // day or minute.
  return days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

DateTime FromSeconds(int64_t s) {
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  // C++ division truncates toward zero, so a negative input needs its remainder moved into
  // 0..86399; s = -1 gives days -1 and rem 86399, which is 23:59:59 of the day before the epoch.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  DateTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (t.month <= 2));
  t.hour = static_cast<int>(rem / 3600);
  t.minute = static_cast<int>(rem / 60 % 60);
  t.second = static_cast<int>(rem % 60);
  return t;
}

uint32_t PackDateTime(const DateTime& t) {
  // Years before 2000 pack as 0, and the 6-bit mask makes years after 2063 wrap.
  const uint32_t year = t.year >= 2000 ? static_cast<uint32_t>(t.year - 2000) : 0;
  return (static_cast<uint32_t>(t.second) & 0x3F) | ((static_cast<uint32_t>(t.minute) & 0x3F) << 6) |
         ((static_cast<uint32_t>(t.hour) & 0x1F) << 12) | ((static_cast<uint32_t>(t.day) & 0x1F) << 17) |
         ((static_cast<uint32_t>(t.month) & 0x0F) << 22) | ((year & 0x3F) << 26);
}

DateTime LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r is the reentrant POSIX form, so concurrent callers do not share one static tm.
  localtime_r(&now, &tm);
  DateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  return t;
}

}  // namespace devsim
