/*
 * Reads and sets the process time zone through the TZ variable, and sets the wall clock. Setting
 * the clock notifies an optional observer first, calls a replaceable setter (settimeofday by
 * default), waits 200 ms, then calls an optional hook: the RTC hook for local time, the hwclock
 * hook for UTC. All of these are kept in atomics so they can be swapped at run time.
 */
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Infra/Time.h"

namespace {

int SetSystemClock(time_t seconds) {
  struct timeval tv = {};
  tv.tv_sec = seconds;
  return settimeofday(&tv, nullptr);
}

std::atomic<CTime::ClockSetter> g_clockSetter{&SetSystemClock};
std::atomic<CTime::TimeChangeObserver> g_observer{nullptr};
std::atomic<CTime::ClockHook> g_rtcHook{nullptr};
std::atomic<CTime::ClockHook> g_hwclockHook{nullptr};

// Offsets beyond 13 hours either way are refused.
const int32_t kMaxZoneMinutes = 13 * 60;

}  // namespace

int32_t CTime::getTimeZone() {
  tzset();
  // After tzset, timezone holds seconds west of UTC, so dividing by 60 gives the same minutes-west
  // unit that setTimeZone takes.
  long west = timezone;
  printf("\nCTime::getTimeZone():%ld  minu:%ld\n", west, west / 60);
  return static_cast<int32_t>(west / 60);
}

bool CTime::setTimeZone(int32_t minutesWest) {
  if (minutesWest < -kMaxZoneMinutes || minutesWest > kMaxZoneMinutes) return false;

  char zone[16];
  const int hours = minutesWest / 60;
  const int absHours = hours < 0 ? -hours : hours;
  const int minutes = (minutesWest < 0 ? -minutesWest : minutesWest) % 60;
  // The sign is taken from the whole offset, not from the hours: -30 must
  // read "-0:30", which "%+d" of the truncated hours (0) would lose.
  const char sign = minutesWest < 0 ? '-' : '+';
  // A POSIX TZ string is a name of at least three letters followed by the offset west of UTC. Here
  // the name is built from 'T', then E or W, then a letter for the hour. Example: -480 gives
  // "TEI-8:00", eight hours east. The longest string, "TWN+13:00", fits in the 16 bytes.
  if (minutesWest == 0)
    snprintf(zone, sizeof zone, "UTC%+d:%02d", 0, 0);
  else
    snprintf(zone, sizeof zone, "T%c%c%c%d:%02d", minutesWest < 0 ? 'E' : 'W', 'A' + absHours, sign, absHours,
             minutes);

  setenv("TZ", zone, 1);
  // tzset applies the new TZ to later localtime and mktime calls in this process.
  tzset();
  printf("\nCTime::setTimeZone(%d):%s\n", minutesWest, zone);
  return true;
}

// Null restores settimeofday, so the setter is never null when it is called.
void CTime::setClockSetter(ClockSetter setter) { g_clockSetter = setter ? setter : &SetSystemClock; }

void CTime::setTimeChangeObserver(TimeChangeObserver observer) { g_observer = observer; }

void CTime::setRtcHooks(ClockHook systemTimeToRtcTimeSet, ClockHook hwclockWrite) {
  g_rtcHook = systemTimeToRtcTimeSet;
  g_hwclockHook = hwclockWrite;
}

void CTime::setCurrentTime(const CTime& t) {
  // The observer sees the requested time before the clock changes, whether or not the change then
  // succeeds.
  if (TimeChangeObserver observer = g_observer) {
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
    observer("SetTime", text);
  }
  time_t seconds = t.makeTime();
  // makeTime reads t as local time, and mktime's -1 on failure also lands in this branch.
  if (seconds < 0) {
    puts("Format Error");
  } else if (g_clockSetter.load()(seconds) != 0) {
    printf("Cannot Set Date");
  }
  // The hook runs after the wait whether or not the clock was set, and a missing hook still prints
  // the success line.
  sleep(200);
  ClockHook hook = g_rtcHook;
  if (hook && hook() != 0) {
    puts("CTime::setCurrentTime SystemTimeToRtcTimeSet falied");
  } else {
    printf("CTime::setCurrentTime SystemTimeToRtcTimeSet to %04d-%02d-%02d %02d:%02d:%02d\n", t.year, t.month,
           t.day, t.hour, t.minute, t.second);
  }
}

void CTime::setCurrentTimeUTC(const CTime& t) {
  if (TimeChangeObserver observer = g_observer) {
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d(UTC)", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
    observer("SetTime", text);
  }
  struct tm parts = {};
  parts.tm_year = t.year - 1900;
  parts.tm_mon = t.month - 1;
  parts.tm_mday = t.day;
  parts.tm_hour = t.hour;
  parts.tm_min = t.minute;
  parts.tm_sec = t.second;
  // timegm reads the fields as UTC, so the TZ setting does not affect the result.
  time_t seconds = timegm(&parts);
  if (seconds < 0) {
    puts("Format Error");
  } else if (g_clockSetter.load()(seconds) != 0) {
    printf("Cannot Set Date");
  }
  sleep(200);
  ClockHook hook = g_hwclockHook;
  if (hook && hook() != 0) {
    puts("CTime::setCurrentTime hwclock -w falied");
  } else {
    printf("CTime::setCurrentTime to %04d-%02d-%02d %02d:%02d:%02d\n", t.year, t.month, t.day, t.hour, t.minute,
           t.second);
  }
}
