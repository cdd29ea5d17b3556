/*
 * Supplies the millisecond tick, with an optional replacement tick source. It also reads the local
 * and UTC clocks and converts CTime to and from seconds through mktime, localtime_r and gmtime_r.
 */
#include "Infra/Time.h"

#include <sys/times.h>
#include <unistd.h>

#include <atomic>

namespace {

// Null selects the system tick. setTickSource swaps it atomically, so a reader on any thread sees
// one whole function pointer.
std::atomic<CTime::TickSource> g_tickSource{nullptr};

uint64_t SystemTick() {
  struct tms unused;
  // Elapsed ticks (100 per second) times 10, in 32-bit arithmetic: 10 ms
  // resolution and a wrap after 2^32 ms, which every user of the tick handles.
  uint32_t ticks = static_cast<uint32_t>(times(&unused));
  uint32_t ms = ticks * static_cast<uint32_t>(1000 / sysconf(_SC_CLK_TCK));
  return ms;
}

void FromTm(CTime& t, const struct tm& parts) {
  t.year = parts.tm_year + 1900;
  t.month = parts.tm_mon + 1;
  t.day = parts.tm_mday;
  t.wday = parts.tm_wday;
  t.hour = parts.tm_hour;
  t.minute = parts.tm_min;
  t.second = parts.tm_sec;
  t.isdst = 0;
}

}  // namespace

CTime::CTime() : year(2000), month(1), day(1), wday(6), hour(0), minute(0), second(0), isdst(0) {}

// mktime normalizes out-of-range fields and breakTime writes them back along with the weekday, so
// 2020-01-32 becomes 2020-02-01. If mktime fails, the fields stay as given and wday stays 0.
CTime::CTime(int y, int mon, int d, int h, int min, int s)
    : year(y), month(mon), day(d), wday(0), hour(h), minute(min), second(s), isdst(0) {
  time_t seconds = makeTime();
  if (seconds != static_cast<time_t>(-1)) breakTime(seconds);
}

const CTime& CTime::minTime() {
  static const CTime t(2000, 1, 1, 0, 0, 0);
  return t;
}

const CTime& CTime::maxTime() {
  static const CTime t(2032, 1, 1, 0, 0, 0);
  return t;
}

uint64_t CTime::getCurrentMilliSecond() {
  TickSource source = g_tickSource.load(std::memory_order_acquire);
  return source ? source() : SystemTick();
}

void CTime::setTickSource(TickSource source) {
  g_tickSource.store(source, std::memory_order_release);
}

void CTime::sleep(uint32_t ms) {
  usleep(static_cast<useconds_t>(ms) * 1000);
}

namespace {
// The current time split by localtime_r or gmtime_r.
CTime NowSplitBy(struct tm* (*split)(const time_t*, struct tm*)) {
  time_t now = time(nullptr);
  struct tm parts;
  split(&now, &parts);
  CTime t;
  FromTm(t, parts);
  return t;
}
}  // namespace

CTime CTime::getCurrentTime() {
  return NowSplitBy(localtime_r);
}

CTime CTime::getCurrentTimeUTC() {
  return NowSplitBy(gmtime_r);
}

// tm_isdst is fixed at 0, so the fields are read as standard local time in the current TZ.
time_t CTime::makeTime() const {
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = 0;
  return mktime(&parts);
}

void CTime::breakTime(time_t seconds) {
  struct tm parts;
  if (localtime_r(&seconds, &parts) == nullptr) return;
  FromTm(*this, parts);
}

// Both sides go through makeTime, so the result is whole seconds between the two local times.
int64_t CTime::operator-(const CTime& other) const {
  return static_cast<int64_t>(makeTime()) - static_cast<int64_t>(other.makeTime());
}
