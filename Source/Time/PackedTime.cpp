/*
 * Packs a calendar time into 32 bits and converts between that form and a count of seconds since
 * 2000-01-01 00:00:00. Differences and additions on packed times are done through that seconds
 * count. Fields are clamped when packed. addSeconds goes packed to seconds and back to packed,
 * saturating at both ends.
 */
#include "Infra/Time.h"

namespace {

const int kFirstYear = 2000;
// Six bits of year offset cover 64 years, 2000 through 2063.
const int kLastYear = kFirstYear + 63;
const uint32_t kSecondsPerDay = 24 * 60 * 60;
const int kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int Clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

uint32_t Field(PackedTime packed, int shift, uint32_t mask) { return (packed >> shift) & mask; }

}  // namespace

bool CTime::isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

PackedTime CTime::pack(const CTime& t) {
  uint32_t y = static_cast<uint32_t>(Clamp(t.year, kFirstYear, kLastYear) - kFirstYear);
  uint32_t mon = static_cast<uint32_t>(Clamp(t.month, 1, 12));
  uint32_t d = static_cast<uint32_t>(Clamp(t.day, 1, 31));
  uint32_t h = static_cast<uint32_t>(Clamp(t.hour, 0, 23));
  uint32_t min = static_cast<uint32_t>(Clamp(t.minute, 0, 59));
  uint32_t s = static_cast<uint32_t>(Clamp(t.second, 0, 59));
  // From the top, the layout is year offset 6 bits, month 4, day 5, hour 5, minute 6 and second 6,
  // which fills exactly 32 bits.
  return (y << 26) | (mon << 22) | (d << 17) | (h << 12) | (min << 6) | s;
}

CTime CTime::unpack(PackedTime packed) {
  CTime t;
  t.year = kFirstYear + static_cast<int>(Field(packed, 26, 0x3f));
  t.month = static_cast<int>(Field(packed, 22, 0xf));
  t.day = static_cast<int>(Field(packed, 17, 0x1f));
  t.hour = static_cast<int>(Field(packed, 12, 0x1f));
  t.minute = static_cast<int>(Field(packed, 6, 0x3f));
  t.second = static_cast<int>(Field(packed, 0, 0x3f));
  t.wday = 0;
  t.isdst = 0;
  return t;
}

uint32_t CTime::packedToSeconds(PackedTime packed) {
  CTime t = unpack(packed);
  uint32_t years = static_cast<uint32_t>(t.year - kFirstYear);
  // A packed month of 0 or 13-15 (or day 0) is not a date; clamp it so the
  // table look-up stays inside the table and the day count cannot underflow.
  int month = Clamp(t.month, 1, 12);
  int day = Clamp(t.day, 1, 31);
  // years/4 + 1 is the number of leap years from 2000 through this year, and the one-based day
  // term supplies the +1. Before March this year's leap day has not yet happened, so it is taken
  // back. Example: 2004-01-01 gives 1460+1+0+1-1 = 1461 and 2004-03-01 gives 1460+1+59+1 = 1521,
  // both the real day counts from 2000-01-01.
  uint32_t days = years * 365 + years / 4 + static_cast<uint32_t>(kDaysBeforeMonth[month - 1]) +
                  static_cast<uint32_t>(day);
  if (isLeapYear(t.year) && month <= 2) days -= 1;
  return ((days * 24 + static_cast<uint32_t>(t.hour)) * 60 + static_cast<uint32_t>(t.minute)) * 60 +
         static_cast<uint32_t>(t.second);
}

PackedTime CTime::secondsToPacked(uint32_t seconds) {
  // This is the inverse of packedToSeconds: whole years and then months are peeled off starting
  // from 2000-01-01, and the days left over become the one-based day. Example: 5,184,000 seconds
  // is 60 days; taking away January's 31 and February 2000's 29 leaves 0, which gives 2000-03-01.
  uint32_t days = seconds / kSecondsPerDay;
  uint32_t rest = seconds % kSecondsPerDay;
  CTime t;
  t.year = kFirstYear;
  for (;;) {
    uint32_t yearDays = isLeapYear(t.year) ? 366 : 365;
    if (days < yearDays) break;
    days -= yearDays;
    ++t.year;
  }
  t.month = 1;
  for (int m = 0; m < 12; ++m) {
    uint32_t monthDays = static_cast<uint32_t>(kDaysInMonth[m]) + ((m == 1 && isLeapYear(t.year)) ? 1 : 0);
    if (days < monthDays) break;
    days -= monthDays;
    ++t.month;
  }
  t.day = static_cast<int>(days) + 1;
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  // pack clamps a year beyond 2063 back to 2063.
  return pack(t);
}

int64_t CTime::diffPacked(PackedTime a, PackedTime b) {
  return static_cast<int64_t>(packedToSeconds(a)) - static_cast<int64_t>(packedToSeconds(b));
}

PackedTime CTime::addSeconds(PackedTime packed, int64_t seconds) {
  int64_t total = static_cast<int64_t>(packedToSeconds(packed)) + seconds;
  // Totals before 2000-01-01 pin to that date, and larger ones are capped so the cast to 32 bits
  // cannot wrap.
  if (total < 0) total = 0;
  if (total > UINT32_MAX) total = UINT32_MAX;
  return secondsToPacked(static_cast<uint32_t>(total));
}

// The CTime form round-trips through packing, so its year is clamped to 2000-2063, a second of 60
// becomes 59, and wday and isdst come back as 0.
void CTime::addSeconds(CTime& t, int64_t seconds) { t = unpack(addSeconds(pack(t), seconds)); }
